// Identity proofs between one node and its peers (subprotocol 0x0A01): the
// node proving its entity to a verifier over an established session, and
// the node as verifier, binding a peer's proven entity to its session.
//
// Holdings. The tables are in ProofState (proof_state.h): challenges this
// node issued, its own exchanges waiting for an answer, the verdict it last
// gave each peer, and the sessions on which a peer (or a verifier of this
// node) was proven.
//
// Locks. The tables are sharded maps with locks of their own, held only
// inside one call on the map. A verifier binds a proven entity under the
// session registry's registration lock, which comes first.
//
// Thread safety. Every method may be called from any thread; the
// receive-path branch runs on the receive thread and suspends nowhere.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "mesh/proof/identity_messages.h"
#include "mesh/proof/proof_state.h"
#include "wire/shared_bytes.h"

namespace orv::mesh {

class MeshNode;

class NodeProofs {
 public:
  // Nothing of the node is used here: it is still being built.
  explicit NodeProofs(MeshNode& node) : node_(node) {}
  NodeProofs(const NodeProofs&) = delete;
  NodeProofs& operator=(const NodeProofs&) = delete;

  // Proofs asked for at once toward one verifier over one session share a
  // single exchange and its outcome: the verifier keeps only a few live
  // challenges per peer, so concurrent exchanges would spend each other's.
  // A waiter whose proof ends without an outcome (its task was cancelled)
  // runs the proof itself.
  asio::awaitable<Result<void, std::string>> identity_proof_exchange(uint64_t verifier);
  asio::awaitable<Result<IdentityMessage, std::string>> exchange_identity_message(uint64_t verifier,
                                                                                 IdentityMessage message);
  std::optional<uint64_t> proven_verifier_session(uint64_t verifier) const { return state_.proven_verifiers_.get(verifier); }
  std::optional<uint64_t> proven_session(uint64_t peer_node_id) const { return state_.proven_sessions_.get(peer_node_id); }
  std::vector<uint64_t> proven_peers() const { return state_.proven_sessions_.keys(); }
  // The peer's session is gone: its proof and the verdict it was given go
  // with it.
  void forget_peer(uint64_t peer_node_id) {
    state_.proven_sessions_.remove(peer_node_id);
    state_.answered_proofs_.remove(peer_node_id);
  }
  // A proof forgotten while its session lived on, put back with it (unless
  // the peer proved itself again meanwhile).
  void restore_proven_session(uint64_t peer_node_id, uint64_t session_id) {
    if (!state_.proven_sessions_.contains(peer_node_id)) state_.proven_sessions_.insert(peer_node_id, session_id);
  }
  // Serials of the node's waiting exchanges, so that an exchange that ends
  // removes its own entry and not a later one under the same key.
  uint64_t next_serial() { return state_.identity_serial_.fetch_add(1, std::memory_order_relaxed); }

  // ---- receive path ----
  // Identity messages from a peer: requests and proofs are answered, a
  // challenge or verdict reaches this node's own exchange with the sender.
  void on_identity_events(uint64_t peer_node_id, const std::vector<wire::SharedBytes>& events);

 private:
  // The proof in flight toward one verifier: its session, and the waiters
  // that joined it.
  struct ProofInFlight {
    uint64_t session_id = 0;
    std::vector<OneShot<Result<void, std::string>>> waiters;
  };
  class ProofLead;

  asio::awaitable<Result<void, std::string>> run_identity_proof(uint64_t verifier);
  void send_identity_reply(uint64_t peer_node_id, const IdentityMessage& message);

  MeshNode& node_;
  ProofState state_;
  std::mutex in_flight_mu_;
  std::unordered_map<uint64_t, std::shared_ptr<ProofInFlight>> in_flight_;  // verifier -> its proof in flight
};

}  // namespace orv::mesh
