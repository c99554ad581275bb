// Hashing, AEAD and public-key primitives, each beside the raw library call it
// wraps, measured in the same run.
#include <benchmark/benchmark.h>
#include <blake3.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <xxhash.h>

#include <cstring>
#include <vector>

#include "common/crypto.h"
#include "common/hash.h"

namespace {

using orv::SecretKey32;

// Each byte is i * 131 + 7 cut to eight bits, so every run works on the same data: index 0 gives
// 7, index 1 gives 138, index 2 gives 269 - 256 = 13. Since 131 is odd, the pattern repeats only
// after 256 bytes.
std::vector<uint8_t> input(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + 7);
  return v;
}

// The bytes count up from base, so key32(1) holds 1 to 32. Benchmarks that are compared with each
// other must pass the same base, or they would work under different keys.
SecretKey32 key32(uint8_t base) {
  std::array<uint8_t, 32> k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(base + i);
  return SecretKey32(std::span<const uint8_t, 32>(k));
}

// ---- BLAKE3 ----

void BM_Blake3_Orv(benchmark::State& st) {
  auto in = input(static_cast<size_t>(st.range(0)));
  // DoNotOptimize makes the digest count as used; otherwise the compiler could drop a call whose
  // result nobody reads.
  for (auto _ : st) benchmark::DoNotOptimize(orv::hash::blake3(in));
  // Read after the loop, when iterations() holds the final count. The library divides the total by
  // the elapsed time to report bytes per second.
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}
void BM_Blake3_Raw(benchmark::State& st) {
  auto in = input(static_cast<size_t>(st.range(0)));
  for (auto _ : st) {
    // The hasher is set up again in every iteration because finalize does not reset it: without a
    // new init, each update would extend one ever longer message.
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, in.data(), in.size());
    uint8_t out[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&h, out, sizeof out);
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}
// 1024 bytes is exactly one BLAKE3 chunk, so there is no tree to build. 64 << 20 is 67,108,864
// bytes, or 65,536 chunks, where hashing many chunks at once pays off.
BENCHMARK(BM_Blake3_Orv)->Arg(1024)->Arg(64 << 20);
BENCHMARK(BM_Blake3_Raw)->Arg(1024)->Arg(64 << 20);

// ---- XXH3-64 ----

