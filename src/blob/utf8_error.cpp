/*
 * Scans a byte string from the front, one character at a time, and words the first fault, telling
 * a sequence that is wrong from one the input cuts short.
 */
#include "blob/utf8_error.h"

namespace orv::blob {
namespace {

bool cont(uint8_t b) { return (b & 0xC0) == 0x80; }

std::string invalid(size_t len, size_t at) {
  return "invalid utf-8 sequence of " + std::to_string(len) + " bytes from index " + std::to_string(at);
}
std::string incomplete(size_t at) { return "incomplete utf-8 byte sequence from index " + std::to_string(at); }

}  // namespace

std::optional<std::string> utf8_error(std::span<const uint8_t> s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    // Stray continuation bytes, C0, C1 and everything from F5 up get width 0.
    size_t width = (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
    if (width == 0) return invalid(1, i);
    // The second byte's range depends on the lead (no overlong forms, no
    // surrogates, nothing above U+10FFFF).
    uint8_t lo = 0x80, hi = 0xBF;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
    if (i + 1 >= n) return incomplete(i);
    if (s[i + 1] < lo || s[i + 1] > hi) return invalid(1, i);
    for (size_t k = 2; k < width; ++k) {
      if (i + k >= n) return incomplete(i);
      // k is the number of good bytes before the bad one: E2 82 41 gives 2 bytes from index 0,
      // while E2 82 at the end of input is incomplete.
      if (!cont(s[i + k])) return invalid(k, i);
    }
    i += width;
  }
  return std::nullopt;
}

}  // namespace orv::blob
