// A shard's fixed-capacity ring of pending events. One producer at a time and
// one consumer at a time; both sides serialise through the shard's lock, and
// the two positions (release stores, acquire loads) let anyone read the fill
// level without it. A ring of capacity N holds at most N - 1 events.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "bus/event.h"
#include "bus/timestamp.h"

namespace orv::bus {

// A shard's own statistics, shared between its ring, the shard set and the
// bus's statistics block (so they outlive the bus).
struct ShardCounters {
  std::atomic<uint64_t> events_ingested{0};
  // Refused pushes and evictions alike.
  std::atomic<uint64_t> events_dropped{0};
  std::atomic<uint64_t> batches_dispatched{0};
  // Accepted events a drop_oldest push pushed out: lost after the producer
  // was told they were stored, so they count in the bus's events_dropped.
  std::atomic<uint64_t> events_evicted{0};

  // Flush's view of the shard, in ring positions (events ever written). Kept
  // apart from the counters above, which every push writes.
  // Every event before `settled` was delivered, counted undelivered or
  // evicted; only the batch worker moves it, in ring order.
  alignas(128) std::atomic<uint64_t> settled{0};
  // The ring position a flush waits for: once the drain task has taken the
  // ring past it, it asks the batch worker to deliver what it holds at once.
  std::atomic<uint64_t> flush_wanted{0};
};

// Per-shard load figures kept for the scaling policy. Written by the ring;
// nothing acts on them.
struct ShardMetrics {
  ShardMetrics(uint64_t capacity, uint64_t created_ns, uint16_t shard_id)
      : capacity(capacity), created_ns(created_ns), shard_id(shard_id) {}
  const uint64_t capacity;
  std::atomic<uint64_t> fill{0};
  std::atomic<uint64_t> pushes{0};
  std::atomic<uint64_t> pushes_window{0};
  // Low 32 bits: saturating sum of sampled push latencies (ns); high 32 bits:
  // saturating sample count. One word so both move in one CAS.
  std::atomic<uint64_t> latency{0};
  const uint64_t created_ns;
  const uint16_t shard_id;
  std::atomic<bool> flag{false};
};

class RingBuffer {
 public:
  // Stops the process when capacity is not a power of two of at least 2.
  RingBuffer(uint64_t capacity, uint16_t shard_id, std::shared_ptr<ShardMetrics> metrics = nullptr);
  ~RingBuffer();
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;

  // False when `capacity` slots would take more than a terabyte: no machine
  // this runs on holds that, and asking the allocator for it only fails late.
  static bool slots_fit(uint64_t capacity) noexcept;

  // Stamps the event and stores it: the stamp, or nullopt when the ring is
  // full (the event is released and the shard's events_dropped grows). A
  // refused push still consumes a stamp.
  std::optional<uint64_t> try_push(SharedBytes event);
  // As try_push, but a refused event stays with the caller and nothing is
  // counted: eviction under DropOldest retries with the same reference.
  std::optional<uint64_t> try_push_keep(SharedBytes& event);
  std::optional<QueuedEvent> pop_oldest();
  // Moves up to `max` oldest events to the end of `out`, in order.
  size_t take_batch(std::vector<QueuedEvent>& out, size_t max);

  uint64_t len() const noexcept {
    return write_.load(std::memory_order_acquire) - read_.load(std::memory_order_acquire);
  }
  // Events ever written (stored) and ever removed (taken or evicted).
  uint64_t write_position() const noexcept { return write_.load(std::memory_order_acquire); }
  uint64_t read_position() const noexcept { return read_.load(std::memory_order_acquire); }
  uint64_t capacity() const noexcept { return capacity_; }
  uint16_t shard_id() const noexcept { return shard_id_; }
  const std::shared_ptr<ShardCounters>& counters() const noexcept { return counters_; }
  const std::shared_ptr<ShardMetrics>& metrics() const noexcept { return metrics_; }

 private:
  struct Slot {
    SharedBytes payload;
    uint64_t ts = 0;
    uint16_t shard_id = 0;
  };

  alignas(128) std::atomic<uint64_t> write_{0};
  alignas(128) std::atomic<uint64_t> read_{0};
  alignas(128) uint64_t capacity_;
  uint64_t mask_;
  std::unique_ptr<Slot[]> slots_;
  std::shared_ptr<ShardCounters> counters_;
  std::shared_ptr<ShardMetrics> metrics_;
  TimestampGenerator timestamps_;
  uint16_t shard_id_;
  uint8_t sample_counter_ = 0;
};

}  // namespace orv::bus