void BM_Xxh3_Orv(benchmark::State& st) {
  auto in = input(static_cast<size_t>(st.range(0)));
  for (auto _ : st) {
    // Handing the pointer over makes the compiler assume the buffer may have changed. Without this
    // it could hash the constant input once and move the call out of the loop.
    benchmark::DoNotOptimize(in.data());
    benchmark::DoNotOptimize(orv::hash::xxh3_64(in));
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}
void BM_Xxh3_Raw(benchmark::State& st) {
  auto in = input(static_cast<size_t>(st.range(0)));
  for (auto _ : st) {
    benchmark::DoNotOptimize(in.data());
    benchmark::DoNotOptimize(XXH3_64bits(in.data(), in.size()));
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}
// XXH3 has separate code for inputs up to 240 bytes, so 64 measures the short path, while 1024 and
// 64 << 10 (65,536) measure the long-input loop.
BENCHMARK(BM_Xxh3_Orv)->Arg(64)->Arg(1024)->Arg(64 << 10);
BENCHMARK(BM_Xxh3_Raw)->Arg(64)->Arg(1024)->Arg(64 << 10);

// ---- ChaCha20-Poly1305 ----
// Both sides use one long-lived context and a fresh nonce per packet. Open
// restores the ciphertext before each packet on both sides alike.

constexpr uint8_t kAad[12] = {0x50, 0x51, 0x52, 0x53, 0xc0, 0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7};

// The first four bytes stay zero and the counter fills the other eight in host byte order. On a
// little-endian machine nonce_for(7) is four zeros, a 7, then seven zeros. Different counters give
// different nonces.
std::array<uint8_t, 12> nonce_for(uint64_t counter) {
  std::array<uint8_t, 12> n{};
  std::memcpy(n.data() + 4, &counter, sizeof counter);
  return n;
}

// The raw AEAD leaves the upper vector state dirty (see crypto.cpp); clear it
// after the timed loop so it cannot slow whichever benchmark runs next.
void after_raw_aead() {
#if defined(__x86_64__)
  // The CPU check has to come first, because vzeroupper is itself an AVX instruction and would
  // fault on a processor without AVX. The volatile keeps the compiler from removing a statement
  // that has no visible result.
  if (__builtin_cpu_supports("avx")) asm volatile("vzeroupper");
#endif
}

// Sets cipher and key but passes a null nonce, so the key setup is paid once here and raw_seal and
// raw_open supply just the nonce per packet. enc is 1 to encrypt and 0 to decrypt. The caller owns
// the returned context and must free it.
EVP_CIPHER_CTX* raw_ctx(const SecretKey32& key, int enc) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CipherInit_ex2(c, cipher, key.data(), nullptr, enc, nullptr);
  // The context holds its own reference to the fetched cipher, so this releases just the local
  // one.
  EVP_CIPHER_free(cipher);
  return c;
}

// Encrypts data in place and writes 16 bytes to tag. The length does not change, because ChaCha20
// is a stream cipher. The order of the calls is fixed: nonce, associated data, payload, final,
// then tag.
void raw_seal(EVP_CIPHER_CTX* c, const std::array<uint8_t, 12>& nonce, std::vector<uint8_t>& data, uint8_t* tag) {
  int outl = 0;
  uint8_t fin[16];
  // Null cipher and key mean that those already in the context stay; the new nonce starts a new
  // message.
  EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data());
  // A null output pointer marks these bytes as associated data: the tag covers them, but they are
  // not encrypted. They must go in before the payload.
  EVP_EncryptUpdate(c, nullptr, &outl, kAad, sizeof kAad);
  EVP_EncryptUpdate(c, data.data(), &outl, data.data(), static_cast<int>(data.size()));
  // Final completes the tag. It has no leftover payload bytes to write, so fin is only there
  // because the call wants an output buffer.
  EVP_EncryptFinal_ex(c, fin, &outl);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, tag);
}

// Reverses raw_seal in place, and needs the same key, nonce and associated data. The payload is
// already decrypted when the tag is checked, so after a false result the contents of data must not
// be used.
bool raw_open(EVP_CIPHER_CTX* c, const std::array<uint8_t, 12>& nonce, std::vector<uint8_t>& data, uint8_t* tag) {
  int outl = 0;
  uint8_t fin[16];
  EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data());
  // The expected tag has to be set before the final call, which is where it is compared with the
  // computed one.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, tag);
  EVP_DecryptUpdate(c, nullptr, &outl, kAad, sizeof kAad);
  EVP_DecryptUpdate(c, data.data(), &outl, data.data(), static_cast<int>(data.size()));
  return EVP_DecryptFinal_ex(c, fin, &outl) == 1;
}

