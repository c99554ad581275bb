// NAT traversal on one node: its own NAT class and reflexive address with
// the operator's override, reflex probes and the classification sweep, the
// peers' advertised class, address and key read back from the capability
// fold, coordinated hole punching through a rendezvous, and the background
// move of routed peers onto a direct path.
//
// Holdings. The node's class, address and override flag, and the punch and
// rendezvous tables (traversal_node_state.h, nat_traversal.h). The object is
// a member of its node and lives exactly as long; it reaches the sessions,
// the transport, the configuration and the clock through the node.
//
// Locks. The class, the address and the override flag change together under
// the tables' NAT lock (nat_mu), so that an announcement never pairs a new
// class with an old address; under it only the upgrade schedule's shard
// locks and the announcement throttle are taken, never a session lock.
// Every other table is a sharded map locked per entry. No lock is held
// across a suspension.
//
// Thread safety. Every method may be called from any thread. The readers of
// the node's own state are lock-free (nat_pair excepted, which takes the NAT
// lock). The coroutines keep the node alive while they run. The receive
// handlers run on the receive path and never wait: whatever they send goes
// out from a detached task.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/crypto.h"
#include "common/error.h"
#include "common/socket_addr.h"
#include "mesh/traversal/nat_traversal.h"
#include "mesh/traversal/traversal.h"
#include "mesh/traversal/traversal_node_state.h"
#include "wire/shared_bytes.h"

namespace orv::mesh {

class MeshNode;

class NodeTraversal {
 public:
  // Keeps the node only: the node is still being built.
  explicit NodeTraversal(MeshNode& node) : node_(node) {}
  NodeTraversal(const NodeTraversal&) = delete;
  NodeTraversal& operator=(const NodeTraversal&) = delete;

  // ---- the node's own NAT state ----
  uint8_t nat_class() const { return state_.nat_class_.load(std::memory_order_acquire); }
  std::optional<SocketAddr> reflex_addr() const;
  // Class and address as one pair, read under the lock their writers hold,
  // so an announcement never pairs a new class with an old address.
  std::pair<uint8_t, std::optional<SocketAddr>> nat_pair() const;
  bool reflex_override_active() const { return state_.reflex_override_active_.load(std::memory_order_acquire); }
  NatClass nat_type() const { return nat_class_of(nat_class()); }
  void set_reflex_override(const SocketAddr& external);
  void clear_reflex_override();
  // Construction: the configured override, set before the node is shared
  // (no lock, no announcement to hurry).
  void install_configured_override(const SocketAddr& external);
  // Test setting: the node's own NAT class and reflex address, as if a sweep
  // had found them (no override is set).
  void set_nat_state_for_testing(NatClass c, std::optional<SocketAddr> reflex);

  // ---- probes and classification (nat_traversal.cpp) ----
  asio::awaitable<Result<SocketAddr, TraversalError>> probe_reflex(uint64_t peer_node_id);
  asio::awaitable<void> reclassify_nat();

  // ---- what peers advertise (nat_traversal.cpp) ----
  NatClass peer_nat_type(uint64_t peer_node_id) const;
  std::optional<SocketAddr> peer_reflex_addr(uint64_t peer_node_id) const;
  std::optional<crypto::Key32> peer_noise_pubkey(uint64_t peer_node_id) const;
  bool peer_has_tag(uint64_t peer_node_id, std::string_view tag) const;

  // ---- direct connects (rendezvous.cpp) ----
  asio::awaitable<Result<uint64_t, TraversalError>> connect_direct(uint64_t peer_node_id, crypto::Key32 peer_public_key,
                                                                   uint64_t coordinator);
  asio::awaitable<Result<uint64_t, TraversalError>> connect_direct_auto(uint64_t peer_node_id,
                                                                        crypto::Key32 peer_public_key);
  std::optional<uint64_t> choose_coordinator(uint64_t peer_node_id) const;

  // ---- the background move of a routed peer to its advertised address
  // (direct_upgrade.cpp) ----
  bool is_upgrade_initiator(uint64_t peer_node_id) const;
  asio::awaitable<void> upgrade_peer_path(uint64_t peer_node_id);
  // Started by the node's lifecycle when the direct upgrade is on.
  static asio::awaitable<void> direct_upgrade_loop(std::weak_ptr<MeshNode> node);

  TraversalStatsSnapshot stats() const { return state_.nat_->stats.snapshot(); }
  // The punch, rendezvous and upgrade tables.
  NatTraversalState& state() { return *state_.nat_; }

  // ---- called by the receive path ----
  void receive_reflex_probes(const std::vector<wire::SharedBytes>& events, uint64_t sender);
  void receive_rendezvous(const std::vector<wire::SharedBytes>& events, uint64_t sender);
  void on_punch_probe(std::span<const uint8_t> datagram, const SocketAddr& source);

 private:
  void set_nat_class(NatClass c);  // under nat_mu
  bool admit_introduction(const PunchIntroduction& intro, uint64_t coordinator, std::optional<PunchSlot>& slot);
  void start_punch(uint64_t coordinator, const PunchIntroduction& intro, bool responder, std::optional<PunchSlot> slot);
  asio::awaitable<Result<uint64_t, TraversalError>> connect_through(SocketAddr address, crypto::Key32 key,
                                                                    uint64_t peer_node_id);
  // connect_through the peer's own address, then that address is mapped to
  // the peer when its session is direct there.
  asio::awaitable<Result<uint64_t, TraversalError>> connect_to_reflex(SocketAddr address, crypto::Key32 key,
                                                                      uint64_t peer_node_id);
  asio::awaitable<Result<PunchIntroduction, TraversalError>> request_rendezvous(uint64_t peer_node_id,
                                                                               uint64_t coordinator,
                                                                               SocketAddr claimed);
  void direct_upgrade_pass();

  MeshNode& node_;
  TraversalNodeState state_;
};

}  // namespace orv::mesh
