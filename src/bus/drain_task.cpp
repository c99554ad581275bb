#include "bus/drain_task.h"

#include <algorithm>
#include <optional>

namespace orv::bus::detail {
namespace {

using namespace std::chrono_literals;

// One read of the ring: how many events were moved into `chunk` (whose end
// positions follow); nullopt when the shard is missing.
std::optional<size_t> read_ring(const ShardManager& manager, uint16_t shard_id, Chunk& chunk, size_t max) {
  auto pos = manager.resolve(shard_id);
  if (!pos) return std::nullopt;
  return manager.shards().shards[*pos]->ring.take_batch(chunk.events, max, &chunk.end);
}

// Whether the chunk ending at `end` completes what a flush waits for. Marked
// once per flush: a later flush that wants no more than was marked is served
// by the same request.
class FlushMark {
 public:
  explicit FlushMark(std::shared_ptr<ShardCounters> counters) : counters_(std::move(counters)) {}
  bool due(const LanePositions& end) noexcept {
    bool wanted_more = false;
    for (size_t l = 0; l < kLanes; ++l) {
      const uint64_t wanted = counters_->flush_wanted[l].load(std::memory_order_acquire);
      if (end[l] < wanted) return false;
      if (wanted > marked_[l]) wanted_more = true;
    }
    if (!wanted_more) return false;
    marked_ = end;
    return true;
  }

 private:
  std::shared_ptr<ShardCounters> counters_;
  LanePositions marked_{};
};

std::shared_ptr<ShardCounters> counters_of(const ShardManager& manager, uint16_t shard_id) {
  auto pos = manager.resolve(shard_id);
  return pos ? manager.shards().counters[*pos] : std::make_shared<ShardCounters>();
}

// The pause after a read that found the ring empty.
constexpr Duration kIdlePause = 100us;

}  // namespace

asio::awaitable<void> shard_drain_loop(uint16_t shard_id, std::shared_ptr<ShardManager> manager, ChunkSender sender,
                                       std::shared_ptr<std::atomic<bool>> shutdown_flag,
                                       std::shared_ptr<std::atomic<bool>> producers_out) {
  FlushMark mark(counters_of(*manager, shard_id));
  // A chunk's list is sized by the read that fills it: most reads of a busy
  // shard take far fewer than a full chunk.
  Chunk chunk;
  while (!shutdown_flag->load(std::memory_order_acquire)) {
    auto taken = read_ring(*manager, shard_id, chunk, kDrainChunk);
    if (!taken) co_return;
    chunk.deliver_now = mark.due(chunk.end);
    if (*taken > 0 || chunk.deliver_now) {
      if (!co_await sender.send(std::move(chunk))) co_return;  // the worker is gone
      chunk = Chunk{};
    }
    // A read that found events reads again at once.
    if (*taken > 0) continue;
    co_await sleep_for(kIdlePause);
  }

  const TimePoint deadline = std::chrono::steady_clock::now() + 10s;
  while (!producers_out->load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline)
    co_await sleep_for(1ms);

  chunk = Chunk{};
  uint32_t empty_reads = 0;
  for (;;) {
    auto taken = read_ring(*manager, shard_id, chunk, kFinalDrainChunk);
    if (!taken || *taken == 0) {
      if (++empty_reads >= 2) co_return;
      co_await yield_now();
      continue;
    }
    empty_reads = 0;
    if (!co_await sender.send(std::move(chunk))) co_return;  // the worker is gone
    chunk = Chunk{};
  }
}

}  // namespace orv::bus::detail
