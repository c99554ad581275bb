// Hash functions used across the system. All are one-shot over byte spans;
// incremental forms exist where a caller streams (BLAKE3, BLAKE2s).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <xxhash.h>
#if ORV_XXH3_DISPATCH
#define XXH_DISPATCH_DISABLE_REPLACE
#include <xxh_x86dispatch.h>
#endif

namespace orv::hash {

using Bytes = std::span<const uint8_t>;
using Digest32 = std::array<uint8_t, 32>;

inline Bytes as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// XXH3-64 (seed 0 unless given): event hashes, shard choice, channel names.
// Inline so that short inputs pay nothing over calling libxxhash directly; the
// unseeded form is the same function as seed 0, with the seed folded away.
// Past 240 bytes (where XXH3 starts its vector loop) the library's runtime
// dispatch picks the widest vector unit the CPU has: the library's default
// entry is built for SSE2 and hashes a 4 KiB payload about 3.5 times slower
// than its AVX2 entry here. Every entry gives the same value.
inline constexpr size_t kXxh3VectorFrom = 241;
inline uint64_t xxh3_64(Bytes data, uint64_t seed = 0) noexcept {
#if ORV_XXH3_DISPATCH
  if (data.size() >= kXxh3VectorFrom) {
    if (seed == 0) return XXH3_64bits_dispatch(data.data(), data.size());
    return XXH3_64bits_withSeed_dispatch(data.data(), data.size(), seed);
  }
#endif
  if (seed == 0) return XXH3_64bits(data.data(), data.size());
  return XXH3_64bits_withSeed(data.data(), data.size(), seed);
}

// BLAKE3-256 of `data`; blake3_xof fills all of `out` with extended output
// (its first 32 bytes equal blake3(data)).
Digest32 blake3(Bytes data) noexcept;
void blake3_xof(Bytes data, std::span<uint8_t> out) noexcept;
Digest32 blake3_keyed(const Digest32& key, Bytes data) noexcept;

// BLAKE3 of a large input in pieces: the input split along the hash's own
// tree into at most 2^depth subtrees, whose chaining values can be taken
// apart (on several threads, in any order) and joined into the digest
// blake3() gives. An input of one chunk (1,024 bytes) or less, or depth 0,
// is not split: no pieces, hash it whole.
struct Blake3Piece {
  size_t offset = 0;
  size_t size = 0;
  uint64_t chunk_counter = 0;  // of the piece's first chunk in the input
};
std::vector<Blake3Piece> blake3_pieces(size_t size, unsigned depth);
// The chaining value of `piece` of `whole`.
Digest32 blake3_piece_cv(Bytes whole, const Blake3Piece& piece) noexcept;
// The digest of an input of `size` bytes from the chaining values of its
// blake3_pieces(size, depth), in their order.
Digest32 blake3_join(size_t size, unsigned depth, std::span<const Digest32> cvs) noexcept;

class Blake3Hasher {
 public:
  Blake3Hasher();
  explicit Blake3Hasher(const Digest32& key);
  ~Blake3Hasher();
  Blake3Hasher(const Blake3Hasher&);
  Blake3Hasher& operator=(const Blake3Hasher&);
  void update(Bytes data) noexcept;
  Digest32 finalize() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// BLAKE2s-256 (RFC 7693): plain, keyed and HMAC. A BLAKE2s key is at most 32
// bytes (a longer one is a caller bug and aborts); an empty key means unkeyed.
// HMAC takes a key of any length.
Digest32 blake2s(Bytes data) noexcept;
Digest32 blake2s_keyed(Bytes key, Bytes data) noexcept;
Digest32 hmac_blake2s(Bytes key, Bytes data) noexcept;

// Incremental plain or keyed BLAKE2s-256, for transcripts built in pieces.
// finalize() returns the digest and starts the hasher afresh (same key).
class Blake2sHasher {
 public:
  Blake2sHasher();                    // plain
  explicit Blake2sHasher(Bytes key);  // keyed (0..32 bytes)
  ~Blake2sHasher();
  Blake2sHasher(const Blake2sHasher&);
  Blake2sHasher& operator=(const Blake2sHasher&);
  void update(Bytes data) noexcept;
  Digest32 finalize() noexcept;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// SipHash-1-3 with a 128-bit key given as two halves: the key bytes are k0 then
// k1, each little-endian. The 8-byte tag is returned read little-endian.
uint64_t siphash13(uint64_t k0, uint64_t k1, Bytes data) noexcept;

// SHA-256 and SHA-512.
Digest32 sha256(Bytes data) noexcept;
std::array<uint8_t, 64> sha512(Bytes data) noexcept;

}  // namespace orv::hash
