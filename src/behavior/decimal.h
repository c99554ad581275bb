// The unsigned decimal reading that tag values, indices and counts share:
// an optional leading '+', then one or more ASCII digits, nothing else, and
// the value no larger than the width allows.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace orv::behavior {

std::optional<uint64_t> parse_decimal(std::string_view text, uint64_t max) noexcept;

template <class U>
std::optional<U> parse_unsigned(std::string_view text) noexcept {
  auto v = parse_decimal(text, std::numeric_limits<U>::max());
  if (!v) return std::nullopt;
  return static_cast<U>(*v);
}

// a + b, stopping at the type's maximum instead of wrapping.
template <class U>
constexpr U saturating_add(U a, U b) noexcept {
  U r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<U>::max() : r;
}

}  // namespace orv::behavior
