// Little- and big-endian loads and stores for wire formats.
#pragma once

#include <cstdint>

namespace orv::wire::le {

// The caller guarantees enough readable bytes; none of these helpers checks a length.
inline uint16_t u16(const uint8_t* p) noexcept { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t u32(const uint8_t* p) noexcept {
  // Each byte is widened before shifting, so a top byte of 0x80 or more never lands in a signed
  // int's sign bit.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t u64(const uint8_t* p) noexcept { return uint64_t(u32(p)) | uint64_t(u32(p + 4)) << 32; }

inline void put16(uint8_t* p, uint16_t v) noexcept {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
// Lowest byte first: 0x01020304 is stored as 04 03 02 01.
inline void put32(uint8_t* p, uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void put64(uint8_t* p, uint64_t v) noexcept {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace orv::wire::le

namespace orv::wire::be {
// Highest byte first: 0x01020304 is stored as 01 02 03 04.
inline void put32(uint8_t* p, uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * (3 - i)));
}
}  // namespace orv::wire::be
