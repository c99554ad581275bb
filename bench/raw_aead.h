// ChaCha20-Poly1305 straight through OpenSSL's EVP interface, as a user
// writing their own encrypted transport would call it: one context a
// direction, keyed once, a nonce per packet. The baselines seal and open
// with this, never with orv's own cipher code.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace orv::bench {

class RawChaChaPoly {
 public:
  explicit RawChaChaPoly(const uint8_t* key) {
    enc_ = EVP_CIPHER_CTX_new();
    dec_ = EVP_CIPHER_CTX_new();
    if (enc_ == nullptr || dec_ == nullptr ||
        EVP_EncryptInit_ex(enc_, EVP_chacha20_poly1305(), nullptr, key, nullptr) != 1 ||
        EVP_DecryptInit_ex(dec_, EVP_chacha20_poly1305(), nullptr, key, nullptr) != 1)
      std::abort();
  }
  ~RawChaChaPoly() {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
  }
  RawChaChaPoly(const RawChaChaPoly&) = delete;
  RawChaChaPoly& operator=(const RawChaChaPoly&) = delete;

  // Seals `n` bytes in place and writes the 16-byte tag.
  void seal(const uint8_t* nonce, const uint8_t* ad, size_t ad_len, uint8_t* data, size_t n, uint8_t* tag) {
    int len = 0;
    EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, nonce);
    EVP_EncryptUpdate(enc_, nullptr, &len, ad, int(ad_len));
    EVP_EncryptUpdate(enc_, data, &len, data, int(n));
    EVP_EncryptFinal_ex(enc_, data + len, &len);
    EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_GET_TAG, 16, tag);
  }
  // Opens `n` bytes from `in` into `out` (the same buffer or another);
  // false when the tag does not match.
  bool open(const uint8_t* nonce, const uint8_t* ad, size_t ad_len, const uint8_t* in, uint8_t* out, size_t n,
            const uint8_t* tag) {
    int len = 0;
    return EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, nonce) == 1 &&
           EVP_DecryptUpdate(dec_, nullptr, &len, ad, int(ad_len)) == 1 &&
           EVP_DecryptUpdate(dec_, out, &len, in, int(n)) == 1 &&
           EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t*>(tag)) == 1 &&
           EVP_DecryptFinal_ex(dec_, out + len, &len) == 1;
  }

 private:
  EVP_CIPHER_CTX* enc_ = nullptr;
  EVP_CIPHER_CTX* dec_ = nullptr;
};

}  // namespace orv::bench
