/*
 * Lets several threads use one key at once by lending each call a cipher context of its own. Every
 * seal or open builds a Lease, which takes the primary context or an extra one and gives it back
 * when the call returns. decrypt_payload sits on top and splits a received payload into ciphertext
 * and tag.
 */
#include "wire/session_cipher.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace orv::wire {

// The common case takes the primary context with one atomic exchange; a
// concurrent user falls back to a free list of extra contexts.
struct SessionCipher::Shared {
  explicit Shared(const SecretKey32& key) : primary(key) {}
  crypto::ChaChaPoly primary;
  std::atomic_flag primary_busy = ATOMIC_FLAG_INIT;
  std::mutex mu;
  std::vector<std::unique_ptr<crypto::ChaChaPoly>> idle;  // guarded by mu
};

class SessionCipher::Lease {
 public:
  Lease(Shared& s, const SecretKey32& key) : s_(s) {
    // Acquire pairs with the release in the destructor, so the next holder sees all that the last
    // one wrote to the context.
    if (!s_.primary_busy.test_and_set(std::memory_order_acquire)) {
      ctx_ = &s_.primary;
      return;
    }
    {
      std::lock_guard lock(s_.mu);
      if (!s_.idle.empty()) {
        extra_ = std::move(s_.idle.back());
        s_.idle.pop_back();
      }
    }
    // Built outside the lock. Extras are kept for reuse: three calls at once leave two in the idle
    // list.
    if (!extra_) extra_ = std::make_unique<crypto::ChaChaPoly>(key);
    ctx_ = extra_.get();
  }
  ~Lease() {
    // No extra context means this lease holds the primary.
    if (!extra_) {
      s_.primary_busy.clear(std::memory_order_release);
      return;
    }
    std::lock_guard lock(s_.mu);
    s_.idle.push_back(std::move(extra_));
  }
  crypto::ChaChaPoly* operator->() { return ctx_; }

 private:
  Shared& s_;
  crypto::ChaChaPoly* ctx_ = nullptr;
  std::unique_ptr<crypto::ChaChaPoly> extra_;
};

// The flag and the mutex cannot be moved, so they live behind a pointer. A moved-from cipher has
// none and must not seal or open.
SessionCipher::SessionCipher(const SecretKey32& key) : key_(key), shared_(std::make_unique<Shared>(key)) {}
SessionCipher::~SessionCipher() = default;
SessionCipher::SessionCipher(SessionCipher&&) noexcept = default;
SessionCipher& SessionCipher::operator=(SessionCipher&&) noexcept = default;

// The caller must bring a fresh nonce for every seal under the same key.
Result<Tag, CryptoError> SessionCipher::seal(const Nonce& nonce, std::span<const uint8_t> ad,
                                             std::span<uint8_t> data) {
  Lease c(*shared_, key_);
  Tag tag;
  c->seal_in_place(nonce, ad, data, std::span<uint8_t, 16>(tag));
  return tag;
}

bool SessionCipher::open(const Nonce& nonce, std::span<const uint8_t> ad, std::span<uint8_t> data,
                         std::span<const uint8_t, 16> tag) {
  Lease c(*shared_, key_);
  return c->open_in_place(nonce, ad, data, tag);
}

bool SessionCipher::open_to(const Nonce& nonce, std::span<const uint8_t> ad, std::span<const uint8_t> cipher,
                            std::span<uint8_t> out, std::span<const uint8_t, 16> tag) {
  Lease c(*shared_, key_);
  return c->open_to(nonce, ad, cipher, out, tag);
}

Result<SharedBytes, CryptoError> decrypt_payload(SessionCipher& cipher, uint32_t nonce_prefix, uint64_t counter,
                                                 const AssociatedData& ad, SharedBytes payload) {
  if (payload.size() < kTagLen) return fail(CryptoError::decryption("buffer too small"));
  // A 20-byte payload has 4 bytes of ciphertext and its tag at offset 4; one of exactly 16 bytes
  // decrypts to nothing.
  const size_t n = payload.size() - kTagLen;
  uint8_t* buf = payload.unique_data();
  // Null means the buffer has other holders, whose bytes an in-place decryption would overwrite.
  if (!buf) {
    payload = SharedBytes::copy_of(payload.span());
    buf = payload.unique_data();
  }
  std::array<uint8_t, 16> tag;
  std::memcpy(tag.data(), buf + n, 16);
  if (!cipher.open(packet_nonce(nonce_prefix, counter), ad, {buf, n}, tag))
    return fail(CryptoError::decryption("decryption failed"));
  return payload.slice(0, n);
}

}  // namespace orv::wire
