// The first UTF-8 fault of a byte string, described the way the reference
// decoders of the wire formats word it: "invalid utf-8 sequence of N bytes
// from index I" or "incomplete utf-8 byte sequence from index I".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace orv::blob {

// Nothing when `bytes` is valid UTF-8.
std::optional<std::string> utf8_error(std::span<const uint8_t> bytes);

}  // namespace orv::blob
