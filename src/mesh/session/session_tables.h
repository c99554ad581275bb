// The registry of peer sessions: the peer table and its indexes (by
// endpoint, by session id, by entity, by subnet, by origin hash), the
// entity bindings the faces read, the route table, the liveness table with
// its failure register, and the round-trip and heartbeat stamps.
//
// Locks, in order: registration_lock_, then one of the 64 stripes, then at
// most one table shard at a time (peers_ before endpoint_peers_ and
// session_peers_ where both are held). Readers take a table shard's read
// lock only; bindings_ is swapped whole under registration_lock_ and read
// without a lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "behavior/fold.h"
#include "common/atomic_shared_ptr.h"
#include "mesh/session/endpoint_hash.h"
#include "mesh/session/failed_peer_register.h"
#include "mesh/session/peer_entry.h"
#include "mesh/session/peer_liveness.h"
#include "mesh/session/peer_stamps.h"
#include "mesh/session/round_trip_table.h"
#include "mesh/session/route_table.h"
#include "org/call_registry.h"
#include "wire/sharded_map.h"

namespace orv::mesh {

struct SessionTables {
  std::unique_ptr<RouteTable> routes_;
  // The three a session look-up reads count their changes: the receive
  // path keeps the session it found for the packets after, as long as none
  // of them changed.
  wire::ShardedMap<uint64_t, PeerEntry, std::hash<uint64_t>, true> peers_;
  wire::ShardedMap<PeerEndpoint, uint64_t, EndpointHash, true> endpoint_peers_;
  wire::ShardedMap<uint64_t, PeerEndpoint> peer_endpoints_;
  wire::ShardedMap<uint64_t, uint64_t, std::hash<uint64_t>, true> session_peers_;
  wire::ShardedMap<uint64_t, Key32> peer_entities_;
  wire::ShardedMap<uint64_t, uint32_t> peer_subnet_ids_;
  wire::ShardedMap<uint64_t, uint64_t> origin_index_;     // origin hash -> node id
  // Addresses the node sends nothing to (the value is unused).
  wire::ShardedMap<PeerEndpoint, uint8_t, EndpointHash> blocked_endpoints_;
  // Set by the first block, never cleared: until then the receive path's
  // per-datagram test reads this flag alone.
  std::atomic<bool> any_blocked_{false};
  std::mutex registration_lock_;
  std::array<std::mutex, 64> stripes_;
  std::atomic<uint64_t> binding_generation_{0};
  AtomicSharedPtr<const EntityBindingSnapshot> bindings_;
  uint64_t binding_changes_ = 0;  // under registration_lock_
  std::shared_ptr<org::CallRegistry> call_registry_;
  std::unique_ptr<PeerLivenessTable> liveness_;
  FailedPeerRegister failed_peers_;
  behavior::Revision session_epoch_;
  RoundTripTable round_trips_;
  PeerStamps peer_stamps_;  // expired by the heartbeat tick
};

}  // namespace orv::mesh
