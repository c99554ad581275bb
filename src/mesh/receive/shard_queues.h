// Received stream events waiting for the host, one first-in first-out queue
// per inbound shard. Taking is destructive: an event goes to exactly one
// poll. Each queue is bounded in events and in payload bytes; an event that
// does not fit is dropped and counted.
//
// Ids are "{s}:{i}": the sequence number of the packet that carried the
// event (also its insertion timestamp) and the event's index in it.
//
// Thread-safe: one mutex per queue, held for one push or one take.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "wire/shared_bytes.h"

namespace orv::mesh {

struct ShardEvent {
  wire::SharedBytes payload;
  uint64_t insertion_ts = 0;
  uint16_t shard_id = 0;
  // The carrying packet's sequence number and the event's index in it: the
  // id. Kept as numbers, and spelled as text only for a reader that asks.
  uint64_t packet = 0;
  uint32_t index = 0;

  // "<packet>:<index>".
  std::string id() const { return std::to_string(packet) + ":" + std::to_string(index); }
};

struct ShardPage {
  std::vector<ShardEvent> events;
  std::optional<std::string> next_id;
  bool has_more = false;
};

class InboundShardQueues {
 public:
  InboundShardQueues(uint16_t shards, uint64_t max_events, uint64_t max_bytes);

  // Queues one packet's events in order, `sequence` being the packet's
  // sequence number; returns how many were dropped.
  uint64_t push(uint16_t shard, std::span<const wire::SharedBytes> events, uint64_t sequence);
  // The same, moving the events it queues out of `events` (those it drops
  // stay).
  uint64_t push_moving(uint16_t shard, std::span<wire::SharedBytes> events, uint64_t sequence);
  // Takes up to `limit` events from the front; a shard the node does not
  // have gives an empty page.
  ShardPage take(uint16_t shard, uint64_t limit);
  // Puts events a take() returned back at the front of their shard's queue,
  // in their order, for a taker that could not hand them on; the next take
  // returns them first, under their ids. They were within the bounds when
  // they were taken, so the bounds do not refuse them now.
  void give_back(std::vector<ShardEvent> events);

  uint16_t shards() const { return uint16_t(queues_.size()); }
  size_t queued(uint16_t shard) const;
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  struct Entry {
    wire::SharedBytes payload;
    uint64_t packet;
    uint32_t index;
    uint64_t insertion_ts;
  };
  template <class Events>
  uint64_t push_events(uint16_t shard, Events events, uint64_t sequence);
  struct Queue {
    mutable std::mutex mu;
    std::deque<Entry> events;
    uint64_t bytes = 0;
  };
  const uint64_t max_events_;
  const uint64_t max_bytes_;
  std::vector<std::unique_ptr<Queue>> queues_;
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace orv::mesh
