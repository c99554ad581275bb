/*
 * Queues packets per stream and hands them out by byte share. A stream enters turns_ with its
 * first queued packet; take serves the front stream, then moves it to the back or, once empty,
 * out. One mutex covers queues, turn order and total.
 */
#include "mesh/stream/fair_scheduler.h"

#include <algorithm>

namespace orv::mesh {

FairSendScheduler::FairSendScheduler(size_t per_stream_capacity) : capacity_(std::max<size_t>(per_stream_capacity, 1)) {}

void FairSendScheduler::open_queue(uint64_t stream_id, uint8_t weight) {
  std::lock_guard lock(mu_);
  // A weight of 0 would never add deficit, and take would loop forever on that stream.
  queues_[stream_id].weight = std::max<uint8_t>(weight, 1);
}

bool FairSendScheduler::has_queue(uint64_t stream_id) const {
  std::lock_guard lock(mu_);
  return queues_.contains(stream_id);
}

uint8_t FairSendScheduler::weight_of(uint64_t stream_id) const {
  std::lock_guard lock(mu_);
  auto it = queues_.find(stream_id);
  return it == queues_.end() ? 0 : it->second.weight;
}

bool FairSendScheduler::enqueue(FairRecord record) {
  std::lock_guard lock(mu_);
  auto it = queues_.find(record.stream_id);
  if (it == queues_.end() || it->second.items.size() >= capacity_) return false;
  Queue& q = it->second;
  q.items.push_back(std::move(record));
  ++queued_;
  // A second entry in turns_ would give the stream two turns per round.
  if (!q.active) {
    q.active = true;
    q.deficit = 0;
    turns_.push_back(it->first);
  }
  return true;
}

std::vector<FairRecord> FairSendScheduler::take(size_t max) {
  std::vector<FairRecord> out;
  std::lock_guard lock(mu_);
  while (out.size() < max && !turns_.empty()) {
    const uint64_t id = turns_.front();
    Queue& q = queues_[id];
    // Unspent deficit carries over: at weight 1 a 9100-byte packet waits at 9000, then goes at
    // 18000.
    q.deficit += kQuantumBytes * q.weight;
    while (out.size() < max && !q.items.empty() && int64_t(q.items.front().packet.size()) <= q.deficit) {
      q.deficit -= int64_t(q.items.front().packet.size());
      out.push_back(std::move(q.items.front()));
      q.items.pop_front();
      --queued_;
    }
    turns_.pop_front();
    if (q.items.empty()) {
      q.active = false;
      q.deficit = 0;
    } else {
      turns_.push_back(id);
    }
  }
  return out;
}

size_t FairSendScheduler::queued() const {
  std::lock_guard lock(mu_);
  return queued_;
}

}  // namespace orv::mesh
