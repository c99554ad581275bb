// The node's table of local channel handlers: events arriving on a channel's
// stream go to the handler installed for that channel instead of an inbox or
// the shard queues. Keyed by the low 16 bits of the channel hash; a key's
// list holds channels whose hashes share those bits, never one hash twice.
// Handler ids come from one node-wide counter, so a stale id never removes a
// later handler of the same channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "wire/shared_bytes.h"

namespace orv::mesh {

// One packet's events of a channel, with the session that delivered them.
struct ChannelDelivery {
  uint64_t peer_node_id = 0;
  uint64_t session_id = 0;
  std::span<const wire::SharedBytes> events;
  bool local = false;  // sent by this node to itself; never set for a session's packet
};

// Called on a receive task, under the stream's ordering lock: must not wait.
using ChannelHandler = std::function<void(const ChannelDelivery&)>;

class ChannelHandlerTable {
 public:
  struct Added {
    bool added = false;
    uint64_t handler_id = 0;
  };
  // Refuses a second handler for the same 64-bit channel hash.
  Added add(uint64_t channel_hash, std::shared_ptr<const ChannelHandler> handler);
  // The removed handler, or nothing when no entry has both values.
  std::shared_ptr<const ChannelHandler> remove(uint64_t channel_hash, uint64_t handler_id);
  // Puts `handler` in the place of the entry with both values, in one step:
  // no delivery finds the channel without a handler in between. Not added
  // when no such entry is there.
  Added replace(uint64_t channel_hash, uint64_t handler_id, std::shared_ptr<const ChannelHandler> handler);
  bool contains(uint64_t channel_hash) const;
  // Hands the events of `stream_id` (a channel's publish stream) to its
  // handler; false when no channel handler owns that stream.
  bool deliver(uint64_t stream_id, const ChannelDelivery& delivery) const;
  size_t key_count() const;
  bool empty() const { return count_.load(std::memory_order_acquire) == 0; }

 private:
  struct Entry {
    uint64_t channel_hash = 0;
    uint64_t handler_id = 0;
    std::shared_ptr<const ChannelHandler> handler;
  };
  mutable std::shared_mutex mu_;
  std::unordered_map<uint16_t, std::vector<Entry>> keys_;
  std::atomic<uint64_t> next_id_{0};
  std::atomic<size_t> count_{0};
};

}  // namespace orv::mesh
