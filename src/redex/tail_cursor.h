// A consumer's hold on one tail when calls may come from several threads or
// tasks: they are served one at a time, in arrival order, by an asynchronous
// lock; the tail is dropped once its stream ended; and close() ends the
// cursor at once, waking a call that waits for an item.
//
// A "file closed" item counts as the end of the stream here; any other error
// item (a lagged tail) ends it with that error.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <optional>

#include "common/async_cancel.h"
#include "common/async_semaphore.h"
#include "redex/config.h"
#include "redex/tail.h"

namespace orv::redex {

class TailCursor {
 public:
  enum class Outcome : uint8_t { Event, End, TimedOut, Failed };
  struct Step {
    Outcome outcome = Outcome::End;
    std::optional<RedexEvent> event;  // Event
    RedexError error;                 // Failed
  };

  explicit TailCursor(RedexTail tail) : tail_(std::move(tail)) {}

  // The next item, waiting at most `timeout` (none: without limit). An item
  // that is ready wins over a deadline that has passed too; a close wins
  // over a ready item.
  asio::awaitable<Step> next(std::optional<Duration> timeout = std::nullopt);
  // Ends the cursor: calls now waiting, and every later call, see the end.
  // Never waits and never touches the tail itself.
  void close() noexcept;
  bool is_closed() const noexcept { return closed_.load(std::memory_order_acquire); }

 private:
  Semaphore lock_{1};
  std::optional<RedexTail> tail_;  // guarded by lock_
  std::atomic<bool> closed_{false};
  CancellationSource close_;
};

}  // namespace orv::redex
