// What the receive path hands packets to: the inbound shard queues the host
// polls, the branches of subprotocols the node does not serve (under
// handlers_mu_), the inbound hook and the event observer (under its own
// lock, with a flag read on every stream packet so that a node without an
// observer takes no lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include "mesh/receive/inbound_hook.h"
#include "mesh/receive/shard_queues.h"
#include "mesh/receive/subprotocols.h"

namespace orv::mesh {
class EventObserver;
}  // namespace orv::mesh

namespace orv::mesh {

struct ReceiveState {
  std::unique_ptr<InboundShardQueues> shard_queues_;
  mutable std::shared_mutex handlers_mu_;
  std::unordered_map<uint16_t, std::shared_ptr<SubprotocolHandler>> handlers_;
  mutable std::shared_mutex event_observer_mu_;
  std::shared_ptr<EventObserver> event_observer_;
  // Whether the slot is filled, read on every stream packet so that a node
  // without an observer takes no lock for it.
  std::atomic<bool> has_event_observer_{false};
  InboundHookSlot inbound_hook_;
};

}  // namespace orv::mesh
