/*
 * Provides BLAKE3 key derivation and a SipHash-1-3 hasher for map keys. Each default-constructed
 * KeyedHasher draws its own random keys, so its hash values mean nothing to another one and must
 * not be stored or sent.
 */
#include "subnet/bytes.h"

#include <blake3.h>

#include "common/random.h"

namespace orv::subnet {

hash::Digest32 derive_key(std::string_view context, std::span<const uint8_t> material) noexcept {
  // The braces select the initializer_list overload, so this does not call itself.
  return derive_key(context, {material});
}

hash::Digest32 derive_key(std::string_view context,
                          std::initializer_list<std::span<const uint8_t>> pieces) noexcept {
  blake3_hasher h;
  blake3_hasher_init_derive_key_raw(&h, context.data(), context.size());
  // Pieces are hashed as one run without separators, so where one ends and the next begins does
  // not affect the digest.
  for (auto piece : pieces) blake3_hasher_update(&h, piece.data(), piece.size());
  hash::Digest32 out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

KeyedHasher::KeyedHasher() : k0_(random::u64()), k1_(random::u64()) {}

uint64_t siphash13(uint64_t k0, uint64_t k1, std::span<const uint8_t> in) noexcept {
  // SipHash-1-3 as published, written out: the library's generic MAC costs
  // hundreds of nanoseconds of parameter handling per call, more than a map
  // lookup itself.
  uint64_t v0 = k0 ^ 0x736f6d6570736575ULL;
  uint64_t v1 = k1 ^ 0x646f72616e646f6dULL;
  uint64_t v2 = k0 ^ 0x6c7967656e657261ULL;
  uint64_t v3 = k1 ^ 0x7465646279746573ULL;
  auto rotl = [](uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  auto round = [&] {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  };
  const size_t n = in.size();
  const uint8_t* p = in.data();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t m = load_le<uint64_t>(p + i);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // The top byte carries the length modulo 256, and at most seven leftover bytes fill the rest.
  // For 9 bytes, last is 9 << 56 with p[8] in the low byte.
  uint64_t last = static_cast<uint64_t>(n) << 56;
  for (size_t j = 0; i + j < n; ++j) last |= static_cast<uint64_t>(p[i + j]) << (8 * j);
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

size_t KeyedHasher::operator()(std::span<const uint8_t> bytes) const {
  return static_cast<size_t>(siphash13(k0_, k1_, bytes));
}

size_t KeyedHasher::operator()(uint64_t v) const {
  uint8_t b[8];
  // Fixed little-endian order makes this equal to hashing the same eight bytes as a span.
  store_le(b, v);
  return (*this)(std::span<const uint8_t>(b));
}

}  // namespace orv::subnet
