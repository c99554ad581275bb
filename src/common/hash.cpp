/*
 * Computes BLAKE3 through its own C library, and BLAKE2s, HMAC, SipHash and SHA-2 through
 * OpenSSL's EVP interface. The one-shot OpenSSL calls borrow a per-thread context, initialise it
 * again, feed it and read the result, so nothing carries over from one call to the next. The two
 * incremental hashers own their state on the heap instead, and a copy continues independently.
 * Splitting a large BLAKE3 input and joining it again are two recursions that must walk the same
 * tree. Failed OpenSSL calls and broken preconditions end in openssl_bug or bug, not in an error
 * value.
 */
#include "common/hash.h"

#include <blake3.h>
#include <blake3_tree.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <new>

#include <string>
#include <utility>

#include "common/error.h"
#include "common/le.h"
#include "common/openssl_util.h"

namespace orv::hash {
namespace {

using detail::openssl_bug;
const uint8_t* ptr(Bytes b) noexcept { return detail::nonnull(b); }

// BLAKE3 detects the processor's features on its first use and stores them
// in a plain global, so two threads hashing for the first time race on it.
// One hash while the process loads settles it before any thread starts.
[[maybe_unused]] const bool blake3_features_settled = [] {
  blake3_hasher h;
  blake3_hasher_init(&h);
  uint8_t out[BLAKE3_OUT_LEN];
  // Finalizing compresses a block even for empty input, so detection runs although nothing was
  // added.
  blake3_hasher_finalize(&h, out, sizeof out);
  return true;
}();

#if ORV_XXH3_DISPATCH
// XXH3's dispatch keeps its choice of entry in a plain global too.
[[maybe_unused]] const bool xxh3_dispatch_settled = [] {
  (void)XXH3_64bits_dispatch("", 0);
  return true;
}();
#endif

// Fetched algorithm objects live for the whole process: fetching is costly,
// and freeing them from a static destructor could run after OpenSSL's own
// exit-time cleanup.
const EVP_MD* fetch_md(const char* name) noexcept {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) openssl_bug(name);
  return md;
}
EVP_MAC* fetch_mac(const char* name) noexcept {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, name, nullptr);
  if (mac == nullptr) openssl_bug(name);
  return mac;
}

