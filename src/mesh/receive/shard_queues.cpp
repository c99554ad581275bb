/*
 * Keeps waiting events in one deque per shard, each with its own mutex and running byte total.
 * Both pushes share push_events, which checks the bounds for each event; take pops from the front,
 * and give_back returns events there without a bound check. The vector of queues is filled in the
 * constructor and not resized after, so it is read without a lock.
 */
#include "mesh/receive/shard_queues.h"

#include <algorithm>
#include <type_traits>

namespace orv::mesh {

InboundShardQueues::InboundShardQueues(uint16_t shards, uint64_t max_events, uint64_t max_bytes)
    : max_events_(max_events), max_bytes_(max_bytes) {
  queues_.reserve(shards);
  // A Queue holds a mutex and cannot be moved, hence the pointer.
  for (uint16_t i = 0; i < shards; ++i) queues_.push_back(std::make_unique<Queue>());
}

template <class Events>
uint64_t InboundShardQueues::push_events(uint16_t shard, Events events, uint64_t sequence) {
  if (shard >= queues_.size() || events.empty()) return 0;
  Queue& q = *queues_[shard];
  uint64_t lost = 0;
  {
    std::lock_guard lock(q.mu);
    uint32_t index = 0;
    for (auto& e : events) {
      // Counted for dropped events too, so an id keeps the event's place in its packet.
      const uint32_t i = index++;
      // give_back can lift q.bytes above max_bytes_; the min keeps the unsigned subtraction from
      // wrapping. With a bound of 1000 and 600 queued, 400 remain, so another 600 is dropped, yet
      // a later, smaller event may still fit.
      if (q.events.size() >= max_events_ || e.size() > max_bytes_ - std::min(q.bytes, max_bytes_)) {
        ++lost;
        continue;
      }
      // Read the size before the move below empties the event.
      q.bytes += e.size();
      if constexpr (std::is_const_v<typename Events::element_type>) {
        q.events.push_back(Entry{e, sequence, i, sequence});
      } else {
        q.events.push_back(Entry{std::move(e), sequence, i, sequence});
      }
    }
  }
  if (lost > 0) dropped_.fetch_add(lost, std::memory_order_relaxed);
  return lost;
}

uint64_t InboundShardQueues::push(uint16_t shard, std::span<const wire::SharedBytes> events, uint64_t sequence) {
  return push_events(shard, events, sequence);
}

uint64_t InboundShardQueues::push_moving(uint16_t shard, std::span<wire::SharedBytes> events, uint64_t sequence) {
  return push_events(shard, events, sequence);
}

ShardPage InboundShardQueues::take(uint16_t shard, uint64_t limit) {
  ShardPage page;
  if (shard >= queues_.size()) return page;
  Queue& q = *queues_[shard];
  std::lock_guard lock(q.mu);
  const size_t n = size_t(std::min<uint64_t>(limit, q.events.size()));
  // Capped so that a huge limit does not reserve huge memory.
  page.events.reserve(size_t(std::min<uint64_t>(limit, 1000)));
  for (size_t i = 0; i < n; ++i) {
    Entry& e = q.events.front();
    q.bytes -= e.payload.size();
    page.events.push_back(
        ShardEvent{std::move(e.payload), e.insertion_ts, shard, e.packet, e.index});
    q.events.pop_front();
  }
  if (!page.events.empty()) page.next_id = page.events.back().id();
  // With limit 0 this still tells whether events wait.
  page.has_more = !q.events.empty();
  return page;
}

void InboundShardQueues::give_back(std::vector<ShardEvent> events) {
  // Backwards, each to the front: every shard's events end up in their order.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->shard_id >= queues_.size()) continue;
    Queue& q = *queues_[it->shard_id];
    std::lock_guard lock(q.mu);
    q.bytes += it->payload.size();
    q.events.push_front(Entry{std::move(it->payload), it->packet, it->index, it->insertion_ts});
  }
}

size_t InboundShardQueues::queued(uint16_t shard) const {
  if (shard >= queues_.size()) return 0;
  std::lock_guard lock(queues_[shard]->mu);
  return queues_[shard]->events.size();
}

}  // namespace orv::mesh
