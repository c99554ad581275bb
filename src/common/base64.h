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
// Strict: padding required, no whitespace, canonical trailing bits.
// Errors: "Invalid symbol {byte}, offset {n}.", "Invalid last symbol {byte}, offset {n}.",
// "Encoded text cannot have a 6-bit remainder.", "Invalid padding".
Result<std::vector<uint8_t>, std::string> decode(std::string_view text);

}  // namespace orv::base64
