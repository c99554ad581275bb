#include "common/clock.h"

#include <ctime>
#include <limits>

#include "common/error.h"

namespace orv {
namespace {
timespec read_clock(clockid_t id) noexcept {
  timespec ts{};
  // Both clocks always exist on Linux; a failure here means a broken libc.
  if (::clock_gettime(id, &ts) != 0) bug("clock_gettime failed");
  return ts;
}
}  // namespace

uint64_t monotonic_now_ns() noexcept {
  const timespec ts = read_clock(CLOCK_MONOTONIC);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t unix_ns_of(int64_t seconds, int64_t nanoseconds) noexcept {
  // A clock set before 1970 would otherwise wrap to a time far in the
  // future, and every stamp taken from it would read as the newest.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  constexpr uint64_t kPerSec = 1'000'000'000;
  if (seconds < 0 || (seconds == 0 && nanoseconds < 0)) return 0;
  const uint64_t s = uint64_t(seconds);
  if (s > kMax / kPerSec) return kMax;
  const uint64_t whole = s * kPerSec;
  if (nanoseconds < 0) return whole - uint64_t(-nanoseconds);
  return whole > kMax - uint64_t(nanoseconds) ? kMax : whole + uint64_t(nanoseconds);
}

uint64_t unix_now_ns() noexcept {
  const timespec ts = read_clock(CLOCK_REALTIME);
  return unix_ns_of(ts.tv_sec, ts.tv_nsec);
}

uint64_t SystemClock::monotonic_ns() const noexcept { return monotonic_now_ns(); }
uint64_t SystemClock::wall_ns() const noexcept { return unix_now_ns(); }

std::shared_ptr<Clock> Clock::system() {
  // Never destroyed: background threads may still read time during exit.
  static const auto* instance = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
  return *instance;
}

}  // namespace orv
