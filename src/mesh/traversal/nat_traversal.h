// The node's NAT-traversal tables: waiting reflex probes, rendezvous
// requests, punch confirmations and punch probes, the rate limiters and the
// cap on responder punches, the NAT state lock and the counters. Every entry
// carries the sequence of the operation that made it, so an operation that
// gives up removes only its own entry, never a newer one's.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "common/async_oneshot.h"
#include "mesh/session/endpoint_hash.h"
#include "mesh/traversal/traversal.h"
#include "wire/peer_endpoint.h"
#include "wire/sharded_map.h"

namespace orv::mesh {

struct RendezvousReply {
  std::optional<PunchIntroduction> introduction;
  uint8_t reason = 0;  // a rejection: 1..4 or 255
};

struct NatTraversalState {
  struct ReflexWait {
    uint64_t seq = 0;
    OneShot<SocketAddr> done;
  };
  struct RendezvousWait {
    uint64_t seq = 0;
    uint64_t coordinator = 0;
    uint32_t nonce = 0;
    OneShot<RendezvousReply> reply;
  };
  struct ConfirmationWait {
    uint64_t seq = 0;
    uint64_t coordinator = 0;
    OneShot<bool> done;
  };
  struct ProbeWait {
    uint64_t seq = 0;
    uint64_t expected = 0;  // the prober's node id
    OneShot<bool> done;
  };

  uint64_t next_seq() { return seq.fetch_add(1, std::memory_order_relaxed); }
  // Never 0.
  uint32_t next_nonce() {
    uint32_t n = nonce.fetch_add(1, std::memory_order_relaxed);
    if (n == 0) n = nonce.fetch_add(1, std::memory_order_relaxed);
    return n;
  }

  struct UpgradeEntry {
    uint64_t next_attempt_ns = 0;  // monotonic
    uint32_t failures = 0;
    bool direct = false;
    bool in_progress = false;
  };

  TraversalStats stats;
  wire::ShardedMap<uint64_t, UpgradeEntry> upgrades;  // the direct-upgrade schedule, by peer
  std::atomic<uint64_t> seq{1};
  std::atomic<uint32_t> nonce{1};
  wire::ShardedMap<uint64_t, ReflexWait> reflex_probes;             // by peer
  wire::ShardedMap<uint64_t, RendezvousWait> rendezvous;            // by target
  wire::ShardedMap<uint64_t, ConfirmationWait> confirmations;       // by peer
  wire::ShardedMap<wire::PeerEndpoint, ProbeWait, EndpointHash> probes;  // by the peer's address
  TraversalRateLimiter request_limiter;       // coordinator: per requester
  TraversalRateLimiter introduction_limiter;  // target: per coordinator
  std::atomic<uint64_t> active_punches{0};
  std::mutex nat_mu;  // every change of class, address and override flag
  std::atomic<bool> sweep_running{false};
};

// A place among the active responder punches, given back once.
class PunchSlot {
 public:
  explicit PunchSlot(std::shared_ptr<NatTraversalState> state) : state_(std::move(state)) {}
  PunchSlot(PunchSlot&&) noexcept = default;
  PunchSlot& operator=(PunchSlot&&) noexcept = default;
  ~PunchSlot() {
    if (state_) state_->active_punches.fetch_sub(1, std::memory_order_acq_rel);
  }

 private:
  std::shared_ptr<NatTraversalState> state_;
};

}  // namespace orv::mesh
