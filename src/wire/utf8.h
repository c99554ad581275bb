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

// The longest prefix of `text` of at most `limit` bytes that does not end
// inside a multi-byte character. A character is at most four bytes, so at
// most three steps back reach its first byte; text that is not UTF-8 is cut
// where the limit falls.
inline std::string_view cut_on_char_boundary(std::string_view text, std::size_t limit) noexcept {
  if (text.size() <= limit) return text;
  auto continuation = [&](std::size_t i) { return (uint8_t(text[i]) & 0xC0) == 0x80; };
  std::size_t n = limit;
  for (int step = 0; step < 3 && n > 0 && continuation(n); ++step) --n;
  if (continuation(n)) n = limit;
  return text.substr(0, n);
}

}  // namespace orv::wire::utf8
