// Wake-ups for the org background loops. One hub per node: the route
// table's change signal, the audience change channel and the shutdown
// notification all wake the same hub, and a waiter re-tests its own
// conditions after every wake. A waiter reads `seq()` first and only then
// tests its flags, so a raise between the test and the wait still wakes it.
// Threads wait on the condition variable; tasks on the node's runtime park
// on the hub's waiter list, so one hub serves both.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

namespace orv::detail {
class Waiter;
}  // namespace orv::detail

namespace orv::org {

class WakeHub {
 public:
  uint64_t seq() const {
    std::lock_guard lock(mu_);
    return seq_;
  }
  void notify();
  // Waits until something was notified after `seen` was read, or until the
  // (steady-clock) deadline; true when woken.
  bool wait(uint64_t seen, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
    std::unique_lock lock(mu_);
    auto woken = [&] { return seq_ != seen; };
    if (!deadline) {
      cv_.wait(lock, woken);
      return true;
    }
    return cv_.wait_until(lock, *deadline, woken);
  }
  // The same from a task: suspends instead of blocking its thread.
  asio::awaitable<bool> wait_async(uint64_t seen,
                                   std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

 private:
  void forget(const detail::Waiter* waiter);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t seq_ = 0;
  std::vector<std::shared_ptr<detail::Waiter>> waiters_;
};

// A flag beside a notification; the flag is set before the wake, so a
// waiter that registered first and tests the flag after never misses it.
class ChangeSignal {
 public:
  explicit ChangeSignal(std::shared_ptr<WakeHub> hub) : hub_(std::move(hub)) {}
  void raise() {
    dirty_.store(true, std::memory_order_release);
    hub_->notify();
  }
  void wake() { hub_->notify(); }
  bool take() { return dirty_.exchange(false, std::memory_order_acq_rel); }
  bool dirty() const { return dirty_.load(std::memory_order_acquire); }
  WakeHub& hub() const { return *hub_; }

 private:
  std::shared_ptr<WakeHub> hub_;
  std::atomic<bool> dirty_{false};
};

// The node's stop flag and shutdown notification (the flag stays set).
class ShutdownSignal {
 public:
  explicit ShutdownSignal(std::shared_ptr<WakeHub> hub) : hub_(std::move(hub)) {}
  void trigger() {
    flag_.store(true, std::memory_order_release);
    hub_->notify();
  }
  bool set() const { return flag_.load(std::memory_order_acquire); }
  WakeHub& hub() const { return *hub_; }
  // Sleeps for `d` unless shutdown comes first; true when the sleep ran out.
  bool sleep_for(std::chrono::nanoseconds d) const {
    const auto until = std::chrono::steady_clock::now() + d;
    while (true) {
      const uint64_t seen = hub_->seq();
      if (set()) return false;
      if (std::chrono::steady_clock::now() >= until) return true;
      hub_->wait(seen, until);
    }
  }
  // The same from a task.
  asio::awaitable<bool> sleep_async(std::chrono::nanoseconds d) const;

 private:
  std::shared_ptr<WakeHub> hub_;
  std::atomic<bool> flag_{false};
};

}  // namespace orv::org
