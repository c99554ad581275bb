// The node's service registrations: local handlers that take the stream
// data of a channel before any inbox or shard queue sees it. Mesh RPC
// servers register their request channel here and callers their reply
// channel.
//
// Keyed by the 16-bit channel key a packet's header carries (the low 16 bits
// of the channel's 64-bit hash). A key's list holds registrations in the
// order they were made; each is named by its registration id (the full
// channel hash, which an RPC frame repeats at bytes 24..31) and an owner
// token. Owner tokens come from one node-wide counter, so a stale token
// never removes a later registration of the same channel.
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

// Events of one packet handed to one registration, in packet order.
struct ChannelDelivery {
  uint64_t peer_node_id = 0;  // the sender as this node resolved it
  uint64_t session_id = 0;
  std::span<const wire::SharedBytes> events;
  bool local = false;  // sent by this node to itself; never set for a session's packet
  uint64_t registration_id = 0;
  uint64_t origin_hash = 0;  // header bytes 48..55 of the packet
};

// Called on a receive task, under the stream's ordering lock: must not wait.
using ChannelHandler = std::function<void(const ChannelDelivery&)>;

class ServiceRegistrationTable {
 public:
  struct Registration {
    uint64_t registration_id = 0;
    uint64_t owner = 0;
    std::shared_ptr<const ChannelHandler> handler;
  };
  // A key's registrations as one dispatch saw them; the table may change
  // meanwhile without touching it.
  using List = std::shared_ptr<const std::vector<Registration>>;

  struct Added {
    bool added = false;
    uint64_t owner = 0;
  };
  // Registers `handler` under the channel key of `registration_id` (its low
  // 16 bits). Refuses a second registration with the same id.
  Added add(uint64_t registration_id, std::shared_ptr<const ChannelHandler> handler);
  // Removes the registration with both values and returns its handler, or
  // nothing when none has both. The key goes once its list is empty.
  std::shared_ptr<const ChannelHandler> remove(uint64_t registration_id, uint64_t owner);
  // The two steps of `remove`, each under the table's lock on its own:
  // taking the registration out leaves its key in place, even with an
  // empty list, until the key is dropped if still empty.
  std::shared_ptr<const ChannelHandler> take(uint64_t registration_id, uint64_t owner);
  void drop_key_if_empty(uint16_t key);
  // Puts `handler` in the place of the registration with both values, in
  // one step: no packet finds the channel without a handler in between. Not
  // added when no such registration is there.
  Added replace(uint64_t registration_id, uint64_t owner, std::shared_ptr<const ChannelHandler> handler);
  bool contains(uint64_t registration_id) const;
  // The registrations of `key`: nothing when the key has no entry, an empty
  // list when its entry has none.
  List lookup(uint16_t key) const;
  size_t key_count() const;
  bool empty() const { return keys_count_.load(std::memory_order_acquire) == 0; }

  // Hands `events` to `list`. An event of at least 24 bytes whose first byte
  // is 0x10..0x16 is an RPC frame and addressed: it goes to the one
  // registration whose id its bytes 24..31 (little-endian) name, and is
  // dropped when it is shorter than 32 bytes or when none or more than one
  // registration has that id. Every other event goes to each registration
  // in list order. `base` supplies everything but the events and the id.
  static void deliver(const std::vector<Registration>& list, std::span<const wire::SharedBytes> events,
                      const ChannelDelivery& base);
  // True for an RPC frame addressed to exactly one registration of `list`.
  static bool addressed_to_one(const std::vector<Registration>& list, const wire::SharedBytes& event);

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<uint16_t, List> keys_;
  std::atomic<uint64_t> next_owner_{0};
  std::atomic<size_t> keys_count_{0};
};

}  // namespace orv::mesh
