// The bus-wide counters, each on its own cache line since every producer and
// every batch worker touches them. Shared with whoever holds the bus's
// statistics, so the final counts survive the bus.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "bus/event.h"

namespace orv::bus {

struct StatsBlock {
  alignas(128) std::atomic<uint64_t> events_ingested{0};
  alignas(128) std::atomic<uint64_t> events_dropped{0};
  alignas(128) std::atomic<uint64_t> batches_dispatched{0};
  alignas(128) std::atomic<uint64_t> events_dispatched{0};
  // Stored events whose batch could not be delivered (also in
  // events_dropped, which further counts events refused at ingest).
  alignas(128) std::atomic<uint64_t> events_undelivered{0};
  // Set when ingests were still running as shutdown gave up on them, or when
  // a bus was released with events left in its rings.
  alignas(128) std::atomic<bool> unfinished_ingest{false};

  // The adapter's count of events it found lost after taking them.
  std::shared_ptr<const std::atomic<uint64_t>> adapter_lost;

  Stats snapshot() const noexcept {
    const uint64_t lost_later = adapter_lost ? adapter_lost->load(std::memory_order_relaxed) : 0;
    return Stats{events_ingested.load(std::memory_order_relaxed),
                 events_dropped.load(std::memory_order_relaxed) + lost_later,
                 batches_dispatched.load(std::memory_order_relaxed)};
  }
};

}  // namespace orv::bus
