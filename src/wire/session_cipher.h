// One ChaCha20-Poly1305 key with its prepared state, for one direction of a
// session: the send side lives in a packet builder (one thread at a time),
// the receive side in the session, where several receive tasks may open
// packets at once — so it keeps a small free list of prepared contexts
// instead of one context behind a lock held for every packet.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/crypto.h"
#include "common/error.h"
#include "common/secret.h"
#include "wire/crypto_error.h"
#include "wire/packet_header.h"
#include "wire/shared_bytes.h"

namespace orv::wire {

using Tag = std::array<uint8_t, 16>;

class SessionCipher {
 public:
  explicit SessionCipher(const SecretKey32& key);
  ~SessionCipher();
  SessionCipher(SessionCipher&&) noexcept;
  SessionCipher& operator=(SessionCipher&&) noexcept;

  // Encrypts `data` in place and returns the tag.
  Result<Tag, CryptoError> seal(const Nonce& nonce, std::span<const uint8_t> ad, std::span<uint8_t> data);
  // Checks `tag` (in constant time) and decrypts in place; false when the tag
  // does not match (the data is then unspecified).
  [[nodiscard]] bool open(const Nonce& nonce, std::span<const uint8_t> ad, std::span<uint8_t> data,
                          std::span<const uint8_t, 16> tag);
  // The same from `cipher` into `out` of its length (zeroed on failure).
  [[nodiscard]] bool open_to(const Nonce& nonce, std::span<const uint8_t> ad, std::span<const uint8_t> cipher,
                             std::span<uint8_t> out, std::span<const uint8_t, 16> tag);

  const SecretKey32& key() const { return key_; }

 private:
  struct Shared;
  class Lease;

  SecretKey32 key_;
  std::unique_ptr<Shared> shared_;
};

// Opens a received payload (ciphertext then 16-byte tag) under `cipher` with
// the session's own nonce prefix and the packet's counter. Decrypts in place
// when `payload` is the only holder of its buffer, else on a copy; the result
// excludes the tag. Errors: "buffer too small" (under 16 bytes), "decryption
// failed" (tag mismatch), both as decryption errors. Does not touch any
// replay window.
Result<SharedBytes, CryptoError> decrypt_payload(SessionCipher& cipher, uint32_t nonce_prefix, uint64_t counter,
                                                 const AssociatedData& ad, SharedBytes payload);

}  // namespace orv::wire
