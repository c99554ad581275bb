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
// A 64-bit id as the system's texts write one: "0x" and lower-case digits
// without leading zeros ("0x0" for zero).
std::string id(uint64_t v);
// Accepts upper and lower case. Errors, checked in this order:
// "Odd number of digits" (before any character is looked at), then the first
// byte that is no hex digit: "Invalid character 'g' at position 5", the byte
// shown as the character with that code, escaped like a character literal
// ('\n', '\'', '\u{7f}'), and its zero-based byte index.
Result<std::vector<uint8_t>, std::string> decode(std::string_view text);
// Decodes into exactly out.size() bytes; "Invalid string length" when the text
// holds another number of bytes (after the odd-length check, before the
// character check). `out` is left untouched on failure.
Result<void, std::string> decode_into(std::string_view text, std::span<uint8_t> out);

}  // namespace orv::hex
