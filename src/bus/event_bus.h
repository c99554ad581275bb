// The sharded event bus. Producers ingest events; the bus stamps them, maps
// them to shards, buffers them in per-shard rings under the backpressure
// mode, and per shard a drain task and a batch worker move them into the
// storage adapter. Consumers poll events back across shards with a cursor.
//
// A bus runs its 2 x num_shards tasks on the runtime that created it
// (create must run on an orv::Runtime). Ingest
// is synchronous and safe from any thread; flush, shutdown and poll are
// awaitable and may run on any runtime. The bus is shared by reference
// counting; releasing the last reference without shutdown stops its tasks
// after a final drain and counts events still in the rings as dropped.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "bus/adapter.h"
#include "bus/async_glue.h"
#include "bus/chunk_channel.h"
#include "bus/config.h"
#include "bus/event.h"
#include "bus/poll.h"
#include "bus/shard.h"
#include "bus/stats_block.h"
#include "common/async.h"
#include "common/atomic_shared_ptr.h"

namespace orv::json {
class Value;
}

namespace orv::bus {

// What a poll reads: the active shard ids and the adapter.
struct BusSnapshot {
  std::vector<uint16_t> active_shard_ids;
  std::shared_ptr<Adapter> adapter;
};

// The start of the text when the adapter's init runs out of time; what the
// adapter was waiting for follows it after ": " when it says.
inline constexpr const char* kInitTimedOut = "adapter init timed out";
inline constexpr const char* kShutdownViaRefTimedOut =
    "shutdown_via_ref: another caller is mid-shutdown; deadline elapsed before shutdown_completed flipped. The bus "
    "IS shutting down; poll is_shutdown_completed() if you need a hard barrier.";

std::string flush_stalled_text(uint64_t in_flight);
std::string flush_undelivered_text(uint64_t undelivered, const std::string& last_error, uint64_t in_flight);

class EventBus {
 public:
  // Builds the adapter named by the configuration, then as create_with_adapter.
  static asio::awaitable<AdapterResult<std::shared_ptr<EventBus>>> create(EventBusConfig config);
  // Validates the configuration, starts `adapter` under adapter_timeout,
  // settles the producer nonce and starts the shard tasks on the caller's
  // executor. A failure leaves nothing running and never calls the
  // adapter's shutdown.
  static asio::awaitable<AdapterResult<std::shared_ptr<EventBus>>> create_with_adapter(
      EventBusConfig config, std::shared_ptr<Adapter> adapter);

  ~EventBus();
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  Result<IngestResult, IngestError> ingest_raw(RawEvent event);
  // Returns how many events were stored.
  uint64_t ingest_raw_batch(std::vector<RawEvent> events);
  // A parsed JSON value, stored as its compact JSON text.
  Result<IngestResult, IngestError> ingest_event_for_ffi(const json::Value& value);
  // The elements of a parsed JSON array, each stored as its compact text.
  uint64_t ingest_values_for_ffi(std::span<const json::Value> values);

  // Waits until every event stored before the call has been delivered or
  // counted dropped (partial batches go at once), then flushes the adapter
  // under adapter_timeout. Fails, naming how many events are still in
  // flight, when any delivery failed meanwhile (fatal, flush_undelivered_text)
  // or when nothing moved for as long as one batch may take (transient,
  // flush_stalled_text).
  asio::awaitable<AdapterResult<void>> flush();
  // Refuses new ingests, lets running ones finish (at most 5 s), drains every
  // ring into the adapter, then flushes and shuts the adapter down. A second
  // caller waits (at most 10 s) for the first to complete.
  asio::awaitable<AdapterResult<void>> shutdown();

  asio::awaitable<Result<PollResponse, BusError>> poll(PollRequest request);
  // The same poll done on the calling thread, for callers outside the
  // runtime; only for a bus whose polls_inline() holds (others fail).
  Result<PollResponse, BusError> poll_inline(PollRequest request);
  bool polls_inline() const noexcept { return adapter_->polls_inline(); }

  Stats stats() const noexcept { return stats_->snapshot(); }
  std::shared_ptr<const StatsBlock> stats_block() const noexcept { return stats_; }
  uint64_t producer_nonce() const noexcept { return producer_nonce_; }
  // The sequence every shard's first batch starts at (producer_nonce.h).
  uint64_t sequence_base() const noexcept { return sequence_base_; }
  bool is_shutdown_completed() const noexcept { return shutdown_completed_.load(std::memory_order_acquire); }
  bool is_shutting_down() const noexcept { return shutdown_flag_->load(std::memory_order_acquire); }
  const EventBusConfig& config() const noexcept { return config_; }
  const std::shared_ptr<Adapter>& adapter() const noexcept { return adapter_; }
  const ShardManager& shard_manager() const noexcept { return *manager_; }
  std::shared_ptr<const BusSnapshot> snapshot() const { return snapshot_.load(); }

 private:
  struct alignas(128) InFlight {
    std::atomic<uint64_t> count{0};
  };
  struct Workers {
    JoinHandle batch_worker;
    JoinHandle drain_task;
    std::shared_ptr<std::atomic<uint64_t>> sequence;
  };
  struct Stranded {
    uint64_t count;
    uint64_t ingested_then;
  };

  EventBus() = default;
  std::atomic<uint64_t>& enter_ingest() noexcept;
  static void leave_ingest(std::atomic<uint64_t>& slot) noexcept;
  uint64_t in_flight_total() const noexcept;

  // Batch ingests running, one counter per producer lane: a batch counts
  // itself for its whole run, so shutdown lets it finish. A single ingest
  // needs no counter (shutdown closes the rings instead).
  std::array<InFlight, kLanes> in_flight_;
  std::shared_ptr<Adapter> adapter_;
  AtomicSharedPtr<const BusSnapshot> snapshot_;
  std::shared_ptr<ShardManager> manager_;
  std::shared_ptr<std::atomic<bool>> shutdown_flag_;
  std::shared_ptr<std::atomic<bool>> producers_out_;
  std::shared_ptr<StatsBlock> stats_;
  uint64_t producer_nonce_ = 1;
  uint64_t sequence_base_ = 0;
  std::mutex workers_mu_;
  std::unordered_map<uint16_t, Workers> workers_;
  std::shared_mutex senders_mu_;
  std::unordered_map<uint16_t, detail::ChunkSender> senders_;
  EventBusConfig config_;
  std::atomic<bool> shutdown_completed_{false};
};

}  // namespace orv::bus