// The fetch happens on the first call, and C++ makes that initialisation thread-safe. Later calls
// return the same pointer, which is why thread_md_ctx can compare algorithms by address.
const EVP_MD* md_blake2s() noexcept {
  static const EVP_MD* md = fetch_md("BLAKE2S-256");
  return md;
}
const EVP_MD* md_sha256() noexcept {
  static const EVP_MD* md = fetch_md("SHA256");
  return md;
}
const EVP_MD* md_sha512() noexcept {
  static const EVP_MD* md = fetch_md("SHA512");
  return md;
}
EVP_MAC* mac_blake2s() noexcept {
  static EVP_MAC* mac = fetch_mac("BLAKE2SMAC");
  return mac;
}
EVP_MAC* mac_hmac() noexcept {
  static EVP_MAC* mac = fetch_mac("HMAC");
  return mac;
}
EVP_MAC* mac_siphash() noexcept {
  static EVP_MAC* mac = fetch_mac("SIPHASH");
  return mac;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const noexcept { EVP_MAC_CTX_free(c); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

MdCtxPtr new_md_ctx() noexcept {
  MdCtxPtr c(EVP_MD_CTX_new());
  if (!c) openssl_bug("EVP_MD_CTX_new");
  return c;
}

// Parameters set here stay with the context through later initialisations that pass none, as mac32
// does. Null params leaves the algorithm's defaults.
MacCtxPtr new_mac_ctx(EVP_MAC* mac, const OSSL_PARAM* params) noexcept {
  MacCtxPtr c(EVP_MAC_CTX_new(mac));
  if (!c) openssl_bug("EVP_MAC_CTX_new");
  if (params != nullptr && EVP_MAC_CTX_set_params(c.get(), params) != 1) openssl_bug("EVP_MAC_CTX_set_params");
  return c;
}

// One context per thread and algorithm, reused by every one-shot call on that
// thread: creating contexts per call would allocate on every hash. They live
// on the heap behind one thread-local pointer: the Python module must keep
// its whole thread-local block within the loader's static reserve, and each
// thread-local with a destructor costs a guard there besides its size.
struct ThreadHashContexts {
  // Each slot starts null and is filled the first time its thread uses that algorithm.
  MdCtxPtr blake2s, sha256, sha512;
  MacCtxPtr blake2s_keyed, hmac_blake2s, siphash13;
};

ThreadHashContexts& thread_hash_contexts() noexcept {
  thread_local std::unique_ptr<ThreadHashContexts> contexts;
  if (!contexts) {
    // The non-throwing form turns a failed allocation into a null that can be reported; an
    // exception could not leave this noexcept function.
    contexts.reset(new (std::nothrow) ThreadHashContexts);
    if (!contexts) openssl_bug("thread hash contexts");
  }
  return *contexts;
}

// Anything other than BLAKE2s or SHA-256 lands in the SHA-512 slot, so a further digest needs its
// own slot and branch here. The thread keeps ownership of the returned context.
EVP_MD_CTX* thread_md_ctx(const EVP_MD* md) noexcept {
  ThreadHashContexts& t = thread_hash_contexts();
  MdCtxPtr& c = md == md_blake2s() ? t.blake2s : md == md_sha256() ? t.sha256 : t.sha512;
  if (!c) c = new_md_ctx();
  return c.get();
}

// N must be the algorithm's exact output size: 32 for BLAKE2s-256 and SHA-256, 64 for SHA-512. The
// length is compared only after the digest has been written into out, so a smaller N would overrun
// it.
template <size_t N>
std::array<uint8_t, N> digest(const EVP_MD* md, Bytes data) noexcept {
  EVP_MD_CTX* c = thread_md_ctx(md);
  std::array<uint8_t, N> out;
  unsigned int len = 0;
  if (EVP_DigestInit_ex2(c, md, nullptr) != 1 || EVP_DigestUpdate(c, ptr(data), data.size()) != 1 ||
      EVP_DigestFinal_ex(c, out.data(), &len) != 1 || len != N) {
    openssl_bug("digest");
  }
  return out;
}

Digest32 mac32(EVP_MAC_CTX* c, Bytes key, Bytes data) noexcept {
  Digest32 out;
  size_t len = 0;
  // The key goes through ptr() because EVP_MAC_init reads a null key as "keep the present one",
  // and this reused context may still hold the key of an earlier call.
  if (EVP_MAC_init(c, ptr(key), key.size(), nullptr) != 1 || EVP_MAC_update(c, ptr(data), data.size()) != 1 ||
      EVP_MAC_final(c, out.data(), &len, out.size()) != 1 || len != out.size()) {
    openssl_bug("MAC");
  }
  return out;
}

void check_blake2s_key(Bytes key) noexcept {
  if (key.size() > 32) bug("BLAKE2s key longer than 32 bytes");
}

}  // namespace

// ---- BLAKE3 ----

Digest32 blake3(Bytes data) noexcept {
  blake3_hasher h;
  blake3_hasher_init(&h);
  // An empty span may carry a null pointer; the BLAKE3 library returns from a zero-length update
  // without reading it, so ptr() is not needed.
  blake3_hasher_update(&h, data.data(), data.size());
  Digest32 out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

void blake3_xof(Bytes data, std::span<uint8_t> out) noexcept {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data.data(), data.size());
  blake3_hasher_finalize(&h, out.data(), out.size());
}

Digest32 blake3_keyed(const Digest32& key, Bytes data) noexcept {
  blake3_hasher h;
  blake3_hasher_init_keyed(&h, key.data());
  blake3_hasher_update(&h, data.data(), data.size());
  Digest32 out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

namespace {

constexpr size_t kBlake3ChunkBytes = BLAKE3_CHUNK_LEN;

// Appends the leaves from left to right, the order blake3_join expects. For size 5000 and depth 2,
// the root splits into 4096 and 904 bytes; the left half splits again and the right fits in one
// chunk. The pieces (offset, size, counter) are (0, 2048, 0), (2048, 2048, 2) and (4096, 904, 4):
// three, not four.
void split_pieces(size_t offset, size_t size, uint64_t counter, unsigned depth, std::vector<Blake3Piece>& out) {
  if (depth == 0 || size <= kBlake3ChunkBytes) {
    out.push_back(Blake3Piece{offset, size, counter});
    return;
  }
  const size_t left = orv_blake3_left_len(size);
  split_pieces(offset, left, counter, depth - 1, out);
  // The left part is a whole number of chunks, so this division is exact.
  split_pieces(offset + left, size - left, counter + left / kBlake3ChunkBytes, depth - 1, out);
}

// Mirrors split_pieces: the node over `size` bytes at `depth`, taking its
// pieces' chaining values from `next` on.
Digest32 join_node(size_t size, unsigned depth, std::span<const Digest32> cvs, size_t& next, bool root) {
  // This test must stay identical to the one in split_pieces, or values would be matched to the
  // wrong nodes.
  if (depth == 0 || size <= kBlake3ChunkBytes) {
    if (next >= cvs.size()) bug("blake3_join: fewer chaining values than pieces");
    return cvs[next++];
  }
  const size_t left = orv_blake3_left_len(size);
  // The left side must finish first, since both calls advance next. Written as two arguments of
  // one call, their order would be unspecified.
  const Digest32 l = join_node(left, depth - 1, cvs, next, false);
  const Digest32 r = join_node(size - left, depth - 1, cvs, next, false);
  Digest32 out;
  // BLAKE3 flags the root compression, so only the topmost parent may set it. With the three
  // pieces of a 5000-byte input, values 0 and 1 join unflagged, then that result and value 2 join
  // as root.
  orv_blake3_parent(l.data(), r.data(), root ? 1 : 0, out.data());
  return out;
}

}  // namespace

std::vector<Blake3Piece> blake3_pieces(size_t size, unsigned depth) {
  std::vector<Blake3Piece> out;
  if (depth == 0 || size <= kBlake3ChunkBytes) return out;
  split_pieces(0, size, 0, depth, out);
  return out;
}

Digest32 blake3_piece_cv(Bytes whole, const Blake3Piece& piece) noexcept {
  // The offset is checked first so that the subtraction cannot wrap; adding offset and size
  // instead could overflow.
  if (piece.offset > whole.size() || piece.size > whole.size() - piece.offset || piece.size == 0)
    bug("blake3_piece_cv: piece outside its input");
  Digest32 out;
  orv_blake3_subtree_cv(whole.data() + piece.offset, piece.size, piece.chunk_counter, out.data());
  return out;
}

Digest32 blake3_join(size_t size, unsigned depth, std::span<const Digest32> cvs) noexcept {
  // An unsplit input has no parent node at its root, and a chaining value is not a digest, so
  // there is nothing to join.
  if (depth == 0 || size <= kBlake3ChunkBytes) bug("blake3_join: an input that is not split");
  size_t next = 0;
  const Digest32 out = join_node(size, depth, cvs, next, true);
  if (next != cvs.size()) bug("blake3_join: more chaining values than pieces");
  return out;
}

struct Blake3Hasher::State {
  blake3_hasher h;
};

Blake3Hasher::Blake3Hasher() : s_(std::make_unique<State>()) { blake3_hasher_init(&s_->h); }
Blake3Hasher::Blake3Hasher(const Digest32& key) : s_(std::make_unique<State>()) {
  blake3_hasher_init_keyed(&s_->h, key.data());
}
Blake3Hasher::~Blake3Hasher() = default;
Blake3Hasher::Blake3Hasher(const Blake3Hasher& o) : s_(std::make_unique<State>(*o.s_)) {}
// Overwrites the existing state in place, key included, without allocating.
Blake3Hasher& Blake3Hasher::operator=(const Blake3Hasher& o) {
  if (this != &o) *s_ = *o.s_;
  return *this;
}
void Blake3Hasher::update(Bytes data) noexcept { blake3_hasher_update(&s_->h, data.data(), data.size()); }
// Leaves the state untouched, so more data may be added afterwards, unlike
// Blake2sHasher::finalize.
Digest32 Blake3Hasher::finalize() const noexcept {
  Digest32 out;
  blake3_hasher_finalize(&s_->h, out.data(), out.size());
  return out;
}

// ---- BLAKE2s ----

Digest32 blake2s(Bytes data) noexcept { return digest<32>(md_blake2s(), data); }

Digest32 blake2s_keyed(Bytes key, Bytes data) noexcept {
  check_blake2s_key(key);
  // An empty key is unkeyed BLAKE2s by definition; OpenSSL's MAC refuses it.
  if (key.empty()) return blake2s(data);
  MacCtxPtr& c = thread_hash_contexts().blake2s_keyed;
  if (!c) c = new_mac_ctx(mac_blake2s(), nullptr);
  return mac32(c.get(), key, data);
}

Digest32 hmac_blake2s(Bytes key, Bytes data) noexcept {
  MacCtxPtr& c = thread_hash_contexts().hmac_blake2s;
  if (!c) {
    // OpenSSL's parameter constructor takes a non-const char pointer, hence the local array;
    // length 0 makes it measure the string itself.
    char name[] = "BLAKE2S-256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, name, 0), OSSL_PARAM_construct_end()};
    c = new_mac_ctx(mac_hmac(), params);
  }
  return mac32(c.get(), key, data);
}

// Exactly one of the two contexts is set, and which one decides whether the hasher is plain or
// keyed.
struct Blake2sHasher::State {
  MdCtxPtr md;    // plain
  MacCtxPtr mac;  // keyed

  void restart() noexcept {
    // A null key re-initialises the MAC with the key it already holds.
    int ok = md ? EVP_DigestInit_ex2(md.get(), md_blake2s(), nullptr) : EVP_MAC_init(mac.get(), nullptr, 0, nullptr);
    if (ok != 1) openssl_bug("BLAKE2s init");
  }
};

Blake2sHasher::Blake2sHasher() : s_(std::make_unique<State>()) {
  s_->md = new_md_ctx();
  s_->restart();
}

Blake2sHasher::Blake2sHasher(Bytes key) : s_(std::make_unique<State>()) {
  check_blake2s_key(key);
  if (key.empty()) {
    s_->md = new_md_ctx();
    s_->restart();
    return;
  }
  s_->mac = new_mac_ctx(mac_blake2s(), nullptr);
  // The key must be given here rather than through restart(), which relies on the MAC already
  // holding one.
  if (EVP_MAC_init(s_->mac.get(), key.data(), key.size(), nullptr) != 1) openssl_bug("BLAKE2s key");
}

Blake2sHasher::~Blake2sHasher() = default;

// The copy takes the bytes absorbed so far and, when keyed, the key.
Blake2sHasher::Blake2sHasher(const Blake2sHasher& o) : s_(std::make_unique<State>()) {
  if (o.s_->md) {
    s_->md = new_md_ctx();
    if (EVP_MD_CTX_copy_ex(s_->md.get(), o.s_->md.get()) != 1) openssl_bug("EVP_MD_CTX_copy_ex");
  } else {
    s_->mac.reset(EVP_MAC_CTX_dup(o.s_->mac.get()));
    if (!s_->mac) openssl_bug("EVP_MAC_CTX_dup");
  }
}

Blake2sHasher& Blake2sHasher::operator=(const Blake2sHasher& o) {
  if (this != &o) {
    // Copying first means a throwing allocation leaves this object as it was. The swap also lets a
    // plain hasher become keyed or the reverse, and the old contexts are freed with the temporary.
    Blake2sHasher copy(o);
    std::swap(s_, copy.s_);
  }
  return *this;
}

void Blake2sHasher::update(Bytes data) noexcept {
  int ok = s_->md ? EVP_DigestUpdate(s_->md.get(), ptr(data), data.size())
                  : EVP_MAC_update(s_->mac.get(), ptr(data), data.size());
  if (ok != 1) openssl_bug("BLAKE2s update");
}

Digest32 Blake2sHasher::finalize() noexcept {
  Digest32 out;
  bool ok;
  if (s_->md) {
    unsigned int len = 0;
    ok = EVP_DigestFinal_ex(s_->md.get(), out.data(), &len) == 1 && len == out.size();
  } else {
    size_t len = 0;
    ok = EVP_MAC_final(s_->mac.get(), out.data(), &len, out.size()) == 1 && len == out.size();
  }
  if (!ok) openssl_bug("BLAKE2s final");
  // A finalized context takes no more data until it is initialised again.
  s_->restart();
  return out;
}

// ---- SipHash-1-3 ----

uint64_t siphash13(uint64_t k0, uint64_t k1, Bytes data) noexcept {
  MacCtxPtr& c = thread_hash_contexts().siphash13;
  if (!c) {
    // OpenSSL defaults to SipHash-2-4 with a 16-byte tag, so rounds and size must both be set.
    // They persist in the context, while the key is set anew on each call.
    unsigned int c_rounds = 1, d_rounds = 3;
    size_t size = 8;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                           OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
                           OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds), OSSL_PARAM_construct_end()};
    c = new_mac_ctx(mac_siphash(), params);
  }
  uint8_t key[16];
  // With k0 = 0x0706050403020100 the first eight key bytes are 00, 01, up to 07, whatever the
  // machine's byte order.
  le::put64(key, k0);
  le::put64(key + 8, k1);
  uint8_t out[8];
  size_t len = 0;
  if (EVP_MAC_init(c.get(), key, sizeof key, nullptr) != 1 || EVP_MAC_update(c.get(), ptr(data), data.size()) != 1 ||
      EVP_MAC_final(c.get(), out, &len, sizeof out) != 1 || len != sizeof out) {
    openssl_bug("SipHash");
  }
  return le::u64(out);
}

// ---- SHA-2 ----

Digest32 sha256(Bytes data) noexcept { return digest<32>(md_sha256(), data); }
std::array<uint8_t, 64> sha512(Bytes data) noexcept { return digest<64>(md_sha512(), data); }

}  // namespace orv::hash
