// The bounded channel between a shard's drain task and its batch worker: the
// runtime's channel, closed when the last sending end goes, so the worker
// sees "closed" only after every sender is gone and every queued chunk has
// been received. When the receiving end goes, sends fail.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <memory>
#include <variant>
#include <vector>

#include "bus/async_glue.h"
#include "bus/event.h"
#include "bus/ring_buffer.h"
#include "common/channel.h"

namespace orv::bus::detail {

// Events a drain task took from its ring, in stamp order, and every lane's
// position after what was taken so far. `deliver_now` asks the batch worker
// to deliver what it holds at once instead of waiting for its batch to fill
// or age: a flush waits for it. Such a chunk may carry no events.
struct Chunk {
  std::vector<QueuedEvent> events;
  LanePositions end{};
  bool deliver_now = false;
};

struct ChunkChannelState {
  explicit ChunkChannelState(size_t capacity) : channel(capacity) {}
  Channel<Chunk> channel;
  std::atomic<size_t> senders{1};
};

class ChunkSender {
 public:
  ChunkSender() = default;
  explicit ChunkSender(std::shared_ptr<ChunkChannelState> s) : s_(std::move(s)) {}
  ChunkSender(const ChunkSender& o) : s_(o.s_) {
    if (s_) s_->senders.fetch_add(1, std::memory_order_relaxed);
  }
  ChunkSender(ChunkSender&& o) noexcept = default;
  ChunkSender& operator=(ChunkSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~ChunkSender() { reset(); }
  void reset() noexcept {
    if (s_ && s_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) s_->channel.close();
    s_.reset();
  }

  // Waits while the channel is full; false when the receiver is gone.
  asio::awaitable<bool> send(Chunk chunk) const;

 private:
  std::shared_ptr<ChunkChannelState> s_;
};

class ChunkReceiver {
 public:
  ChunkReceiver() = default;
  explicit ChunkReceiver(std::shared_ptr<ChunkChannelState> s) : s_(std::move(s)) {}
  ChunkReceiver(ChunkReceiver&&) noexcept = default;
  ChunkReceiver& operator=(ChunkReceiver&&) noexcept = default;
  ~ChunkReceiver() {
    if (s_) s_->channel.close();
  }

  struct Closed {};
  struct TimedOut {};
  using Received = std::variant<Chunk, Closed, TimedOut>;
  // Waits for a chunk until `deadline`; a chunk that is ready wins over an
  // expired deadline.
  asio::awaitable<Received> receive_until(TimePoint deadline) const;

 private:
  std::shared_ptr<ChunkChannelState> s_;
};

inline std::pair<ChunkSender, ChunkReceiver> make_chunk_channel(size_t capacity) {
  auto s = std::make_shared<ChunkChannelState>(capacity);
  return {ChunkSender(s), ChunkReceiver(s)};
}

}  // namespace orv::bus::detail
