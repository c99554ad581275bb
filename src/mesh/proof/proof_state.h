// Identity proofs between peers: the challenges this node issued, its own
// exchanges waiting for a verdict, the verdicts it last gave each peer, and
// the sessions on which a peer (or a verifier of this node) was proven.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/async_oneshot.h"
#include "identity/identity_proof.h"
#include "mesh/proof/identity_messages.h"
#include "wire/sharded_map.h"

namespace orv::mesh {

struct PendingIdentity {
  uint64_t verifier = 0;
  uint64_t serial = 0;
  OneShot<IdentityMessage> reply;
};
// The verdict this node last gave a peer's proof, so that the same proof
// sent again (its verdict was lost) gets the same verdict instead of a
// refusal of its spent challenge.
struct AnsweredProof {
  uint64_t session_id = 0;
  uint64_t answered_ns = 0;
  IdentityProof proof;
  IdentityRefusal status = IdentityRefusal::None;
};

struct ProofState {
  wire::ShardedMap<uint64_t, uint64_t> proven_sessions_;  // peer -> session id of its accepted proof
  identity::IdentityChallenges challenges_;
  wire::ShardedMap<uint64_t, PendingIdentity> pending_identity_;
  wire::ShardedMap<uint64_t, AnsweredProof> answered_proofs_;  // peer -> its last judged proof
  wire::ShardedMap<uint64_t, uint64_t> proven_verifiers_;
  std::atomic<uint64_t> identity_serial_{1};
};

}  // namespace orv::mesh
