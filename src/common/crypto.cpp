#include "common/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstring>

#include <algorithm>
#include <string>

#include "common/error.h"
#include "common/openssl_util.h"
#include "common/random.h"

namespace orv::crypto {
namespace {

using detail::openssl_bug;
const uint8_t* ptr(Bytes b) noexcept { return detail::nonnull(b); }
// A usable address for an empty output too, as libsodium expects.
uint8_t* out_ptr(std::span<uint8_t> b) noexcept {
  static uint8_t none;
  return b.empty() ? &none : b.data();
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Kept for the whole process: fetching is costly and a static destructor
// could run after OpenSSL's own exit-time cleanup.
const EVP_CIPHER* chacha20_poly1305() noexcept {
  static const EVP_CIPHER* c = [] {
    EVP_CIPHER* f = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (f == nullptr) openssl_bug("ChaCha20-Poly1305 fetch");
    return f;
  }();
  return c;
}

void sodium_ready() noexcept {
  static const bool ok = sodium_init() >= 0;
  if (!ok) bug("libsodium failed to initialise");
}

// OpenSSL 3.0's AVX-512 ChaCha20-Poly1305 returns with the upper vector state
// dirty. Legacy-SSE code that runs next on the thread (libxxhash, for one) then
// runs about three times slower until something clears it, so clear it here.
// The short payloads' libsodium path gets the same: round trips of 4 KiB
// calls that mix the two paths measured some 10 % slower without it.
void clear_upper_vector_state() noexcept {
#if defined(__x86_64__)
  static const bool has_avx = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx") != 0;
  }();
  // Only the upper halves are cleared; this file keeps values in the lower
  // (SSE) halves at most, which vzeroupper preserves.
  if (has_avx) asm volatile("vzeroupper");
#endif
}

// EVP_CipherUpdate counts in int; feed larger buffers in pieces.
constexpr size_t kMaxChunk = size_t{1} << 30;

}  // namespace

bool ct_equal(Bytes a, Bytes b) noexcept {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(ptr(a), ptr(b), a.size()) == 0;
}

// ---- X25519 ----

X25519Keypair x25519_generate() {
  X25519Keypair kp;
  random::fill(kp.secret.span());
  kp.public_key = x25519_public_from_secret(kp.secret);
  return kp;
}

// X25519 and Ed25519 key and signing work runs on libsodium: OpenSSL 3.0
// imports a raw private key by recomputing its public half, which doubles
// the cost of every DH and signature.
Key32 x25519_public_from_secret(const SecretKey32& secret) {
  sodium_ready();
  Key32 pub;
  if (crypto_scalarmult_base(pub.data(), secret.data()) != 0) bug("X25519 base multiplication failed");
  return pub;
}

std::optional<SecretKey32> x25519(const SecretKey32& secret, const Key32& peer_public) {
  sodium_ready();
  SecretKey32 shared;
  // libsodium refuses (-1) exactly the all-zero result of a low-order point.
  if (crypto_scalarmult(shared.data(), secret.data(), peer_public.data()) != 0) return std::nullopt;
  return shared;
}

// ---- Ed25519 ----

Ed25519Keypair ed25519_generate() {
  SecretKey32 seed;
  random::fill(seed.span());
  return ed25519_from_seed(seed);
}

Ed25519Keypair ed25519_from_seed(const SecretKey32& seed) {
  sodium_ready();
  Ed25519Keypair kp{seed, {}};
  SecretBytes<64> expanded;
  crypto_sign_seed_keypair(kp.public_key.data(), expanded.data(), seed.data());
  return kp;
}

Signature ed25519_sign(const SecretKey32& seed, const Key32& public_key, Bytes message) {
  sodium_ready();
  // libsodium's secret key is seed || public key; with the public half known
  // no scalar multiplication is needed beyond the signature's own.
  SecretBytes<64> sk;
  std::memcpy(sk.data(), seed.data(), 32);
  std::memcpy(sk.data() + 32, public_key.data(), 32);
  Signature sig;
  if (crypto_sign_detached(sig.data(), nullptr, ptr(message), message.size(), sk.data()) != 0) {
    bug("Ed25519 sign failed");
  }
  return sig;
}

Signature ed25519_sign(const SecretKey32& seed, Bytes message) {
  return ed25519_sign(seed, ed25519_from_seed(seed).public_key, message);
}

bool ed25519_verify(const Key32& public_key, Bytes message, const Signature& sig) noexcept {
  PkeyPtr k(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  MdCtxPtr md(EVP_MD_CTX_new());
  bool ok = k && md && EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, k.get()) == 1 &&
            EVP_DigestVerify(md.get(), sig.data(), sig.size(), ptr(message), message.size()) == 1;
  if (!ok) ERR_clear_error();
  return ok;
}

bool ed25519_verify_strict(const Key32& public_key, Bytes message, const Signature& sig) noexcept {
  sodium_ready();
  return crypto_sign_verify_detached(sig.data(), ptr(message), message.size(), public_key.data()) == 0;
}

bool ed25519_public_key_valid(const Key32& public_key) noexcept {
  sodium_ready();
  return crypto_core_ed25519_is_valid_point(public_key.data()) == 1;
}

bool ed25519_public_key_decodes(const Key32& public_key) noexcept {
  // y >= p = 2^255 - 19: bits 0..254 all ones from byte 1 up and byte 0 at
  // least 0xed.
  bool high_all_ones = (public_key[31] & 0x7f) == 0x7f;
  for (size_t i = 1; i < 31 && high_all_ones; ++i) high_all_ones = public_key[i] == 0xff;
  if (high_all_ones && public_key[0] >= 0xed) return false;
  // x = 0 exactly for y = 1 and y = p - 1; a set sign bit there has no point.
  if (public_key[31] & 0x80) {
    bool rest_zero = true, rest_ones = high_all_ones;
    for (size_t i = 1; i < 31; ++i) rest_zero = rest_zero && public_key[i] == 0;
    rest_zero = rest_zero && (public_key[31] & 0x7f) == 0;
    if ((rest_zero && public_key[0] == 1) || (rest_ones && public_key[0] == 0xec)) return false;
  }
  // libsodium's point addition decodes both operands and checks they lie on
  // the curve, with no subgroup or small-order test.
  sodium_ready();
  unsigned char sum[32];
  return crypto_core_ed25519_add(sum, public_key.data(), public_key.data()) == 0;
}

// ---- ChaCha20-Poly1305 ----

// Small packets (acknowledgements, heartbeats, single small events) go
// through libsodium: OpenSSL's per-call set-up (the nonce through a full
// cipher init, the tag through parameter lookups by name) costs more than
// the cipher itself there, and libsodium keeps the key as it is, with no
// set-up at all. Its vector code is slower on longer runs, where OpenSSL's
// takes over. Both compute the same RFC 8439 construction, so the bytes do
// not depend on which one ran.
constexpr size_t kSodiumMaxLen = 320;

// The construction built from libsodium's parts for those small packets:
// the whole keystream (block 0 for the Poly1305 key, the data from block 1
// on) in one call of at least 256 bytes. libsodium's own AEAD makes two
// calls for it, each shorter than its four-block vector path, and so runs
// three blocks one after another; one call of four blocks costs little more
// than one block, which about halves the time of a 64-byte event's packet.
class SmallAead {
 public:
  static constexpr size_t kMaxData = kSodiumMaxLen;

