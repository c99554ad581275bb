// UTF-8 checks for names that arrive from the wire or from a host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orv::wire::utf8 {

bool valid(std::string_view text) noexcept;

// Decodes the code point at `pos` and advances `pos`; an invalid sequence
// decodes as U+FFFD and advances one byte.
char32_t next(std::string_view text, size_t& pos) noexcept;

// Appends the UTF-8 form of `cp`.
void append(std::string& out, char32_t cp);

}  // namespace orv::wire::utf8
