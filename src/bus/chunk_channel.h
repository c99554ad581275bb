// The bounded channel between a shard's drain task and its batch worker. Many
// sending ends, one receiving end. It reports "closed" to the receiver only
// once every sending end is gone and every queued chunk has been received, so
// a shard's last chunk always reaches its worker. A send into a full channel
// is refused and the sender retries; a send after the receiver is gone fails.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "bus/async_glue.h"
#include "bus/event.h"

namespace orv::bus::detail {

using Chunk = std::vector<QueuedEvent>;

class ChunkChannel;

class ChunkSender {
 public:
  ChunkSender() = default;
  ChunkSender(const ChunkSender& o);
  ChunkSender(ChunkSender&& o) noexcept = default;
  ChunkSender& operator=(const ChunkSender& o);
  ChunkSender& operator=(ChunkSender&& o) noexcept;
  ~ChunkSender();

  enum class SendResult { Sent, Full, ReceiverGone };
  // On Sent the chunk has been moved into the channel; otherwise it is left
  // with the caller.
  SendResult try_send(Chunk& chunk);
  void reset() noexcept;

 private:
  friend class ChunkChannel;
  explicit ChunkSender(std::shared_ptr<ChunkChannel> ch) : ch_(std::move(ch)) {}
  std::shared_ptr<ChunkChannel> ch_;
};

class ChunkReceiver {
 public:
  ChunkReceiver() = default;
  ChunkReceiver(ChunkReceiver&&) noexcept = default;
  ChunkReceiver& operator=(ChunkReceiver&&) noexcept;
  ~ChunkReceiver();

  struct Closed {};
  struct TimedOut {};
  using Received = std::variant<Chunk, Closed, TimedOut>;
  // Waits for a chunk until `deadline`. A chunk that is ready wins over an
  // expired deadline. Must run on executor() (the channel's strand).
  asio::awaitable<Received> receive_until(TimePoint deadline);
  const asio::strand<asio::any_io_executor>& executor() const;

 private:
  friend class ChunkChannel;
  explicit ChunkReceiver(std::shared_ptr<ChunkChannel> ch) : ch_(std::move(ch)) {}
  std::shared_ptr<ChunkChannel> ch_;
};

class ChunkChannel : public std::enable_shared_from_this<ChunkChannel> {
 public:
  // The receiver's wake-ups run on a strand of `ex`; the receiving task must
  // be spawned on ChunkReceiver::executor().
  static std::pair<ChunkSender, ChunkReceiver> create(const asio::any_io_executor& ex, size_t capacity);

  ChunkChannel(const asio::any_io_executor& ex, size_t capacity);

 private:
  friend class ChunkSender;
  friend class ChunkReceiver;
  void wake_receiver_locked(std::unique_lock<std::mutex>& lock);
  void add_sender();
  void drop_sender();

  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer wake_;  // touched only on strand_
  std::mutex mu_;
  std::deque<Chunk> queue_;
  size_t capacity_;
  size_t senders_ = 0;
  bool receiver_gone_ = false;
  bool receiver_waiting_ = false;
};

}  // namespace orv::bus::detail