  SmallAead(const std::array<uint8_t, 12>& nonce, const SecretKey32& key, size_t data_len) noexcept
      : len_(std::min(((kBlock + data_len) + 255) & ~size_t{255}, sizeof keystream_)) {
    crypto_stream_chacha20_ietf(keystream_, len_, nonce.data(), key.data());
  }
  ~SmallAead() { sodium_memzero(keystream_, len_); }
  SmallAead(const SmallAead&) = delete;
  SmallAead& operator=(const SmallAead&) = delete;

  // `out` = `in` XOR the data keystream; the two may be one buffer.
  void apply(const uint8_t* in, uint8_t* out, size_t n) const noexcept {
    const uint8_t* k = keystream_ + kBlock;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t a, b;
      std::memcpy(&a, in + i, 8);
      std::memcpy(&b, k + i, 8);
      a ^= b;
      std::memcpy(out + i, &a, 8);
    }
    for (; i < n; ++i) out[i] = in[i] ^ k[i];
  }
  // The tag over `aad` and the ciphertext, as RFC 8439 lays them out.
  void tag(Bytes aad, const uint8_t* cipher, size_t n, uint8_t* out) const noexcept {
    static constexpr uint8_t zeros[16] = {};
    crypto_onetimeauth_poly1305_state st;
    crypto_onetimeauth_poly1305_init(&st, keystream_);
    crypto_onetimeauth_poly1305_update(&st, ptr(aad), aad.size());
    crypto_onetimeauth_poly1305_update(&st, zeros, (16 - aad.size() % 16) % 16);
    crypto_onetimeauth_poly1305_update(&st, cipher, n);
    crypto_onetimeauth_poly1305_update(&st, zeros, (16 - n % 16) % 16);
    uint8_t lengths[16];
    const uint64_t both[2] = {aad.size(), n};
    for (size_t w = 0; w < 2; ++w)
      for (size_t b = 0; b < 8; ++b) lengths[w * 8 + b] = uint8_t(both[w] >> (8 * b));
    crypto_onetimeauth_poly1305_update(&st, lengths, sizeof lengths);
    crypto_onetimeauth_poly1305_final(&st, out);
    sodium_memzero(&st, sizeof st);
  }

