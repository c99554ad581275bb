// Durations and monotonic instants of the sensing layer.
//
// Both are whole seconds plus nanoseconds below one second. An instant is a
// reading of the caller's monotonic clock, which lets every table here run on
// a manual clock in tests. All arithmetic saturates: a deadline that cannot be
// represented becomes the latest representable instant instead of wrapping.
#pragma once

#include <algorithm>
#include <compare>
#include <cstdint>

namespace orv::sensing {

inline constexpr uint32_t kNanosPerSec = 1'000'000'000;

struct Duration {
  uint64_t secs = 0;
  uint32_t nanos = 0;  // below kNanosPerSec

  static constexpr Duration max() noexcept { return {UINT64_MAX, kNanosPerSec - 1}; }
  static constexpr Duration from_secs(uint64_t s) noexcept { return {s, 0}; }
  static constexpr Duration from_millis(uint64_t ms) noexcept {
    return {ms / 1000, static_cast<uint32_t>((ms % 1000) * 1'000'000)};
  }
  static constexpr Duration from_nanos(unsigned __int128 n) noexcept {
    unsigned __int128 s = n / kNanosPerSec;
    if (s > UINT64_MAX) return max();
    return {static_cast<uint64_t>(s), static_cast<uint32_t>(n % kNanosPerSec)};
  }
  constexpr unsigned __int128 total_nanos() const noexcept {
    return static_cast<unsigned __int128>(secs) * kNanosPerSec + nanos;
  }
  constexpr bool is_zero() const noexcept { return secs == 0 && nanos == 0; }

  friend constexpr bool operator==(const Duration&, const Duration&) = default;
  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
};

// A monotonic reading, measured from the clock's own origin.
using Instant = Duration;

constexpr Duration saturating_add(Duration a, Duration b) noexcept {
  uint64_t nanos = static_cast<uint64_t>(a.nanos) + b.nanos;
  uint64_t carry = nanos / kNanosPerSec;
  uint64_t secs = a.secs + b.secs;
  if (secs < a.secs) return Duration::max();
  if (secs + carry < secs) return Duration::max();
  return {secs + carry, static_cast<uint32_t>(nanos % kNanosPerSec)};
}

// a - b, or zero when b is later.
constexpr Duration saturating_sub(Duration a, Duration b) noexcept {
  if (a <= b) return {};
  return Duration::from_nanos(a.total_nanos() - b.total_nanos());
}

constexpr Duration saturating_mul(Duration d, uint64_t m) noexcept {
  unsigned __int128 n = d.total_nanos();
  if (m != 0 && n > static_cast<unsigned __int128>(Duration::max().total_nanos()) / m) return Duration::max();
  return Duration::from_nanos(n * m);
}

}  // namespace orv::sensing
