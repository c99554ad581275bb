// Time sources. Everything that measures intervals or stamps records takes an
// orv::Clock so tests can drive time instead of sleeping.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace orv {

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic nanoseconds from an arbitrary origin.
  virtual uint64_t monotonic_ns() const noexcept = 0;
  // Wall-clock nanoseconds since the Unix epoch.
  virtual uint64_t wall_ns() const noexcept = 0;
  uint64_t wall_us() const noexcept { return wall_ns() / 1000; }
  uint64_t wall_ms() const noexcept { return wall_ns() / 1000000; }

  // The process-wide system clock.
  static std::shared_ptr<Clock> system();
};

class SystemClock final : public Clock {
 public:
  uint64_t monotonic_ns() const noexcept override;
  uint64_t wall_ns() const noexcept override;
};

// A clock that moves only when told to. Thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(uint64_t mono_ns = 1'000'000'000, uint64_t wall_ns = 1'700'000'000'000'000'000ULL)
      : mono_(mono_ns), wall_(wall_ns) {}
  uint64_t monotonic_ns() const noexcept override { return mono_.load(std::memory_order_acquire); }
  uint64_t wall_ns() const noexcept override { return wall_.load(std::memory_order_acquire); }
  // Moves both clocks forward.
  void advance_ns(uint64_t ns) noexcept {
    mono_.fetch_add(ns, std::memory_order_acq_rel);
    wall_.fetch_add(ns, std::memory_order_acq_rel);
  }
  void set_wall_ns(uint64_t ns) noexcept { wall_.store(ns, std::memory_order_release); }

 private:
  std::atomic<uint64_t> mono_;
  std::atomic<uint64_t> wall_;
};

// Direct reads of the system clocks, for hot paths that do not need injection.
uint64_t monotonic_now_ns() noexcept;
// Wall-clock nanoseconds since the Unix epoch; 0 for a clock set before it.
uint64_t unix_now_ns() noexcept;
// A wall-clock reading (seconds and nanoseconds since the epoch, negative
// before it) as unix_now_ns reports it: 0 before 1970, 2^64 - 1 when it
// does not fit.
uint64_t unix_ns_of(int64_t seconds, int64_t nanoseconds) noexcept;

}  // namespace orv
