// The node's fair send scheduler: one bounded queue of sealed packets per
// stream id, drained in weighted turns (deficit round robin: each turn a
// stream may send its weight times one full packet's worth of bytes), so a
// busy stream cannot starve the others. Streams opened with `fair_queued`
// hand their packets here instead of to the transport and wake the node's
// stream send loop, which drains it.
//
// Thread-safe; enqueue never waits.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "wire/peer_endpoint.h"
#include "wire/shared_bytes.h"

namespace orv::mesh {

struct FairRecord {
  uint64_t enqueued_ns = 0;
  wire::SharedBytes packet;
  wire::PeerEndpoint to;
  uint64_t stream_id = 0;
};

class FairSendScheduler {
 public:
  static constexpr size_t kDefaultCapacity = 1024;
  // Bytes a weight of 1 may send per turn: one full packet with its route
  // header or relay frame.
  static constexpr int64_t kQuantumBytes = 9000;

  explicit FairSendScheduler(size_t per_stream_capacity = kDefaultCapacity);

  // Creates the stream's queue, or sets the weight of the one it has
  // (max(weight, 1)).
  void open_queue(uint64_t stream_id, uint8_t weight);
  bool has_queue(uint64_t stream_id) const;
  uint8_t weight_of(uint64_t stream_id) const;
  // Appends without waiting; false when the stream has no queue or its
  // queue is full.
  bool enqueue(FairRecord record);
  // Up to `max` records, taken in weighted turns.
  std::vector<FairRecord> take(size_t max);
  size_t queued() const;
  size_t capacity() const { return capacity_; }

 private:
  struct Queue {
    std::deque<FairRecord> items;
    uint8_t weight = 1;
    int64_t deficit = 0;
    bool active = false;  // in the turn order
  };
  const size_t capacity_;
  mutable std::mutex mu_;
  std::map<uint64_t, Queue> queues_;
  std::deque<uint64_t> turns_;  // streams with packets, in turn order
  size_t queued_ = 0;
};

}  // namespace orv::mesh
