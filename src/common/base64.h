// Standard base64 alphabet with '=' padding (RFC 4648 section 4).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace orv::base64 {

std::string encode(std::span<const uint8_t> data);
// Strict: padding required and canonical, no whitespace, no URL-safe symbols,
// zero unused bits in the last symbol. The first fault found, scanning from
// the start, gives the error ({byte} in decimal, {n} its zero-based offset):
//   "Invalid symbol {byte}, offset {n}."       a byte outside the alphabet, or
//                                              '=' anywhere but the final padding
//   "Encoded text cannot have a 6-bit remainder."  one symbol alone in the last quad
//   "Invalid padding"                          missing or excess '=' at the end
//   "Invalid last symbol {byte}, offset {n}."  the last symbol carries nonzero unused bits
Result<std::vector<uint8_t>, std::string> decode(std::string_view text);

}  // namespace orv::base64
