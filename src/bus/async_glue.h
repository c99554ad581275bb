// The few asynchronous primitives the bus's tasks use: sleeps, a yield, a
// deadline on an adapter call, and spawned tasks that can be joined.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "bus/adapter.h"
#include "bus/config.h"

namespace orv::bus::detail {

using TimePoint = std::chrono::steady_clock::time_point;

// now + d; when that would overflow, 30 years of 365 days from now.
TimePoint deadline_after(TimePoint now, Duration d) noexcept;

asio::awaitable<void> sleep_for(Duration d);
asio::awaitable<void> sleep_until(TimePoint t);
// Lets every other ready task run once.
asio::awaitable<void> yield_now();

// Runs `op` as its own task. Gives its result, or nullopt when `timeout`
// passes first; the op is then asked to cancel and abandoned, so an operation
// that never completes cannot hold the caller.
asio::awaitable<std::optional<AdapterResult<void>>> with_deadline(asio::awaitable<AdapterResult<void>> op,
                                                                   Duration timeout);

// A spawned task; join() completes when the task has ended (normally or not).
class TaskHandle {
 public:
  TaskHandle() = default;
  asio::awaitable<void> join();
  bool finished() const noexcept;

 private:
  friend TaskHandle spawn_task(const asio::any_io_executor& ex, asio::awaitable<void> task);
  struct State;
  std::shared_ptr<State> state_;
};

TaskHandle spawn_task(const asio::any_io_executor& ex, asio::awaitable<void> task);

}  // namespace orv::bus::detail
