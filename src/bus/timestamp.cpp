/*
 * Computes runs of strictly increasing stamps from a clock reading, the last stamp and a caller's
 * lower bound. All the arithmetic sits in run_after_at, which changes nothing; next_run publishes
 * its result by compare-exchange, next_run_exclusive_at by a plain store under the caller's
 * serialisation. Running out of 64-bit values ends in bug() instead of wrapping.
 */
#include "bus/timestamp.h"

#include <limits>
#include <string>

#include "bus/stamp_clock.h"
#include "common/error.h"

namespace orv::bus {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Every push reads the clock: through the processor's counter where that
// is sound (see StampClock).
uint64_t system_monotonic_ns() noexcept { return StampClock::process().now(); }

[[noreturn]] void exhausted(uint64_t last, uint64_t now) {
  bug("TimestampGenerator: timestamp space exhausted (would return u64::MAX); last=" + std::to_string(last) +
      ", now=" + std::to_string(now));
}

}  // namespace

// origin_ is read through clock_, so clock_ must stay declared before it.
TimestampGenerator::TimestampGenerator(std::shared_ptr<const Clock> clock)
    : clock_(std::move(clock)), origin_(read_clock()) {}

TimestampGenerator::TimestampGenerator(std::shared_ptr<const Clock> clock, uint64_t origin, uint64_t stride,
                                       uint64_t offset)
    : clock_(std::move(clock)), origin_(origin), stride_(stride), offset_(offset & (stride - 1)) {
  if (stride == 0 || (stride & (stride - 1)) != 0) bug("TimestampGenerator: stride must be a power of 2");
}

uint64_t TimestampGenerator::read_clock() const noexcept {
  return clock_ ? clock_->monotonic_ns() : system_monotonic_ns();
}

std::pair<uint64_t, uint64_t> TimestampGenerator::run_after_at(uint64_t reading, uint64_t last, uint64_t n,
                                                               uint64_t above) const noexcept {
  // A reading before the origin counts as zero elapsed instead of wrapping to a huge stamp.
  const uint64_t now = reading > origin_ ? reading - origin_ : 0;
  if (last == kMax) bug("TimestampGenerator: timestamp space exhausted (u64::MAX)");
  const uint64_t floor = last > above ? last : above;
  if (floor == kMax) exhausted(last, now);
  // Time wins unless it lags: with floor 1000 and now 990, lowest is 1001.
  const uint64_t lowest = now > floor + 1 ? now : floor + 1;
  // Up to the next value of this generator's residue class.
  const uint64_t step = (offset_ - lowest) & (stride_ - 1);
  // Stride 4, offset 3 and lowest 1001 give step 2 and first 1003; a run of 3 then ends at 1011.
  // Each check comes before the addition or multiplication it protects.
  if (lowest > kMax - step) exhausted(last, now);
  const uint64_t first = lowest + step;
  const uint64_t span = n - 1;
  if (span > 0 && span > (kMax - first) / stride_) exhausted(last, now);
  const uint64_t end = first + span * stride_;
  if (end == kMax) exhausted(last, now);
  return {first, end};
}

uint64_t TimestampGenerator::next_run(uint64_t n, uint64_t above) noexcept {
  for (;;) {
    uint64_t last = last_.load(std::memory_order_acquire);
    const auto [first, end] = run_after(last, n, above);
    // Failure means another caller moved last_, so the run is recomputed from the new value and a
    // fresh clock reading.
    if (last_.compare_exchange_strong(last, end, std::memory_order_acq_rel, std::memory_order_acquire)) return first;
  }
}

uint64_t TimestampGenerator::next_run_exclusive_at(uint64_t clock_reading, uint64_t n, uint64_t above) noexcept {
  // Relaxed suffices because the caller's serialisation already orders earlier stores.
  const auto [first, end] = run_after_at(clock_reading, last_.load(std::memory_order_relaxed), n, above);
  last_.store(end, std::memory_order_release);
  return first;
}

}  // namespace orv::bus
