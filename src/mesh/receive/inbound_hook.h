// The node's inbound event hook: at most one host-installed hook that sees
// every stream event the node queues on its shards (not those taken by a
// service registration, an inbox, a transfer or the migration stream), with the
// packet's channel key, the sender's origin hash and a state object kept
// per sending peer. A peer is known by the origin its proven entity maps to;
// an unknown origin gets a fresh state for that packet only, so a stranger
// cannot grow the table.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "wire/shared_bytes.h"

namespace orv::mesh {

// What a hook keeps about one sending peer; the hook's own type.
class InboundPeerState {
 public:
  virtual ~InboundPeerState() = default;
};

class InboundEventHook {
 public:
  virtual ~InboundEventHook() = default;
  // A fresh state for a peer (never null).
  virtual std::shared_ptr<InboundPeerState> new_peer_state() = 0;
  // Called on the receive path, in stream order, before the event is queued:
  // must never block.
  virtual void on_event(uint16_t channel_key, uint64_t origin_hash, InboundPeerState& peer,
                        const wire::SharedBytes& event) = 0;
};

class InboundHookSlot {
 public:
  static constexpr size_t kDefaultPeerStates = 1024;
  explicit InboundHookSlot(size_t peer_states = kDefaultPeerStates);

  // Replaces the hook (nullptr empties the slot); the kept states go with
  // the old one.
  void install(std::shared_ptr<InboundEventHook> hook);
  // Empties the slot when it still holds `hook`.
  void remove(const InboundEventHook* hook);
  // Cheap when empty: no lock.
  std::shared_ptr<InboundEventHook> hook() const;

  // The state of the peer `origin_hash` names through `peer_of`, made on
  // first use and kept (most recently used first, at most the bound); a
  // fresh, unkept one when no peer is known.
  std::shared_ptr<InboundPeerState> state_for(InboundEventHook& hook, uint64_t origin_hash,
                                              const std::function<std::optional<uint64_t>(uint64_t)>& peer_of);
  size_t kept_states() const;

 private:
  const size_t bound_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<InboundEventHook> hook_;
  std::atomic<bool> filled_{false};
  mutable std::mutex states_mu_;
  using Entry = std::pair<uint64_t, std::shared_ptr<InboundPeerState>>;  // node id, state
  std::list<Entry> recent_;                                           // most recent first
  std::unordered_map<uint64_t, std::list<Entry>::iterator> by_node_;
  const InboundEventHook* states_owner_ = nullptr;  // the hook the kept states were made by
};

}  // namespace orv::mesh
