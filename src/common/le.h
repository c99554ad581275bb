// Little- and big-endian loads and stores of unsigned integers, for the
// binary formats this library reads and writes. One place, so every format
// agrees on byte order and none hand-rolls it again.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace orv::le {

// On a little-endian machine one unaligned move each way; the byte loops
// that say the order are left to other machines (the compiler keeps 64-bit
// ones as loops, which costs a packet header tens of nanoseconds).
template <class T>
inline T load(const uint8_t* p) noexcept {
  using U = std::make_unsigned_t<T>;
  U v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, p, sizeof v);
  } else {
    for (size_t i = 0; i < sizeof(U); ++i) v = U(v | U(U(p[i]) << (8 * i)));
  }
  return T(v);
}

template <class T>
inline void store(uint8_t* p, T value) noexcept {
  const auto v = std::make_unsigned_t<T>(value);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, sizeof v);
  } else {
    for (size_t i = 0; i < sizeof(T); ++i) p[i] = uint8_t(v >> (8 * i));
  }
}

inline uint16_t u16(const uint8_t* p) noexcept { return load<uint16_t>(p); }
inline uint32_t u32(const uint8_t* p) noexcept { return load<uint32_t>(p); }
inline uint64_t u64(const uint8_t* p) noexcept { return load<uint64_t>(p); }
inline void put16(uint8_t* p, uint16_t v) noexcept { store(p, v); }
inline void put32(uint8_t* p, uint32_t v) noexcept { store(p, v); }
inline void put64(uint8_t* p, uint64_t v) noexcept { store(p, v); }

}  // namespace orv::le

namespace orv::be {

inline void put32(uint8_t* p, uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * (3 - i)));
}

}  // namespace orv::be
