#include "bus/drain_task.h"

#include <optional>

namespace orv::bus::detail {
namespace {

using namespace std::chrono_literals;

// One read under the shard's lock; nullopt when the shard is missing.
std::optional<size_t> read_ring(const ShardManager& manager, uint16_t shard_id, Chunk& chunk, size_t max) {
  auto pos = manager.resolve(shard_id);
  if (!pos) return std::nullopt;
  Shard& shard = *manager.shards().shards[*pos];
  std::lock_guard<ShardLock> g(shard.lock);
  return shard.ring.take_batch(chunk, max);
}

Chunk fresh(size_t room) {
  Chunk c;
  c.reserve(room);
  return c;
}

}  // namespace

asio::awaitable<void> shard_drain_loop(uint16_t shard_id, std::shared_ptr<ShardManager> manager, ChunkSender sender,
                                       std::shared_ptr<std::atomic<bool>> shutdown_flag,
                                       std::shared_ptr<std::atomic<bool>> producers_out) {
  Chunk chunk = fresh(kDrainChunk);
  while (!shutdown_flag->load(std::memory_order_acquire)) {
    auto n = read_ring(*manager, shard_id, chunk, kDrainChunk);
    if (!n) co_return;
    if (*n > 0) {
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
    auto n = read_ring(*manager, shard_id, chunk, kFinalDrainChunk);
    if (!n || *n == 0) {
      if (++empty_reads >= 2) co_return;
      co_await yield_now();
      continue;
    }
    empty_reads = 0;
    if (!co_await sender.send(std::move(chunk))) co_return;  // the worker is gone
    chunk = fresh(kFinalDrainChunk);
  }
}

}  // namespace orv::bus::detail
