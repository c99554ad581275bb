// Fixed-layout little-endian records: reading and writing integers at byte
// offsets, and a keyed hasher for in-memory maps whose keys arrive from peers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string_view>
#include <type_traits>

#include "common/hash.h"

namespace orv::subnet {

template <class T>
  requires std::is_unsigned_v<T>
inline T load_le(const uint8_t* p) noexcept {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(p[i]) << (8 * i);
  return v;
}

template <class T>
  requires std::is_unsigned_v<T>
inline void store_le(uint8_t* p, T v) noexcept {
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

template <size_t N>
inline std::array<uint8_t, N> load_array(const uint8_t* p) noexcept {
  std::array<uint8_t, N> a;
  std::memcpy(a.data(), p, N);
  return a;
}

inline std::span<const uint8_t> label_bytes(std::string_view label) noexcept {
  return {reinterpret_cast<const uint8_t*>(label.data()), label.size()};
}

// BLAKE3 in key-derivation mode: `context` is the context string and the
// concatenated pieces are the key material.
hash::Digest32 derive_key(std::string_view context, std::span<const uint8_t> material) noexcept;
hash::Digest32 derive_key(std::string_view context,
                          std::initializer_list<std::span<const uint8_t>> pieces) noexcept;

// SipHash-1-3 of `in` under the key (k0, k1); the same function as
// hash::siphash13, fast enough to key hash maps with.
uint64_t siphash13(uint64_t k0, uint64_t k1, std::span<const uint8_t> in) noexcept;

// SipHash-1-3 under a key drawn from the OS random source when the hasher
// (and so the map holding it) is made: a peer that chooses map keys cannot
// aim them at one bucket.
//
// The calls are deliberately not noexcept: libstdc++ then keeps each node's
// hash code, instead of hashing every node again on lookups and rehashes.
class KeyedHasher {
 public:
  KeyedHasher();
  size_t operator()(std::span<const uint8_t> bytes) const;
  template <size_t N>
  size_t operator()(const std::array<uint8_t, N>& a) const {
    return (*this)(std::span<const uint8_t>(a));
  }
  size_t operator()(uint64_t v) const;

 private:
  uint64_t k0_;
  uint64_t k1_;
};

}  // namespace orv::subnet