 private:
  static constexpr size_t kBlock = 64;
  alignas(64) uint8_t keystream_[512];
  const size_t len_;
};
static_assert((((64 + SmallAead::kMaxData) + 255) & ~size_t{255}) <= 512);

struct ChaChaPoly::Ctx {
  EVP_CIPHER_CTX* c = nullptr;
  SecretKey32 key;
  explicit Ctx(const SecretKey32& k) : key(k) {}
  ~Ctx() { EVP_CIPHER_CTX_free(c); }  // also wipes the expanded key
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;

  // Runs aad then data through the context already started for one packet.
  bool process(Bytes aad, std::span<uint8_t> data) noexcept { return process(aad, data, data); }
  // The same from `in` into `out`, of one length.
  bool process(Bytes aad, Bytes in, std::span<uint8_t> out) noexcept {
    int outl = 0;
    for (size_t off = 0; off < aad.size(); off += kMaxChunk) {
      size_t n = std::min(kMaxChunk, aad.size() - off);
      if (EVP_CipherUpdate(c, nullptr, &outl, aad.data() + off, static_cast<int>(n)) != 1) return false;
    }
    for (size_t off = 0; off < in.size(); off += kMaxChunk) {
      size_t n = std::min(kMaxChunk, in.size() - off);
      if (EVP_CipherUpdate(c, out.data() + off, &outl, in.data() + off, static_cast<int>(n)) != 1) return false;
    }
    return true;
  }
};

ChaChaPoly::ChaChaPoly(const SecretKey32& key) : ctx_(std::make_unique<Ctx>(key)) {
  sodium_ready();
  ctx_->c = EVP_CIPHER_CTX_new();
  // The key schedule is set up once here; each packet only supplies a nonce
  // and a direction.
  if (ctx_->c == nullptr || EVP_CipherInit_ex2(ctx_->c, chacha20_poly1305(), key.data(), nullptr, 1, nullptr) != 1) {
    openssl_bug("ChaCha20-Poly1305 init");
  }
}

ChaChaPoly::~ChaChaPoly() = default;
ChaChaPoly::ChaChaPoly(ChaChaPoly&&) noexcept = default;
ChaChaPoly& ChaChaPoly::operator=(ChaChaPoly&&) noexcept = default;

