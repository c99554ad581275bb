// Insertion stamps: nanoseconds since an origin, strictly increasing per
// generator. A ring keeps one generator per producer lane, all with the same
// origin and stride and each with its own offset, so lanes never hand out
// the same stamp and stamps from different lanes compare as times.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "common/clock.h"

namespace orv::bus {

class TimestampGenerator {
 public:
  // Without a clock the system's monotonic clock is read directly. The
  // origin is the clock's reading now; every stamp is a possible one.
  explicit TimestampGenerator(std::shared_ptr<const Clock> clock = nullptr);
  // Stamps all congruent to `offset` modulo `stride` (a power of two).
  TimestampGenerator(std::shared_ptr<const Clock> clock, uint64_t origin, uint64_t stride, uint64_t offset);

  // Never 0, never UINT64_MAX, greater than `above` and than every earlier
  // stamp of this generator. Lock-free; safe for concurrent callers.
  uint64_t next(uint64_t above = 0) noexcept { return next_run(1, above); }
  // `n` (at least 1) stamps from one clock reading: returns the first; the
  // others follow it at steps of the stride.
  uint64_t next_run(uint64_t n, uint64_t above) noexcept;
  // As next_run, for a caller that never runs concurrently with another
  // caller of this generator (a lock serialises them): no atomic exchange.
  uint64_t next_run_exclusive(uint64_t n, uint64_t above) noexcept {
    return next_run_exclusive_at(read_clock(), n, above);
  }
  // As next_run_exclusive with a clock reading (from `reading()`) the caller
  // took earlier, for instance before taking the lock that serialises it.
  uint64_t next_run_exclusive_at(uint64_t clock_reading, uint64_t n, uint64_t above) noexcept;
  // The clock's raw reading now.
  uint64_t reading() const noexcept { return read_clock(); }

  // The last stamp handed out (0 before the first).
  uint64_t last() const noexcept { return last_.load(std::memory_order_acquire); }
  uint64_t origin() const noexcept { return origin_; }

 private:
  uint64_t read_clock() const noexcept;
  // The first and the last stamp of a run of `n` after `last`.
  std::pair<uint64_t, uint64_t> run_after(uint64_t last, uint64_t n, uint64_t above) const noexcept {
    return run_after_at(read_clock(), last, n, above);
  }
  std::pair<uint64_t, uint64_t> run_after_at(uint64_t reading, uint64_t last, uint64_t n,
                                             uint64_t above) const noexcept;

  std::shared_ptr<const Clock> clock_;
  uint64_t origin_;
  uint64_t stride_ = 1;
  uint64_t offset_ = 0;
  std::atomic<uint64_t> last_{0};
};

}  // namespace orv::bus
