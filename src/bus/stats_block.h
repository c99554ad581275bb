// The bus-wide counters. What producers move is kept per shard and per lane
// (ShardCounters) and summed here when read, so ingest writes no bus-wide
// word; the rest sits one to a cache line. Shared with whoever holds the
// bus's statistics, so the final counts survive the bus.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bus/event.h"
#include "bus/ring_buffer.h"

namespace orv::bus {

struct StatsBlock {
  // Events dropped that no shard counts: unroutable single events, ingests
  // shutdown gave up on, events left in the rings of a released bus and
  // events lost in delivery. Refusals and evictions are counted per shard
  // and added when the counters are read.
  alignas(128) std::atomic<uint64_t> events_dropped{0};
  alignas(128) std::atomic<uint64_t> batches_dispatched{0};
  alignas(128) std::atomic<uint64_t> events_dispatched{0};
  // Stored events that did not reach storage: their batch failed, or the
  // adapter left them out of a batch it took (also in events_dropped).
  alignas(128) std::atomic<uint64_t> events_undelivered{0};
  // Set when ingests were still running as shutdown gave up on them, or when
  // a bus was released with events left in its rings.
  alignas(128) std::atomic<bool> unfinished_ingest{false};

  // Every shard's counters, fixed when the bus is built.
  std::vector<std::shared_ptr<ShardCounters>> shards;
  // The adapter's count of events it found lost after taking them.
  std::shared_ptr<const std::atomic<uint64_t>> adapter_lost;

  Stats snapshot() const noexcept {
    const Stats per_shard = shard_totals();
    const uint64_t lost_later = adapter_lost ? adapter_lost->load(std::memory_order_relaxed) : 0;
    return Stats{per_shard.events_ingested,
                 events_dropped.load(std::memory_order_relaxed) + per_shard.events_dropped + lost_later,
                 batches_dispatched.load(std::memory_order_relaxed)};
  }
  // The shards' own counters summed.
  Stats shard_totals() const noexcept {
    Stats s;
    for (const auto& c : shards) {
      s.events_ingested += c->events_ingested();
      s.events_dropped += c->events_dropped();
      s.batches_dispatched += c->batches_dispatched.load(std::memory_order_relaxed);
    }
    return s;
  }

  // Records why events were not delivered; flush names the latest.
  // The text goes first: whoever sees the count grow (acquire) finds it.
  void note_undelivered(uint64_t n, std::string why) {
    {
      std::lock_guard<std::mutex> g(failure_mu_);
      last_failure_ = std::move(why);
    }
    events_dropped.fetch_add(n, std::memory_order_relaxed);
    events_undelivered.fetch_add(n, std::memory_order_release);
  }
  std::string last_failure() const {
    std::lock_guard<std::mutex> g(failure_mu_);
    return last_failure_;
  }

 private:
  mutable std::mutex failure_mu_;
  std::string last_failure_;
};

}  // namespace orv::bus
