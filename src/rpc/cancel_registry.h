// Cancel tokens chosen by callers (0 = none): firing one ends the call that
// watches it; a token fired before its call starts is latched, and forgotten
// after about two minutes when no call picks it up.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "common/async_semaphore.h"
#include "common/clock.h"

namespace orv::rpc {

// Keeps at most one pending wake-up: a post while nobody waits is consumed
// by the next wait. Thread-safe.
class CancelNotification {
 public:
  void post();
  asio::awaitable<void> wait() const;
  // Consumes a pending wake-up without waiting.
  bool try_take() const;

 private:
  std::mutex mu_;
  Semaphore wakeups_{0};
};

// One per node; one mutex held only for map work.
class CancelRegistry {
 public:
  static constexpr uint64_t kSweepPeriodNs = 1'000'000'000;
  static constexpr uint64_t kLatchLifetimeNs = 120'000'000'000;

  explicit CancelRegistry(std::shared_ptr<Clock> clock = Clock::system()) : clock_(std::move(clock)) {}

  void cancel(uint64_t token);
  // Without a token: a process-wide notification that is never posted.
  std::shared_ptr<CancelNotification> watch(std::optional<uint64_t> token);
  void unwatch(std::optional<uint64_t> token);
  size_t size() const;

 private:
  struct Entry {
    std::optional<uint64_t> cancelled_at;
    std::shared_ptr<CancelNotification> notification;
    bool cancelled = false;
  };
  void sweep_locked(uint64_t now);

  std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;
  std::unordered_map<uint64_t, Entry> entries_;
  std::optional<uint64_t> last_sweep_;
};

}  // namespace orv::rpc
