// Public-key and AEAD primitives on OpenSSL 3.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "common/secret.h"

namespace orv::crypto {

using Bytes = std::span<const uint8_t>;
using Key32 = std::array<uint8_t, 32>;
using Signature = std::array<uint8_t, 64>;

// Constant-time comparison of equal-length spans (false when lengths differ).
bool ct_equal(Bytes a, Bytes b) noexcept;

// ---- X25519 ----
struct X25519Keypair {
  SecretKey32 secret;
  Key32 public_key;
};
X25519Keypair x25519_generate();                              // OS randomness
Key32 x25519_public_from_secret(const SecretKey32& secret);
// Diffie-Hellman; nullopt when the result is all zero (low-order point).
std::optional<SecretKey32> x25519(const SecretKey32& secret, const Key32& peer_public);

// ---- Ed25519 ----
struct Ed25519Keypair {
  SecretKey32 seed;  // the 32-byte private seed
  Key32 public_key;
};
Ed25519Keypair ed25519_generate();
Ed25519Keypair ed25519_from_seed(const SecretKey32& seed);
Signature ed25519_sign(const SecretKey32& seed, Bytes message);
// Faster: `public_key` must be the seed's own public key (as from
// ed25519_from_seed); a mismatched pair yields an invalid signature.
Signature ed25519_sign(const SecretKey32& seed, const Key32& public_key, Bytes message);
bool ed25519_verify(const Key32& public_key, Bytes message, const Signature& sig) noexcept;
// The strict form (libsodium): canonical S, and neither the key nor R of small
// order or non-canonically encoded, so one message has one valid signature
// per key and a small-order key cannot "sign" everything.
bool ed25519_verify_strict(const Key32& public_key, Bytes message, const Signature& sig) noexcept;
// The key is a canonical encoding of a point of the prime-order subgroup.
bool ed25519_public_key_valid(const Key32& public_key) noexcept;
// The key decodes to a curve point at all (RFC 8032 decoding: y below p, an x
// for that y, and no sign bit on x = 0); small-order and mixed-order points
// decode.
bool ed25519_public_key_decodes(const Key32& public_key) noexcept;

// ---- ChaCha20-Poly1305 (IETF, 12-byte nonce, 16-byte tag) ----
// One context per key, reused for every packet; not thread-safe. A moved-from
// object may only be destroyed or assigned to.
class ChaChaPoly {
 public:
  static constexpr size_t kTagLen = 16;
  static constexpr size_t kNonceLen = 12;

  explicit ChaChaPoly(const SecretKey32& key);
  ~ChaChaPoly();
  ChaChaPoly(const ChaChaPoly&) = delete;
  ChaChaPoly& operator=(const ChaChaPoly&) = delete;
  ChaChaPoly(ChaChaPoly&&) noexcept;
  ChaChaPoly& operator=(ChaChaPoly&&) noexcept;

  // Encrypts `data` in place and writes the tag.
  void seal_in_place(const std::array<uint8_t, 12>& nonce, Bytes aad, std::span<uint8_t> data,
                     std::span<uint8_t, 16> tag_out);
  // Decrypts in place and checks the tag; on failure returns false and zeroes
  // `data`, so no unauthenticated plaintext is left behind.
  [[nodiscard]] bool open_in_place(const std::array<uint8_t, 12>& nonce, Bytes aad,
                                   std::span<uint8_t> data, std::span<const uint8_t, 16> tag);
  // The same, decrypting `cipher` into `out` (of the same length; the two
  // must not overlap unless they are the same bytes), which is zeroed on
  // failure. Saves the copy a caller that keeps the plaintext elsewhere
  // would make first.
  [[nodiscard]] bool open_to(const std::array<uint8_t, 12>& nonce, Bytes aad, Bytes cipher,
                             std::span<uint8_t> out, std::span<const uint8_t, 16> tag);

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// XChaCha20-Poly1305 (24-byte nonce) via libsodium; ciphertext = data || tag.
// `out` must hold at least plain.size() + 16 (seal) or cipher.size() - 16
// (open) bytes; a shorter one is a caller bug and aborts. Open returns false
// for a ciphertext shorter than the tag or a failed check, writing nothing.
void xchacha_seal(const SecretKey32& key, const std::array<uint8_t, 24>& nonce, Bytes aad, Bytes plain,
                  std::span<uint8_t> out);
[[nodiscard]] bool xchacha_open(const SecretKey32& key, const std::array<uint8_t, 24>& nonce, Bytes aad,
                                Bytes cipher, std::span<uint8_t> out);

}  // namespace orv::crypto
