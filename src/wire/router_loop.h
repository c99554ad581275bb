// The router task: drains the router onto the UDP socket, one item at a time
// when only one waits, else in batches of up to 64 grouped by destination.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "wire/router.h"
#include "wire/transport.h"

namespace orv::wire {

inline constexpr size_t kRouterBatch = 64;
// How long an idle router task waits for a wake-up before it looks at its
// queues and its running flag again.
inline constexpr std::chrono::milliseconds kRouterIdleCheck{1};

// The idle task's wait: one timer, cut short by the router's wake-up. (A
// wake-up channel raced against a timer costs several hand-offs between the
// runtime's threads on every idle millisecond; this costs the timer's own.)
// `wake` may be called from any thread; `wait` runs on the task's executor,
// the only one that touches the timer.
class RouterIdleWait : public std::enable_shared_from_this<RouterIdleWait> {
 public:
  explicit RouterIdleWait(const asio::any_io_executor& executor) : timer_(executor), executor_(executor) {}
  // Ends the wait in progress, or else the next one, at once. Held by a
  // shared pointer: the cancel it posts keeps the timer alive.
  void wake();
  // Returns once woken or after `most`, whichever comes first; a cancel
  // left over from a wake-up seen earlier may end it early, which costs one
  // more look at the queues and misses nothing.
  asio::awaitable<void> wait(std::chrono::milliseconds most);

 private:
  asio::steady_timer timer_;
  asio::any_io_executor executor_;
  std::atomic<bool> raised_{false};  // a wake-up the task has not seen yet
  std::atomic<bool> parked_{false};  // the task waits, or is about to
};

// Runs until `running` is cleared (checked before every item and on every
// wake-up, and at least every kRouterIdleCheck while idle). With
// `drop_every` N > 0 every Nth item taken is released unsent (a test and
// chaos setting shared with the node). Relay destinations cannot be served
// here: such items are counted in `unroutable` and released.
asio::awaitable<void> router_loop(std::shared_ptr<std::atomic<bool>> running, std::shared_ptr<Router> router,
                                  std::shared_ptr<std::atomic<uint64_t>> drop_every,
                                  std::shared_ptr<std::atomic<uint64_t>> drop_counter,
                                  std::shared_ptr<Transport> transport,
                                  std::shared_ptr<std::atomic<uint64_t>> unroutable);

}  // namespace orv::wire
