/*
 * Builds the value digit by digit, refusing 64-bit overflow where it occurs and applying the
 * caller's limit last: with limit 255, "+255" gives 255 and "256" nothing.
 */
#include "behavior/decimal.h"

namespace orv::behavior {

std::optional<uint64_t> parse_decimal(std::string_view text, uint64_t max) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(v, uint64_t{10}, &v) || __builtin_add_overflow(v, uint64_t(c - '0'), &v)) {
      return std::nullopt;
    }
  }
  if (v > max) return std::nullopt;
  return v;
}

}  // namespace orv::behavior
