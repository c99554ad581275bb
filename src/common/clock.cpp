#include "common/clock.h"

#include <ctime>

#include "common/error.h"

namespace orv {
namespace {
uint64_t read_clock(clockid_t id) noexcept {
  timespec ts{};
  // Both clocks always exist on Linux; a failure here means a broken libc.
  if (::clock_gettime(id, &ts) != 0) bug("clock_gettime failed");
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<uint64_t>(ts.tv_nsec);
}
}  // namespace

uint64_t monotonic_now_ns() noexcept { return read_clock(CLOCK_MONOTONIC); }
uint64_t unix_now_ns() noexcept { return read_clock(CLOCK_REALTIME); }

uint64_t SystemClock::monotonic_ns() const noexcept { return monotonic_now_ns(); }
uint64_t SystemClock::wall_ns() const noexcept { return unix_now_ns(); }

std::shared_ptr<Clock> Clock::system() {
  // Never destroyed: background threads may still read time during exit.
  static const auto* instance = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
  return *instance;
}

}  // namespace orv
