// Received events waiting for polls, one bounded first-in first-out queue per
// shard, created on the first delivery to that shard.
//
// A poll lists events without removing them: an event leaves its queue only
// when a later poll's position shows it consumed (its id is not after the
// position), so events that a poll's merge cut from its page are offered
// again. What does not fit into a full queue is dropped and counted.
//
// Queued events keep their position as numbers; the text id is made only for
// the events a poll lists.
//
// Thread-safe: the map under a reader-writer lock, each queue under its own
// mutex; the receive task pushes while any number of polls read.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "bus/adapter.h"
#include "p2p/event_id.h"

namespace orv::p2p {

class ReceiveQueues {
 public:
  explicit ReceiveQueues(uint64_t capacity_per_shard) : capacity_(capacity_per_shard) {}

  // Queues one packet's events on `shard` in order, each with `insertion_ts`
  // set to the packet's sequence. Returns how many did not fit.
  uint64_t push(uint16_t shard, uint64_t packet_sequence, std::span<bus::SharedBytes> events);

  // One received packet's share of a push_all: its shard, sequence and how
  // many of the events handed in are its own.
  struct PacketEvents {
    uint16_t shard = 0;
    uint64_t sequence = 0;
    size_t count = 0;
  };
  // push() of each packet in order, `events` holding their events one packet
  // after another; each run of packets for one shard takes that queue's lock
  // once. Returns how many events did not fit.
  uint64_t push_all(std::span<const PacketEvents> packets, std::span<bus::SharedBytes> events);

  // Discards the queue's events not after `from_id`, then lists up to
  // `limit` of the rest, oldest first.
  bus::ShardPollResult poll(uint16_t shard, const std::optional<std::string>& from_id, size_t limit);

  size_t size(uint16_t shard) const;
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  // One delivered packet's events, in order; the index in `events` is the
  // id's second number. Consumed events before `first` are gone; an event
  // discarded further in (a position of another form) leaves an empty slot,
  // so the indices of the rest stay.
  struct Packet {
    uint64_t number = 0;  // the id's first number
    uint64_t insertion_ts = 0;
    size_t first = 0;
    size_t live = 0;  // events still queued
    std::vector<bus::SharedBytes> events;
  };
  struct Queue {
    std::mutex mu;
    // Whole packets leave the front at once when a position shows them
    // consumed: what a poll does under the lock does not grow with their
    // events.
    std::deque<Packet> packets;
    uint64_t size = 0;  // events queued
    // `size`, written under the lock and read without it: a poll of an empty
    // queue (a consumer that has caught up) does not take the lock the
    // receive task pushes under.
    std::atomic<uint64_t> visible_size{0};
    uint64_t next_packet = 0;
  };
  Queue* find(uint16_t shard) const;
  Queue& find_or_create(uint16_t shard);
  // Under q.mu: queues what fits of one packet's events.
  uint64_t push_locked(Queue& q, uint64_t packet_sequence, std::span<bus::SharedBytes> events);

  const uint64_t capacity_;
  std::atomic<uint64_t> dropped_{0};
  mutable std::shared_mutex mu_;
  std::unordered_map<uint16_t, std::unique_ptr<Queue>> queues_;
};

}  // namespace orv::p2p
