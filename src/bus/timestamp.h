// Insertion stamps: nanoseconds since the generator was created, strictly
// increasing per generator. Each ring owns one, so stamps order one shard.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/clock.h"

namespace orv::bus {

class TimestampGenerator {
 public:
  // Without a clock the system's monotonic clock is read directly.
  explicit TimestampGenerator(std::shared_ptr<const Clock> clock = nullptr);

  // Never 0, never UINT64_MAX, greater than every earlier stamp of this
  // generator. Lock-free; safe for concurrent callers.
  uint64_t next() noexcept;

 private:
  uint64_t read_clock() const noexcept;

  std::shared_ptr<const Clock> clock_;
  uint64_t origin_;
  std::atomic<uint64_t> last_{0};
};

}  // namespace orv::bus
