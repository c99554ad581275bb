/*
 * Validation and decoding both run through seq_len, so valid and next agree on what is well
 * formed: valid stops at the first bad sequence, while next replaces it and goes on. append is the
 * reverse direction and picks the length from the code point's size.
 */
#include "wire/utf8.h"

namespace orv::wire::utf8 {

namespace {
// Length of a well-formed sequence at pos, or 0.
size_t seq_len(std::string_view s, size_t pos, char32_t* out) noexcept {
  // Where char is signed, bytes from 0x80 up would be negative and miss every range test below.
  auto b = [&](size_t i) { return uint8_t(s[pos + i]); };
  uint8_t c = b(0);
  size_t rem = s.size() - pos;
  if (c < 0x80) {
    *out = c;
    return 1;
  }
  // The bound is tested before the read, so a sequence cut off by the end of the text yields 0.
  auto cont = [&](size_t i) { return i < rem && (b(i) & 0xC0) == 0x80; };
  // C0 and C1 are excluded: they could only encode values below 0x80, which is overlong.
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return 0;
    *out = char32_t(c & 0x1F) << 6 | (b(1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) > 0x9F) return 0;  // surrogate
    *out = char32_t(c & 0x0F) << 12 | char32_t(b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;
    // Anything higher would exceed U+10FFFF.
    if (c == 0xF4 && b(1) > 0x8F) return 0;
    *out = char32_t(c & 0x07) << 18 | char32_t(b(1) & 0x3F) << 12 | char32_t(b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    return 4;
  }
  return 0;
}
}  // namespace

bool valid(std::string_view text) noexcept {
  size_t pos = 0;
  char32_t cp;
  while (pos < text.size()) {
    size_t n = seq_len(text, pos, &cp);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

// Needs pos < text.size(), since seq_len reads the first byte unconditionally.
char32_t next(std::string_view text, size_t& pos) noexcept {
  char32_t cp;
  size_t n = seq_len(text, pos, &cp);
  if (n == 0) {
    // One byte guarantees progress and resynchronises: E2 82 41 gives U+FFFD twice, then 'A'.
    ++pos;
    return 0xFFFD;
  }
  pos += n;
  return cp;
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // For example, 0x20AC becomes E2 82 AC.
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

}  // namespace orv::wire::utf8
