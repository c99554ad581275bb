// Durations of the mesh node: nanoseconds, with the largest value standing
// for "never" (a loop handed it sets no timer). Products and conversions
// saturate at that value instead of wrapping.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

namespace orv::mesh {

using Duration = std::chrono::nanoseconds;

inline constexpr Duration kNever = Duration::max();

constexpr bool is_never(Duration d) noexcept { return d == kNever; }

// Milliseconds as a face gives them, saturating.
constexpr Duration millis(uint64_t ms) noexcept {
  constexpr uint64_t kMaxMs = uint64_t(std::numeric_limits<int64_t>::max()) / 1'000'000;
  return ms > kMaxMs ? kNever : Duration(int64_t(ms) * 1'000'000);
}

constexpr Duration saturating_mul(Duration d, uint64_t k) noexcept {
  if (d.count() <= 0 || k == 0) return Duration(0);
  if (uint64_t(d.count()) > uint64_t(std::numeric_limits<int64_t>::max()) / k) return kNever;
  return Duration(d.count() * int64_t(k));
}

constexpr uint64_t to_ns(Duration d) noexcept { return d.count() <= 0 ? 0 : uint64_t(d.count()); }

// How a periodic loop treats its period: zero counts as one second.
constexpr Duration loop_period(Duration d) noexcept { return d.count() <= 0 ? std::chrono::seconds(1) : d; }

}  // namespace orv::mesh
