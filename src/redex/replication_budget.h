// A replicated channel's bandwidth budget for answering sync requests: a
// token bucket refilled lazily at the channel's share of 125 MB/s, holding at
// most one second's worth, with three admission classes. Background
// transfers keep a reserve free but are never starved for more than a
// minute as long as they are small; Bypass ignores the reserve and may take
// up to half the bucket at once.
//
// Instants are monotonic nanoseconds from the caller's clock, so tests drive
// the bucket with a manual clock. Thread-safe: every admission runs under the
// budget's own mutex.
#pragma once

#include <cstdint>
#include <mutex>

#include "redex/config.h"

namespace orv::redex {

class ReplicationBudget {
 public:
  static constexpr double kLinkBytesPerSecond = 125'000'000.0;
  static constexpr uint64_t kStarvationWindowNs = 60'000'000'000ull;

  // `fraction` has passed the replication configuration's validation, so it
  // lies in (0, 1]. The bucket starts full.
  ReplicationBudget(float fraction, uint64_t now_ns);

  // true: `bytes` may go out now and have been charged; false: nothing was
  // charged. A request of 0 bytes is always admitted and refills nothing.
  bool try_admit(uint64_t bytes, BudgetClass cls, uint64_t now_ns, float background_fraction);

  double capacity() const noexcept { return capacity_; }
  double tokens() const;

 private:
  mutable std::mutex mu_;
  double rate_;
  double capacity_;
  double tokens_;
  uint64_t last_refill_ns_;
  uint64_t last_background_ns_;
};

}  // namespace orv::redex