void BM_ChachaSeal_Orv(benchmark::State& st) {
  orv::crypto::ChaChaPoly aead(key32(1));
  auto data = input(static_cast<size_t>(st.range(0)));
  std::array<uint8_t, 16> tag;
  uint64_t n = 0;
  for (auto _ : st) {
    // The pre-increment makes the first nonce counter 1, and no packet in this loop reuses one.
    // Each pass encrypts the previous pass's output, which is fine here because the cost depends
    // on the length and not on the content.
    aead.seal_in_place(nonce_for(++n), kAad, data, tag);
    benchmark::DoNotOptimize(tag);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}
void BM_ChachaSeal_Raw(benchmark::State& st) {
  EVP_CIPHER_CTX* c = raw_ctx(key32(1), 1);
  auto data = input(static_cast<size_t>(st.range(0)));
  uint8_t tag[16];
  uint64_t n = 0;
  for (auto _ : st) {
    raw_seal(c, nonce_for(++n), data, tag);
    benchmark::DoNotOptimize(tag);
  }
  EVP_CIPHER_CTX_free(c);
  after_raw_aead();
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}

void BM_ChachaOpen_Orv(benchmark::State& st) {
  orv::crypto::ChaChaPoly aead(key32(1));
  auto plain = input(static_cast<size_t>(st.range(0)));
  auto sealed = plain;
  std::array<uint8_t, 16> tag;
  // One fixed nonce is enough: a single packet is sealed before the loop, and the loop just opens
  // that packet again and again.
  auto nonce = nonce_for(7);
  aead.seal_in_place(nonce, kAad, sealed, tag);
  auto data = sealed;
  for (auto _ : st) {
    // Opening turns data into plaintext, so a second open of the same buffer would fail the tag
    // check. The copy is inside the timed loop and is therefore part of the figure.
    std::memcpy(data.data(), sealed.data(), data.size());
    if (!aead.open_in_place(nonce, kAad, data, tag)) st.SkipWithError("open failed");
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}
void BM_ChachaOpen_Raw(benchmark::State& st) {
  auto key = key32(1);
  // Sealing and opening get a context each, under the same key, so the timed loop runs on one that
  // has only ever decrypted.
  EVP_CIPHER_CTX* enc = raw_ctx(key, 1);
  EVP_CIPHER_CTX* dec = raw_ctx(key, 0);
  auto sealed = input(static_cast<size_t>(st.range(0)));
  uint8_t tag[16];
  auto nonce = nonce_for(7);
  raw_seal(enc, nonce, sealed, tag);
  auto data = sealed;
  for (auto _ : st) {
    std::memcpy(data.data(), sealed.data(), data.size());
    if (!raw_open(dec, nonce, data, tag)) st.SkipWithError("open failed");
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  after_raw_aead();
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}
// A packet path that seals and then hashes with SSE code on the same thread:
// shows what the dirty upper vector state left by OpenSSL's AVX-512 AEAD
// costs the code that runs after it, and that our wrapper clears it.
void BM_SealThenXxh3_Orv(benchmark::State& st) {
  orv::crypto::ChaChaPoly aead(key32(1));
  auto data = input(1200);
  auto other = input(1024);
  std::array<uint8_t, 16> tag;
  uint64_t n = 0;
  for (auto _ : st) {
    aead.seal_in_place(nonce_for(++n), kAad, data, tag);
    // Eight hashes of 1024 bytes follow each 1200-byte seal, so any slowdown of the hashing shows
    // clearly in the time per iteration. The changing seed makes the eight calls differ, so they
    // cannot be folded into one.
    for (int i = 0; i < 8; ++i) benchmark::DoNotOptimize(orv::hash::xxh3_64(other, static_cast<uint64_t>(i)));
  }
}
void BM_SealThenXxh3_Raw(benchmark::State& st) {
  EVP_CIPHER_CTX* c = raw_ctx(key32(1), 1);
  auto data = input(1200);
  auto other = input(1024);
  uint8_t tag[16];
  uint64_t n = 0;
  for (auto _ : st) {
    raw_seal(c, nonce_for(++n), data, tag);
    // Nothing clears the vector state between raw_seal and these hashes; after_raw_aead runs only
    // once the loop is over. That gap is what this benchmark measures against the wrapper.
    for (int i = 0; i < 8; ++i) benchmark::DoNotOptimize(XXH3_64bits_withSeed(other.data(), other.size(), static_cast<uint64_t>(i)));
  }
  EVP_CIPHER_CTX_free(c);
  after_raw_aead();
}
BENCHMARK(BM_SealThenXxh3_Orv);
BENCHMARK(BM_SealThenXxh3_Raw);

BENCHMARK(BM_ChachaSeal_Orv)->Arg(1200)->Arg(8192);
BENCHMARK(BM_ChachaSeal_Raw)->Arg(1200)->Arg(8192);
BENCHMARK(BM_ChachaOpen_Orv)->Arg(1200)->Arg(8192);
BENCHMARK(BM_ChachaOpen_Raw)->Arg(1200)->Arg(8192);

// ---- Ed25519 and X25519 (libsodium beside them for scale) ----

void BM_Ed25519Sign_Orv(benchmark::State& st) {
  auto kp = orv::crypto::ed25519_from_seed(key32(3));
  auto msg = input(64);
  // Takes the public key derived before the loop, so deriving it is not part of the time.
  for (auto _ : st) benchmark::DoNotOptimize(orv::crypto::ed25519_sign(kp.seed, kp.public_key, msg));
}
void BM_Ed25519Sign_OrvSeedOnly(benchmark::State& st) {
  auto seed = key32(3);
  auto msg = input(64);
  // Ed25519 hashes the public key into every signature. This overload receives only the seed, so
  // it has to obtain the public key from it; the gap to the variant above is the price of that.
  for (auto _ : st) benchmark::DoNotOptimize(orv::crypto::ed25519_sign(seed, msg));
}
void BM_Ed25519Verify_Orv(benchmark::State& st) {
  auto kp = orv::crypto::ed25519_from_seed(key32(3));
  auto msg = input(64);
  auto sig = orv::crypto::ed25519_sign(kp.seed, msg);
  for (auto _ : st) {
    if (!orv::crypto::ed25519_verify(kp.public_key, msg, sig)) st.SkipWithError("verify failed");
  }
}
void BM_Ed25519Sign_Sodium(benchmark::State& st) {
  // sodium_init returns 1 when the library is already initialised, which happens as several
  // benchmarks here call it. Only a negative result is a failure.
  if (sodium_init() < 0) st.SkipWithError("sodium_init");
  // libsodium's 64-byte secret key is the seed followed by the public key, so signing with it
  // derives nothing. The fair comparison is the variant of ours that is given the public key.
  uint8_t pk[32], sk[64];
  auto seed = key32(3);
  crypto_sign_seed_keypair(pk, sk, seed.data());
  auto msg = input(64);
  uint8_t sig[64];
  for (auto _ : st) {
    crypto_sign_detached(sig, nullptr, msg.data(), msg.size(), sk);
    benchmark::DoNotOptimize(sig);
  }
}
void BM_Ed25519Verify_Sodium(benchmark::State& st) {
  if (sodium_init() < 0) st.SkipWithError("sodium_init");
  uint8_t pk[32], sk[64], sig[64];
  auto seed = key32(3);
  crypto_sign_seed_keypair(pk, sk, seed.data());
  auto msg = input(64);
  crypto_sign_detached(sig, nullptr, msg.data(), msg.size(), sk);
  for (auto _ : st) {
    // libsodium returns 0 for a valid signature, the opposite sense of the bool from
    // ed25519_verify.
    if (crypto_sign_verify_detached(sig, msg.data(), msg.size(), pk) != 0) st.SkipWithError("verify failed");
  }
}
// Raw OpenSSL with the key object made once: the difference to ours is the
// import of the raw seed or public key on every call.
void BM_Ed25519Sign_RawOpenSSL(benchmark::State& st) {
  auto seed = key32(3);
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  auto msg = input(64);
  uint8_t sig[64];
  for (auto _ : st) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // len goes in as the size of the buffer and comes out as the signature length, so it is set
    // again for every call.
    size_t len = sizeof sig;
    // The digest is null because Ed25519 fixes its own hash. It also needs the whole message at
    // once, hence the one-shot EVP_DigestSign below.
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, k);
    EVP_DigestSign(md, sig, &len, msg.data(), msg.size());
    EVP_MD_CTX_free(md);
    benchmark::DoNotOptimize(sig);
  }
  EVP_PKEY_free(k);
}
void BM_Ed25519Verify_RawOpenSSL(benchmark::State& st) {
  auto kp = orv::crypto::ed25519_from_seed(key32(3));
  auto msg = input(64);
  auto sig = orv::crypto::ed25519_sign(kp.seed, msg);
  EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, kp.public_key.data(), kp.public_key.size());
  for (auto _ : st) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, k);
    // Only 1 means valid. A bad signature gives 0 and other errors may give a negative number, so
    // testing for nonzero would accept errors.
    if (EVP_DigestVerify(md, sig.data(), sig.size(), msg.data(), msg.size()) != 1) st.SkipWithError("verify failed");
    EVP_MD_CTX_free(md);
  }
  EVP_PKEY_free(k);
}
BENCHMARK(BM_Ed25519Sign_Orv);
BENCHMARK(BM_Ed25519Sign_OrvSeedOnly);
BENCHMARK(BM_Ed25519Sign_RawOpenSSL);
BENCHMARK(BM_Ed25519Sign_Sodium);
BENCHMARK(BM_Ed25519Verify_Orv);
BENCHMARK(BM_Ed25519Verify_RawOpenSSL);
BENCHMARK(BM_Ed25519Verify_Sodium);

