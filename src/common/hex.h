// Lower-case hexadecimal.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace orv::hex {

std::string encode(std::span<const uint8_t> data);
// Accepts upper and lower case. Errors: "Odd number of digits",
// "Invalid character 'g' at position 5".
Result<std::vector<uint8_t>, std::string> decode(std::string_view text);
// Decodes into exactly out.size() bytes; "Invalid string length" otherwise.
Result<void, std::string> decode_into(std::string_view text, std::span<uint8_t> out);

}  // namespace orv::hex
