#include "p2p/receive_queues.h"

#include <charconv>
#include <vector>

namespace orv::p2p {
namespace {

// Writes the ids of events in queue order. Events of one packet share the
// id's first number: it is written once per packet, each id adding only its
// index.
class IdWriter {
 public:
  void write(uint64_t packet, uint64_t index, std::string& out) {
    if (prefix_ == 0 || packet != packet_) {
      char* colon = std::to_chars(text_, text_ + 20, packet).ptr;
      *colon = ':';
      prefix_ = size_t(colon + 1 - text_);
      packet_ = packet;
    }
    char* end = std::to_chars(text_ + prefix_, text_ + sizeof text_, index).ptr;
    out.assign(text_, size_t(end - text_));
  }

 private:
  char text_[2 * 20 + 1];
  size_t prefix_ = 0;
  uint64_t packet_ = 0;
};

}  // namespace

ReceiveQueues::Queue* ReceiveQueues::find(uint16_t shard) const {
  std::shared_lock lock(mu_);
  auto it = queues_.find(shard);
  return it == queues_.end() ? nullptr : it->second.get();
}

ReceiveQueues::Queue& ReceiveQueues::find_or_create(uint16_t shard) {
  if (Queue* q = find(shard)) return *q;
  std::unique_lock lock(mu_);
  auto& slot = queues_[shard];
  if (!slot) slot = std::make_unique<Queue>();
  return *slot;
}

uint64_t ReceiveQueues::push(uint16_t shard, uint64_t packet_sequence, std::span<bus::SharedBytes> events) {
  Queue* q = &find_or_create(shard);
  std::lock_guard lock(q->mu);
  const uint64_t room = capacity_ > q->events.size() ? capacity_ - q->events.size() : 0;
  const uint64_t take = std::min<uint64_t>(room, events.size());
  if (take > 0) {
    const uint64_t packet = q->next_packet++;
    for (uint64_t i = 0; i < take; ++i) q->events.push_back(Entry{std::move(events[i]), packet, i, packet_sequence});
  }
  const uint64_t lost = events.size() - take;
  if (lost > 0) dropped_.fetch_add(lost, std::memory_order_relaxed);
  return lost;
}

bus::ShardPollResult ReceiveQueues::poll(uint16_t shard, const std::optional<std::string>& from_id, size_t limit) {
  bus::ShardPollResult out;
  Queue* q = find(shard);
  if (q == nullptr) return out;
  // The receive task pushes under the same lock: only the queue work happens
  // under it. Consumed payloads are released and the listed ids written
  // once the lock is free.
  std::vector<bus::SharedBytes> consumed;
  std::vector<EventIdPair> listed;
  {
    std::lock_guard lock(q->mu);
    auto& events = q->events;
    size_t n = std::min(limit, events.size());  // events[0, n) are listed
    if (from_id) {
      if (auto from = parse_event_id(*from_id)) {
        // Ids increase along the queue, so what was consumed is a prefix.
        size_t k = 0;
        while (k < events.size() && events[k].position() <= *from) ++k;
        consumed.reserve(k);
        for (size_t i = 0; i < k; ++i) consumed.push_back(std::move(events[i].payload));
        events.erase(events.begin(), events.begin() + ptrdiff_t(k));
        n = std::min(limit, events.size());
      } else {
        // A position of another form compares bytewise, which does not follow
        // queue order: look at each event on the way. Every event looked at
        // is either discarded or listed, so the listed ones stay a prefix.
        n = 0;
        while (n < events.size() && n < limit) {
          if (event_id_after(format_event_id(events[n].packet, events[n].index), *from_id))
            ++n;
          else
            events.erase(events.begin() + ptrdiff_t(n));
        }
      }
    }
    out.events.reserve(n);
    listed.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      const Entry& e = events[i];
      // Made whole: an event made empty and then filled in is written twice.
      out.events.push_back(bus::StoredEvent{std::string(), std::nullopt, e.payload, e.insertion_ts, shard});
      listed.push_back(e.position());
    }
    out.has_more = events.size() > n;
  }
  consumed.clear();
  IdWriter ids;
  for (size_t i = 0; i < listed.size(); ++i) ids.write(listed[i].first, listed[i].second, out.events[i].id);
  if (!out.events.empty()) out.next_id = out.events.back().id;
  return out;
}

size_t ReceiveQueues::size(uint16_t shard) const {
  Queue* q = find(shard);
  if (q == nullptr) return 0;
  std::lock_guard lock(q->mu);
  return q->events.size();
}

}  // namespace orv::p2p