void ChaChaPoly::seal_in_place(const std::array<uint8_t, 12>& nonce, Bytes aad, std::span<uint8_t> data,
                               std::span<uint8_t, 16> tag_out) {
  if (data.size() <= kSodiumMaxLen) {
    SmallAead small(nonce, ctx_->key, data.size());
    small.apply(out_ptr(data), out_ptr(data), data.size());
    small.tag(aad, out_ptr(data), data.size(), tag_out.data());
    clear_upper_vector_state();
    return;
  }
  EVP_CIPHER_CTX* c = ctx_->c;
  uint8_t none[kTagLen];  // a stream cipher emits nothing at the end
  int outl = 0;
  // The tag as a parameter of its own: what the tag control does, without
  // building the parameter list from a control code on every packet.
  OSSL_PARAM params[2] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag_out.data(), kTagLen),
                          OSSL_PARAM_END};
  if (EVP_CipherInit_ex2(c, nullptr, nullptr, nonce.data(), 1, nullptr) != 1 || !ctx_->process(aad, data) ||
      EVP_CipherFinal_ex(c, none, &outl) != 1 || EVP_CIPHER_CTX_get_params(c, params) != 1) {
    openssl_bug("ChaCha20-Poly1305 seal");
  }
  clear_upper_vector_state();
}

bool ChaChaPoly::open_in_place(const std::array<uint8_t, 12>& nonce, Bytes aad, std::span<uint8_t> data,
                               std::span<const uint8_t, 16> tag) {
  return open_to(nonce, aad, data, data, tag);
}

bool ChaChaPoly::open_to(const std::array<uint8_t, 12>& nonce, Bytes aad, Bytes cipher, std::span<uint8_t> data,
                         std::span<const uint8_t, 16> tag) {
  if (cipher.size() != data.size()) bug("ChaChaPoly::open_to with an output of another length");
  uint8_t expected[kTagLen];
  std::copy(tag.begin(), tag.end(), expected);
  bool ok;
  if (data.size() <= kSodiumMaxLen) {
    // The tag is checked before anything is written.
    SmallAead small(nonce, ctx_->key, data.size());
    uint8_t computed[kTagLen];
    small.tag(aad, ptr(cipher), cipher.size(), computed);
    ok = crypto_verify_16(computed, expected) == 0;
    if (ok) small.apply(ptr(cipher), out_ptr(data), data.size());
    clear_upper_vector_state();
  } else {
    EVP_CIPHER_CTX* c = ctx_->c;
    int outl = 0;
    OSSL_PARAM params[2] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, expected, kTagLen),
                            OSSL_PARAM_END};
    if (EVP_CipherInit_ex2(c, nullptr, nullptr, nonce.data(), 0, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_params(c, params) != 1 || !ctx_->process(aad, cipher, data)) {
      openssl_bug("ChaCha20-Poly1305 open");
    }
    uint8_t none[kTagLen];
    ok = EVP_CipherFinal_ex(c, none, &outl) == 1;
    clear_upper_vector_state();
    if (!ok) ERR_clear_error();
  }
  if (ok) return true;
  // Never leave unauthenticated plaintext where a careless caller could use it.
  OPENSSL_cleanse(data.data(), data.size());
  return false;
}

// ---- XChaCha20-Poly1305 ----

void xchacha_seal(const SecretKey32& key, const std::array<uint8_t, 24>& nonce, Bytes aad, Bytes plain,
                  std::span<uint8_t> out) {
  if (out.size() < plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES) {
    bug("xchacha_seal output shorter than plaintext + tag");
  }
  sodium_ready();
  unsigned long long clen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &clen, ptr(plain), plain.size(), ptr(aad), aad.size(),
                                             nullptr, nonce.data(), key.data());
}

bool xchacha_open(const SecretKey32& key, const std::array<uint8_t, 24>& nonce, Bytes aad, Bytes cipher,
                  std::span<uint8_t> out) {
  constexpr size_t kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;
  if (cipher.size() < kTag) return false;
  if (out.size() < cipher.size() - kTag) bug("xchacha_open output shorter than ciphertext - tag");
  sodium_ready();
  unsigned long long mlen = 0;
  // libsodium checks the tag before writing any plaintext.
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &mlen, nullptr, cipher.data(), cipher.size(), ptr(aad),
                                                    aad.size(), nonce.data(), key.data()) == 0;
}

}  // namespace orv::crypto
