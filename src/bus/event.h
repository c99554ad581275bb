// The records an event travels in: the raw event a producer hands in, the
// queued event a ring and a batch hold, the stored event a poll returns, and
// the producer-side results and counters.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bus/shared_bytes.h"

namespace orv::bus {

// Event bytes. The bus never parses them; it routes by their XXH3-64
// (seed 0).
struct RawEvent {
  SharedBytes bytes;

  // The XXH3-64 of the bytes, worked out on each call: routing asks once per
  // event and only where more than one shard could come out, so a bus of one
  // shard never pays for it. Holding no cached copy keeps the value right
  // whatever `bytes` is later set to and leaves the event safe to read from
  // several threads.
  uint64_t hash() const noexcept;

  static RawEvent from_bytes(std::span<const uint8_t> data);
  static RawEvent from_bytes(std::string_view data);
  static RawEvent from_shared(SharedBytes bytes);
};

// An event as a ring holds it and as it travels in a batch.
struct QueuedEvent {
  SharedBytes payload;
  uint64_t insertion_ts = 0;
  uint16_t shard_id = 0;
};

// Drops the events of a list in order. Each release writes the count of a
// buffer another thread filled, which costs a cache miss; the counts a few
// events ahead are fetched meanwhile, so the misses overlap.
inline void release_events(std::vector<QueuedEvent>& events) noexcept {
  constexpr size_t kAhead = 8;
  const size_t n = events.size();
  for (size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) events[i + kAhead].payload.prefetch_count();
    events[i].payload.reset();
  }
  events.clear();
}

// An event read back from an adapter.
struct StoredEvent {
  std::string id;  // position inside its shard; also a resume position
  std::optional<std::string> dedup_id;
  SharedBytes payload;
  uint64_t insertion_ts = 0;
  uint16_t shard_id = 0;
};

struct IngestResult {
  uint16_t shard_id = 0;
  uint64_t timestamp = 0;
  bool operator==(const IngestResult&) const = default;
};

struct IngestError {
  enum class Kind : uint8_t { Backpressure, Sampled, Unroutable, ShuttingDown, Serialization };
  Kind kind = Kind::Backpressure;
  std::string detail;  // the JSON writer's text for Serialization

  static IngestError of(Kind k) { return {k, {}}; }
  std::string to_string() const;
  bool operator==(const IngestError&) const = default;
};

struct Stats {
  uint64_t events_ingested = 0;
  uint64_t events_dropped = 0;
  uint64_t batches_dispatched = 0;
  bool operator==(const Stats&) const = default;
};

}  // namespace orv::bus
