#include "bus/drain_task.h"

#include <optional>

namespace orv::bus::detail {
namespace {

using namespace std::chrono_literals;

// One read under the shard's lock: how many events were moved into `chunk`
// and the ring position after them; nullopt when the shard is missing.
struct Taken {
  size_t n;
  uint64_t end;
};
std::optional<Taken> read_ring(const ShardManager& manager, uint16_t shard_id, Chunk& chunk, size_t max) {
  auto pos = manager.resolve(shard_id);
  if (!pos) return std::nullopt;
  Shard& shard = *manager.shards().shards[*pos];
  std::lock_guard<ShardLock> g(shard.lock);
  const size_t n = shard.ring.take_batch(chunk.events, max);
  return Taken{n, shard.ring.read_position()};
}

Chunk fresh(size_t room) {
  Chunk c;
  c.events.reserve(room);
  return c;
}

// Whether the chunk ending at `end` completes what a flush waits for. Marked
// once per flush: a later flush that wants no more than was marked is served
// by the same request.
class FlushMark {
 public:
  explicit FlushMark(std::shared_ptr<ShardCounters> counters) : counters_(std::move(counters)) {}
  bool due(uint64_t end) noexcept {
    const uint64_t wanted = counters_->flush_wanted.load(std::memory_order_acquire);
    if (wanted <= marked_ || end < wanted) return false;
    marked_ = end;
    return true;
  }

 private:
  std::shared_ptr<ShardCounters> counters_;
  uint64_t marked_ = 0;
};

std::shared_ptr<ShardCounters> counters_of(const ShardManager& manager, uint16_t shard_id) {
  auto pos = manager.resolve(shard_id);
  return pos ? manager.shards().counters[*pos] : std::make_shared<ShardCounters>();
}

}  // namespace

asio::awaitable<void> shard_drain_loop(uint16_t shard_id, std::shared_ptr<ShardManager> manager, ChunkSender sender,
                                       std::shared_ptr<std::atomic<bool>> shutdown_flag,
                                       std::shared_ptr<std::atomic<bool>> producers_out) {
  FlushMark mark(counters_of(*manager, shard_id));
  Chunk chunk = fresh(kDrainChunk);
  while (!shutdown_flag->load(std::memory_order_acquire)) {
    auto taken = read_ring(*manager, shard_id, chunk, kDrainChunk);
    if (!taken) co_return;
    chunk.end = taken->end;
    chunk.deliver_now = mark.due(taken->end);
    if (taken->n > 0 || chunk.deliver_now) {
      if (!co_await sender.send(std::move(chunk))) co_return;  // the worker is gone
      chunk = fresh(kDrainChunk);
    } else {
      co_await sleep_for(100us);
    }
  }

  const TimePoint deadline = std::chrono::steady_clock::now() + 10s;
  while (!producers_out->load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline)
    co_await sleep_for(1ms);

  chunk = fresh(kFinalDrainChunk);
  uint32_t empty_reads = 0;
  for (;;) {
    auto taken = read_ring(*manager, shard_id, chunk, kFinalDrainChunk);
    if (!taken || taken->n == 0) {
      if (++empty_reads >= 2) co_return;
      co_await yield_now();
      continue;
    }
    empty_reads = 0;
    chunk.end = taken->end;
    if (!co_await sender.send(std::move(chunk))) co_return;  // the worker is gone
    chunk = fresh(kFinalDrainChunk);
  }
}

}  // namespace orv::bus::detail