void BM_X25519_Orv(benchmark::State& st) {
  auto a = key32(5);
  // The peer's public key is computed once up front. The three X25519 benchmarks use the same
  // secret and the same peer, so they do the same exchange.
  auto b = orv::crypto::x25519_public_from_secret(key32(9));
  for (auto _ : st) benchmark::DoNotOptimize(orv::crypto::x25519(a, b));
}
void BM_X25519_Sodium(benchmark::State& st) {
  if (sodium_init() < 0) st.SkipWithError("sodium_init");
  auto a = key32(5);
  auto b = orv::crypto::x25519_public_from_secret(key32(9));
  uint8_t out[32];
  for (auto _ : st) {
    // A nonzero result means the shared secret came out as all zeros, which happens for peer
    // points of low order.
    if (crypto_scalarmult(out, a.data(), b.data()) != 0) st.SkipWithError("scalarmult failed");
    benchmark::DoNotOptimize(out);
  }
}
void BM_X25519_RawOpenSSL(benchmark::State& st) {
  auto a = key32(5);
  auto b = orv::crypto::x25519_public_from_secret(key32(9));
  EVP_PKEY* sk = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, a.data(), a.size());
  EVP_PKEY* pk = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, b.data(), b.size());
  uint8_t out[32];
  for (auto _ : st) {
    // The derive context is made anew per exchange, while both key objects are imported once
    // before the loop and freed after it.
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_pkey(nullptr, sk, nullptr);
    size_t len = sizeof out;
    EVP_PKEY_derive_init(c);
    // The last argument, 0, turns off the extra validation of the peer key, so that it does not
    // add to the time.
    EVP_PKEY_derive_set_peer_ex(c, pk, 0);
    if (EVP_PKEY_derive(c, out, &len) != 1) st.SkipWithError("derive failed");
    EVP_PKEY_CTX_free(c);
    benchmark::DoNotOptimize(out);
  }
  EVP_PKEY_free(sk);
  EVP_PKEY_free(pk);
}
BENCHMARK(BM_X25519_Orv);
BENCHMARK(BM_X25519_RawOpenSSL);
BENCHMARK(BM_X25519_Sodium);

// ---- Keyed hashes on short inputs (per-call overhead) ----

void BM_Blake2sKeyed_Orv(benchmark::State& st) {
  // 32 bytes is the longest key BLAKE2s accepts.
  auto key = input(32);
  auto in = input(static_cast<size_t>(st.range(0)));
  for (auto _ : st) benchmark::DoNotOptimize(orv::hash::blake2s_keyed(key, in));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}
void BM_Siphash13_Orv(benchmark::State& st) {
  auto in = input(static_cast<size_t>(st.range(0)));
  for (auto _ : st) benchmark::DoNotOptimize(orv::hash::siphash13(1, 2, in));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}
// Keyed BLAKE2s first absorbs the key padded to a 64-byte block, so a 32-byte input costs two
// compressions, one for the key and one for the data. Bytes per second at such sizes mostly
// reflect this fixed cost.
BENCHMARK(BM_Blake2sKeyed_Orv)->Arg(32);
BENCHMARK(BM_Siphash13_Orv)->Arg(16);

}  // namespace
