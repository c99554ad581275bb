// A shard's batch worker: turns drained chunks into batches (complete by size,
// with a fixed or adaptive threshold, or by age) and delivers them to the
// adapter under the adapter timeout with bounded retries.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "bus/adapter.h"
#include "bus/async_glue.h"
#include "bus/chunk_channel.h"
#include "bus/config.h"
#include "bus/shard.h"
#include "bus/stats_block.h"

namespace orv::bus::detail {

// Tracks the arrival rate and moves the size threshold towards the events
// that arrive in 5 ms, by quarter steps, within [min_size, max_size].
class AdaptiveBatchSizer {
 public:
  AdaptiveBatchSizer(uint64_t min_size, uint64_t max_size, Duration window, TimePoint start);
  void add_received(uint64_t n) noexcept;
  // Records a sample and returns the current threshold.
  uint64_t update(TimePoint now);
  uint64_t target() const noexcept { return target_; }

 private:
  uint64_t min_, max_;
  Duration window_;
  std::deque<std::pair<TimePoint, uint64_t>> samples_;
  uint64_t target_;
  TimePoint last_adjustment_;
  uint64_t received_ = 0;
};

class BatchAccumulator {
 public:
  // Counts on from `sequence`'s value (0 without one), and publishes each
  // new count there.
  BatchAccumulator(uint64_t producer_nonce, uint16_t shard_id, std::shared_ptr<std::atomic<uint64_t>> sequence);
  bool empty() const noexcept { return pending_.empty(); }
  size_t pending() const noexcept { return pending_.size(); }
  std::optional<TimePoint> batch_start() const noexcept { return start_; }
  uint64_t sequence() const noexcept { return sequence_; }
  // The lane positions after the last chunk appended.
  const LanePositions& end() const noexcept { return end_; }
  void append(Chunk&& chunk, TimePoint now);
  // The size a batch is delivered at: a batch's list is made about as large
  // as the last one (never more than this) at once instead of growing, and
  // moving every event, chunk by chunk.
  void expect(size_t events) noexcept { expected_ = events; }
  std::shared_ptr<const Batch> take();
  std::shared_ptr<const Batch> take_if_due(TimePoint now, Duration max_delay);

 private:
  std::vector<QueuedEvent> pending_;
  size_t expected_ = 0;
  size_t last_taken_ = 0;
  LanePositions end_{};
  std::optional<TimePoint> start_;
  uint64_t sequence_ = 0;
  uint64_t nonce_;
  uint16_t shard_id_;
  std::shared_ptr<std::atomic<uint64_t>> shared_sequence_;
};

// Delay before retry `attempt` of a shard, in milliseconds: about
// 100 * 2^min(attempt, 5) with a fixed per-(shard, attempt) jitter of +-25%.
uint64_t batch_backoff_ms(uint16_t shard_id, uint32_t attempt) noexcept;

using Sleeper = std::function<asio::awaitable<void>(Duration)>;

inline constexpr const char* kBatchTimedOut = "adapter on_batch timed out";
// Why events an adapter left out of a batch it took were not delivered.
inline constexpr const char* kOversized = "too large for the adapter";

// Offers the batch to on_batch at most max_batch_retries + 1 times: success
// when one call succeeded, else the last call's error (kBatchTimedOut, fatal,
// when it ran out of time).
asio::awaitable<AdapterResult<void>> flush_shard_batch(std::shared_ptr<const Batch> batch,
                                                       std::shared_ptr<Adapter> adapter, Duration adapter_timeout,
                                                       uint32_t max_batch_retries, uint16_t shard_id,
                                                       const Sleeper& sleeper = {});

// What the adapter learned, within adapter_timeout, of the attempts at a
// batch it could not deliver (Unknown when it said nothing in time).
asio::awaitable<LateReport> learn_late_outcome(std::shared_ptr<const Batch> batch, std::shared_ptr<Adapter> adapter,
                                               Duration adapter_timeout);

struct BatchWorkerInputs {
  BatchConfig batch;
  Duration adapter_timeout{};
  uint32_t max_batch_retries = 0;
  uint16_t shard_id = 0;
  std::shared_ptr<Adapter> adapter;
  std::shared_ptr<ShardManager> manager;
  std::shared_ptr<ShardCounters> counters;  // the shard's own
  std::shared_ptr<std::atomic<uint64_t>> sequence;
  std::shared_ptr<StatsBlock> stats;
  uint64_t producer_nonce = 1;
  ChunkReceiver receiver;
};

// The task body. Ends once the channel is closed and its last batch has been
// dealt with.
asio::awaitable<void> batch_flush_loop(BatchWorkerInputs in);

}  // namespace orv::bus::detail
