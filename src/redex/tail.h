// Live subscriptions to a channel. Each tail owns a bounded queue that the
// channel pushes into without ever waiting; a consumer that falls a full
// queue behind is cut off and told so.
//
// The channel keeps the sending end (TailSender) in its subscriber list; the
// consumer holds the receiving end (RedexTail). When the sender goes the
// consumer still gets every buffered item, then the end. Dropping the
// RedexTail closes the queue and releases what it buffered; the channel
// forgets the subscriber at its next delivery.
//
// A consumer that was cut off while its queue was too full to take the lag
// notice still learns of it: the queue keeps a sticky flag and the consumer
// sees Lagged after the buffered items instead of a plain end.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "common/channel.h"
#include "redex/error.h"
#include "redex/segment.h"

namespace orv::redex {

// An event, or the error that ends the stream (only Closed and Lagged occur).
using TailItem = std::variant<RedexEvent, RedexError>;

namespace detail {
struct TailQueue {
  explicit TailQueue(size_t capacity) : items(capacity) {}
  Channel<TailItem> items;
  std::atomic<bool> lagged_unsent{false};
};
}  // namespace detail

class TailSender {
 public:
  enum class Push : uint8_t { Ok, Full, Closed };

  TailSender(std::shared_ptr<detail::TailQueue> q, uint64_t from_seq) : q_(std::move(q)), from_seq_(from_seq) {}

  uint64_t from_seq() const noexcept { return from_seq_; }
  Push push(TailItem item);
  // The consumer was cut off and the Lagged item did not fit: remember it.
  void mark_lagged() noexcept { q_->lagged_unsent.store(true, std::memory_order_release); }
  // Drops the sending end: the consumer drains, then sees the end.
  void finish() noexcept { q_->items.close(); }

 private:
  std::shared_ptr<detail::TailQueue> q_;
  uint64_t from_seq_;
};

class RedexTail {
 public:
  explicit RedexTail(std::shared_ptr<detail::TailQueue> q) : q_(std::move(q)) {}
  RedexTail(RedexTail&&) noexcept = default;
  RedexTail& operator=(RedexTail&&) noexcept = default;
  RedexTail(const RedexTail&) = delete;
  RedexTail& operator=(const RedexTail&) = delete;
  // Gives the tail up: the queue closes and its buffered items are released.
  ~RedexTail();

  // The next item, waiting while the queue is empty and the sender lives;
  // nothing at the end of the stream. After an error item the stream ends.
  asio::awaitable<std::optional<TailItem>> next();
  // Without waiting: the outer optional is empty when nothing is ready yet.
  std::optional<std::optional<TailItem>> try_next();

 private:
  std::optional<TailItem> at_end();
  std::optional<TailItem> yielded(TailItem item);
  std::shared_ptr<detail::TailQueue> q_;
  bool ended_ = false;
};

// A new queue of `capacity` items (0 counts as 1) and its two ends.
std::pair<std::shared_ptr<detail::TailQueue>, RedexTail> make_tail_queue(uint64_t capacity);

}  // namespace orv::redex
