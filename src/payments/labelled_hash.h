// BLAKE3 over a domain label followed by length-prefixed parts (each part's
// length as u64 little-endian, then its bytes), as 64 lower-case hex digits.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace orv::payments {

std::string derive_labelled_hash(std::string_view label, std::initializer_list<std::string_view> parts);
// 8 bytes little-endian, as a part.
std::string le64(uint64_t v);
// BLAKE3 of `bytes` as 64 lower-case hex digits.
std::string blake3_hex(std::string_view bytes);

}  // namespace orv::payments
