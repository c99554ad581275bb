// A node's outbound packet scheduler. Senders put ready, sealed, addressed
// packets in; one task (router_loop) takes them out fairly: items that belong
// to no stream first, then stream items in a weighted round robin (a stream
// may take quantum × weight items per round).
//
// Producers are any tasks, concurrently; there is one consumer. Queues are
// bounded lock-free queues; the stream queue map is sharded; the round-robin
// list is an immutable snapshot behind an atomic pointer; counters, served
// counts and weights are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/atomic_shared_ptr.h"
#include "common/error.h"
#include "wire/bounded_queue.h"
#include "wire/peer_endpoint.h"
#include "wire/shared_bytes.h"
#include "wire/sharded_map.h"

namespace orv::wire {

struct OutboundItem {
  PeerEndpoint destination;
  SharedBytes bytes;
  std::optional<uint64_t> stream_id;
};

struct StreamQueue {
  explicit StreamQueue(size_t capacity, uint64_t weight) : items(capacity), weight(weight) {}
  BoundedQueue<OutboundItem> items;
  std::atomic<uint64_t> weight;
  std::atomic<uint64_t> served{0};
};

class Router {
 public:
  static constexpr uint64_t kSweepEvery = 1024;

  // A queue capacity of 0 is refused: a queue needs at least one slot.
  static Result<std::shared_ptr<Router>, std::string> make(uint64_t quantum, uint64_t queue_capacity);

  // False when the item's queue is full (the item is dropped and counted).
  bool enqueue(OutboundItem item);
  std::optional<OutboundItem> dequeue();

  // Creates the stream's queue with weight max(weight, 1), or re-weights an
  // existing one. A holder of the returned queue keeps it from the sweep.
  std::shared_ptr<StreamQueue> open_stream(uint64_t stream_id, uint8_t weight);

  // Called on every accepted item (the router task's wake-up).
  void set_wake(std::function<void()> wake);
  // Wakes the router task without an item: the way to make it look at its
  // running flag at once.
  void wake();

  uint64_t enqueued() const { return enqueued_.load(); }
  uint64_t dropped() const { return dropped_.load(); }
  uint64_t dequeued() const { return dequeued_.load(); }
  uint64_t pending() const { return pending_.load(); }
  uint64_t quantum() const { return quantum_; }
  std::vector<uint64_t> round_robin() const {
    std::vector<uint64_t> ids;
    const auto rr = rr_.load();  // held: a loop over the load alone would drop it at once
    for (const auto& e : *rr) ids.push_back(e.id);
    return ids;
  }
  bool has_stream_queue(uint64_t id) const { return streams_.contains(id); }

 private:
  Router(uint64_t quantum, uint64_t capacity);
  void rebuild_round_robin();
  void sweep();
  std::optional<OutboundItem> take_from(StreamQueue& q);

  BoundedQueue<OutboundItem> main_;
  ShardedMap<uint64_t, std::shared_ptr<StreamQueue>> streams_;
  // The round-robin list holds the queues themselves, so the consumer walks
  // it without map lookups; the sweep (run by the consumer, the list's only
  // reader) counts the current list's reference as the map's own.
  struct RrEntry {
    uint64_t id;
    std::shared_ptr<StreamQueue> queue;
  };
  AtomicSharedPtr<const std::vector<RrEntry>> rr_;
  std::atomic<uint64_t> list_generation_{0};
  const uint64_t quantum_;
  const uint64_t capacity_;
  std::atomic<uint64_t> enqueued_{0};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> dequeued_{0};
  std::atomic<uint64_t> dequeue_calls_{0};
  std::atomic<uint64_t> pending_{0};
  AtomicSharedPtr<const std::function<void()>> wake_;
};

}  // namespace orv::wire
