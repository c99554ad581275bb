#include "p2p/receive_queues.h"

#include <charconv>
#include <cstring>
#include <vector>

namespace orv::p2p {
namespace {

// Writes the ids of one packet's events in order. Events of one packet share
// the id's first number: it is written once, each id adding only its index.
class IdWriter {
 public:
  explicit IdWriter(uint64_t packet) {
    char* colon = std::to_chars(text_, text_ + 20, packet).ptr;
    *colon = ':';
    prefix_ = size_t(colon + 1 - text_);
  }
  // Sets `out` (empty) to the id of the event at `index`, written straight
  // into its storage.
  void write(uint64_t index, std::string& out) {
    const size_t len = size_t(std::to_chars(text_ + prefix_, text_ + sizeof text_, index).ptr - text_);
    out.resize_and_overwrite(len, [this](char* to, size_t n) {
      std::memcpy(to, text_, n);
      return n;
    });
  }

 private:
  char text_[2 * 20 + 1];
  size_t prefix_ = 0;
};

// Events a poll lists from one packet: consecutive indices, taken as one run.
struct ListedRun {
  uint64_t packet = 0;
  uint64_t insertion_ts = 0;
  size_t first_index = 0;
  size_t count = 0;
};

// Drops consumed payloads. Those of one slab share a count, taken down once
// for all of them.
void release_all(std::vector<bus::SharedBytes>& payloads) noexcept {
  bus::SharedBytes::release_all(payloads);
  payloads.clear();
}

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

uint64_t ReceiveQueues::push_locked(Queue& q, uint64_t packet_sequence, std::span<bus::SharedBytes> events) {
  const uint64_t room = capacity_ > q.size ? capacity_ - q.size : 0;
  const uint64_t take = std::min<uint64_t>(room, events.size());
  if (take > 0) {
    Packet& p = q.packets.emplace_back();
    p.number = q.next_packet++;
    p.insertion_ts = packet_sequence;
    p.live = take;
    p.events.reserve(take);
    // A slot without a buffer marks an event already gone, so an event
    // handed in without one (empty) is given an empty buffer of its own.
    for (uint64_t i = 0; i < take; ++i)
      p.events.push_back(events[i].data() != nullptr ? std::move(events[i]) : bus::SharedBytes::copy_of(std::string_view()));
    q.size += take;
  }
  return events.size() - take;
}

uint64_t ReceiveQueues::push(uint16_t shard, uint64_t packet_sequence, std::span<bus::SharedBytes> events) {
  const PacketEvents one{shard, packet_sequence, events.size()};
  return push_all(std::span(&one, 1), events);
}

uint64_t ReceiveQueues::push_all(std::span<const PacketEvents> packets, std::span<bus::SharedBytes> events) {
  uint64_t lost = 0;
  size_t at = 0;
  for (size_t i = 0; i < packets.size();) {
    const uint16_t shard = packets[i].shard;
    Queue& q = find_or_create(shard);
    std::lock_guard lock(q.mu);
    for (; i < packets.size() && packets[i].shard == shard; ++i) {
      lost += push_locked(q, packets[i].sequence, events.subspan(at, packets[i].count));
      at += packets[i].count;
    }
    q.visible_size.store(q.size, std::memory_order_release);
  }
  if (lost > 0) dropped_.fetch_add(lost, std::memory_order_relaxed);
  return lost;
}

bus::ShardPollResult ReceiveQueues::poll(uint16_t shard, const std::optional<std::string>& from_id, size_t limit) {
  bus::ShardPollResult out;
  Queue* q = find(shard);
  if (q == nullptr || q->visible_size.load(std::memory_order_acquire) == 0) return out;
  // The receive task pushes under the same lock: only the queue work happens
  // under it. Consumed payloads are released, and the listed events made,
  // ids and all, once the lock is free: under it only their references are
  // taken, with the packet runs they belong to. Each event is then written
  // once, in place, with no id text copied twice.
  std::vector<Packet> gone;
  std::vector<bus::SharedBytes> consumed;
  std::vector<bus::SharedBytes> taken;
  std::vector<ListedRun> runs;
  {
    std::lock_guard lock(q->mu);
    auto& packets = q->packets;
    std::optional<EventIdPair> from;
    if (from_id) from = parse_event_id(*from_id);
    if (from) {
      // Ids increase along the queue, so what was consumed is a prefix:
      // whole packets, then the front of the next one.
      while (!packets.empty() && EventIdPair{packets.front().number, packets.front().events.size() - 1} <= *from) {
        Packet& p = packets.front();
        q->size -= p.live;
        gone.push_back(std::move(p));
        packets.pop_front();
      }
      if (!packets.empty() && packets.front().number == from->first) {
        Packet& p = packets.front();
        for (; p.first < p.events.size() && p.first <= from->second; ++p.first) {
          if (p.events[p.first].data() == nullptr) continue;
          consumed.push_back(std::move(p.events[p.first]));
          --p.live;
          --q->size;
        }
      }
    }
    // A position of another form compares bytewise, which does not follow
    // queue order: each event is looked at on the way. Every event looked at
    // is either discarded or listed, so the listed ones stay a prefix.
    const bool bytewise = from_id && !from;
    taken.reserve(std::min<uint64_t>(limit, q->size));
    runs.reserve(std::min<uint64_t>(limit, packets.size()));
    for (auto it = packets.begin(); it != packets.end() && taken.size() < limit; ++it) {
      Packet& p = *it;
      for (size_t i = p.first; i < p.events.size() && taken.size() < limit;) {
        bus::SharedBytes& e = p.events[i];
        if (e.data() == nullptr) {
          ++i;
          continue;
        }
        if (bytewise && !event_id_after(format_event_id(p.number, i), *from_id)) {
          consumed.push_back(std::move(e));
          if (i == p.first) ++p.first;
          --p.live;
          --q->size;
          ++i;
          continue;
        }
        // The events to list from here: up to the limit, the next gap or,
        // compared bytewise, this one alone. Their copies are counted
        // together.
        size_t end = i + 1;
        if (!bytewise)
          while (end < p.events.size() && end - i < limit - taken.size() && p.events[end].data() != nullptr) ++end;
        if (!runs.empty() && runs.back().packet == p.number && runs.back().first_index + runs.back().count == i)
          runs.back().count += end - i;
        else
          runs.push_back(ListedRun{p.number, p.insertion_ts, i, end - i});
        bus::SharedBytes::copy_each(std::span<const bus::SharedBytes>(p.events).subspan(i, end - i),
                                    [&](bus::SharedBytes copy) { taken.push_back(std::move(copy)); });
        i = end;
      }
    }
    // Packets emptied by discards go too.
    while (!packets.empty() && packets.front().live == 0) {
      gone.push_back(std::move(packets.front()));
      packets.pop_front();
    }
    out.has_more = q->size > taken.size();
    q->visible_size.store(q->size, std::memory_order_relaxed);
  }
  // Allocated before the consumed packets are freed: allocated after them
  // (into the memory just given back), polls of 1 KiB events measured a fifth
  // slower.
  out.events.reserve(taken.size());
  release_all(consumed);
  for (Packet& p : gone) release_all(p.events);
  size_t next = 0;
  for (const ListedRun& run : runs) {
    IdWriter ids(run.packet);
    for (size_t k = 0; k < run.count; ++k) {
      bus::StoredEvent& e = out.events.emplace_back();
      ids.write(run.first_index + k, e.id);
      e.payload = std::move(taken[next++]);
      e.insertion_ts = run.insertion_ts;
      e.shard_id = shard;
    }
  }
  if (!out.events.empty()) out.next_id = out.events.back().id;
  return out;
}

size_t ReceiveQueues::size(uint16_t shard) const {
  Queue* q = find(shard);
  if (q == nullptr) return 0;
  std::lock_guard lock(q->mu);
  return q->size;
}

}  // namespace orv::p2p
