#include "bus/timestamp.h"

#include <limits>
#include <string>
#include <time.h>

#include "common/error.h"

namespace orv::bus {
namespace {

uint64_t system_monotonic_ns() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

TimestampGenerator::TimestampGenerator(std::shared_ptr<const Clock> clock)
    : clock_(std::move(clock)), origin_(read_clock()) {}

uint64_t TimestampGenerator::read_clock() const noexcept {
  return clock_ ? clock_->monotonic_ns() : system_monotonic_ns();
}

uint64_t TimestampGenerator::next() noexcept {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (;;) {
    uint64_t reading = read_clock();
    uint64_t now = reading > origin_ ? reading - origin_ : 0;
    uint64_t last = last_.load(std::memory_order_acquire);
    if (last == kMax) bug("TimestampGenerator: timestamp space exhausted (u64::MAX)");
    uint64_t candidate = now > last + 1 ? now : last + 1;
    if (candidate == kMax) {
      bug("TimestampGenerator: timestamp space exhausted (would return u64::MAX); last=" + std::to_string(last) +
          ", now=" + std::to_string(now));
    }
    if (last_.compare_exchange_strong(last, candidate, std::memory_order_acq_rel, std::memory_order_acquire)) {
      return candidate;
    }
  }
}

}  // namespace orv::bus
