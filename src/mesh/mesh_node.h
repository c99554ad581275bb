// The mesh node: its identity and keys, its sockets and router, and its
// life: construction, start with its background loops, and shutdown. Each
// area of the node is an object of its own, declared in the area's folder
// with what it holds, how it is locked and which threads may call it; the
// node holds them and hands them out: sessions() (the session registry,
// routes, liveness, peer sends), handshakes(), receive() (the receive path
// and the shard queues the host polls), channels(), rpc(), streams(),
// discovery(), islands(), traversal(), relays(), org(), proofs() and
// migration().
//
// Ownership. Faces hold the node through a shared pointer. Background loops
// hold only a weak reference (and shares of the shutdown flag and
// notification), so releasing the last face reference tears the node down
// even when it was never shut down: the destructor raises the shutdown
// signals and the loops end at their next wake-up.
//
// Locks. The session registry's come first in any order of locks
// (session/node_sessions.h). No lock is held across a suspension.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "bus/adapter.h"
#include "common/async.h"
#include "common/async_cancel.h"
#include "common/async_semaphore.h"
#include "identity/entity_keypair.h"
#include "identity/identity_envelope.h"
#include "mesh/channel/node_channels.h"
#include "mesh/discovery/node_discovery.h"
#include "mesh/discovery/relayed_copy.h"
#include "mesh/handshake/node_handshakes.h"
#include "mesh/islands/node_islands.h"
#include "mesh/mesh_config.h"
#include "mesh/mesh_counters.h"
#include "mesh/node_migration.h"
#include "mesh/org/node_org.h"
#include "mesh/proof/node_proofs.h"
#include "mesh/receive/node_receive.h"
#include "mesh/relay/node_relays.h"
#include "mesh/rpc/node_rpc.h"
#include "mesh/session/node_sessions.h"
#include "mesh/stream/node_streams.h"
#include "mesh/traversal/node_traversal.h"
#include "wire/noise_handshake.h"
#include "wire/router.h"
#include "wire/transport.h"

namespace orv::mesh {

// What a call that needs the node answers once the node has shut down.
inline constexpr const char* kNodeShutDownText = "MeshNode has been shut down";

class NodeSensing;

using bus::AdapterError;
template <class T>
using MeshResult = Result<T, AdapterError>;
using wire::PeerEndpoint;

enum class StartOutcome : uint8_t { Started, Deferred, AlreadyStarted, ShutDown };

// What a task that does not hold the node keeps to see it shut down: the
// flag, raised first, and the token, cancelled after it.
struct ShutdownWatch {
  std::shared_ptr<std::atomic<bool>> flag;
  CancellationToken token;
  bool raised() const { return flag->load(std::memory_order_acquire); }
};

// Whatever keeps a weak reference to a node takes it from the pointer it was
// handed, not from weak_from_this(): a host may hand the node out under a
// pointer that also owns the runtime the node's sockets live on (the Python
// face does), and a task on another runtime that locks the reference must
// keep that runtime too, or dropping the node last would destroy its
// sockets after their runtime. A host that does this hands out one such
// pointer for the node's whole life, so that references made from it do not
// expire while the node is in use.
class MeshNode : public std::enable_shared_from_this<MeshNode> {
 public:
  // Builds the node inside the runtime that will host it (its fold-expiry
  // loops start there). Errors: connection kind for the two binds ("bind
  // failed: {}", "router bind failed: {}"), fatal kind otherwise.
  static asio::awaitable<MeshResult<std::shared_ptr<MeshNode>>> create(identity::EntityKeypair identity,
                                                                       MeshConfig config);
  ~MeshNode();
  MeshNode(const MeshNode&) = delete;
  MeshNode& operator=(const MeshNode&) = delete;

  // ---- identity and accessors ----
  const MeshConfig& config() const { return config_; }
  uint64_t node_id() const { return node_id_; }
  uint64_t instance() const { return instance_; }
  const identity::EntityKeypair& identity() const { return *identity_; }
  const crypto::Key32& static_public_key() const { return static_keypair_.public_key; }
  SocketAddr local_addr() const { return transport_->bound_address(); }
  SocketAddr router_addr() const { return router_socket_->bound_address(); }
  // The socket every session sends on.
  std::shared_ptr<wire::Transport> transport() const { return transport_; }
  uint16_t num_shards() const { return config_.num_shards; }
  std::optional<uint64_t> subnet_control_channel_id() const { return control_channel_id_; }
  subnet::SubnetId effective_subnet() const { return config_.subnet_attachment.value_or(config_.subnet); }
  const std::array<uint8_t, 32>& sensing_owner_root() const { return sensing_owner_root_; }
  // The node's sensing; null unless sensing is enabled.
  NodeSensing* sensing() const { return sensing_.get(); }

  // ---- sessions, routes, liveness, peer sends (session/node_sessions.h) ----
  NodeSessions& sessions() { return sessions_; }
  const NodeSessions& sessions() const { return sessions_; }

  // ---- handshakes: accept, connect, routed (handshake/node_handshakes.h) ----
  NodeHandshakes& handshakes() { return handshakes_; }
  const NodeHandshakes& handshakes() const { return handshakes_; }

  // ---- NAT traversal (traversal/node_traversal.h) ----
  NodeTraversal& traversal() { return traversal_; }
  const NodeTraversal& traversal() const { return traversal_; }

  // ---- discovery: announcements, greeting, pingwaves (discovery/node_discovery.h) ----
  NodeDiscovery& discovery() { return discovery_; }
  const NodeDiscovery& discovery() const { return discovery_; }

  // ---- identity proof (proof/node_proofs.h) ----
  NodeProofs& proofs() { return proofs_; }
  const NodeProofs& proofs() const { return proofs_; }

  // ---- org authority and subnets (org/node_org.h) ----
  NodeOrg& org() { return org_; }
  const NodeOrg& org() const { return org_; }

  // ---- receive path, shard queues, hook and observer slots (receive/node_receive.h) ----
  NodeReceive& receive() { return receive_; }
  const NodeReceive& receive() const { return receive_; }
  // Relay servers, the subnet gateway and route withdrawals
  // (relay/node_relays.h).
  NodeRelays& relays() { return relays_; }
  const NodeRelays& relays() const { return relays_; }

  // ---- channels (channel/node_channels.h) ----
  NodeChannels& channels() { return channels_; }
  const NodeChannels& channels() const { return channels_; }

  // ---- RPC (rpc/node_rpc.h) ----
  NodeRpc& rpc() { return rpc_; }
  const NodeRpc& rpc() const { return rpc_; }

  // ---- streams (mesh/stream/node_streams.h) ----
  NodeStreams& streams() { return streams_; }
  const NodeStreams& streams() const { return streams_; }

  // ---- migration messages (node_migration.h) ----
  NodeMigration& migration() { return migration_; }
  const NodeMigration& migration() const { return migration_; }
  // The runtime the node was started on (null before start): where tasks
  // the node's features spawn from host threads run.
  Runtime* started_runtime() const { return started_runtime_.load(std::memory_order_acquire); }
  // Opens an identity sealed to this node's static key. The static secret
  // never leaves the node.
  Result<identity::EntityKeypair, identity::IdentityEnvelopeError> open_sealed_identity(
      const identity::IdentityEnvelope& envelope, const identity::Context32& context,
      const identity::EntityId& expected_entity) const;

  // ---- lifecycle ----
  StartOutcome start(Runtime& runtime);
  asio::awaitable<void> shutdown();
  bool is_started() const { return started_.load(); }
  bool is_shut_down() const { return shutdown_flag_->load(std::memory_order_acquire); }
  // Cancelled when the node shuts down; a task waiting on the node's behalf
  // races its wait against it.
  CancellationToken shutdown_token() const { return shutdown_notify_->token(); }
  ShutdownWatch shutdown_watch() const { return {shutdown_flag_, shutdown_notify_->token()}; }
  bool router_running() const { return router_running_->load(); }
  size_t background_task_count() const;

  const MeshCounters& counters() const { return counters_; }

  // ---- fold records and islands (node_islands.h; island_ops.h) ----
  NodeIslands& islands() { return islands_; }
  const NodeIslands& islands() const { return islands_; }

  // Test settings: a task added to the background list as if start had
  // spawned it.
  void add_background_task_for_testing(asio::awaitable<void> task, Runtime& runtime);
  // One heartbeat tick now, as the heartbeat loop runs it.
  asio::awaitable<void> heartbeat_tick_for_testing() { return heartbeat_tick(); }

 private:
  MeshNode() = default;
  friend class NodeSensing;
  friend class NodeOrgSensing;
  friend class NodeStreams;
  friend class NodeIslands;
  friend class NodeMigration;
  friend class NodeTraversal;
  friend class NodeOrg;
  friend class NodeProofs;
  friend class NodeRelays;
  friend class NodeDiscovery;
  friend class NodeSessions;
  friend class NodeHandshakes;
  friend class NodeReceive;
  friend class NodeChannels;
  friend class NodeRpc;

  struct BackgroundTask {
    JoinHandle handle;
    std::shared_ptr<CancellationSource> abort;
  };

  // event_hook.cpp
  void node_event_hook(const PeerLivenessEvent& event);
  void node_recovery_hook(const PeerLivenessEvent& event);
  // What a failure took from a peer whose session outlived it: should the
  // peer be heard again on that session, it gets it back.
  struct WithdrawnPeer {
    uint64_t session_id = 0;
    std::vector<std::pair<wire::ChannelName, std::optional<std::string>>> memberships;
    std::vector<std::pair<uint64_t, SubscriberToken>> tokens;
    std::optional<Key32> entity;
    std::optional<uint64_t> proven_session;
    std::optional<uint32_t> subnet_id;
    // What the peer announced: its capability entries and the copy held
    // for relaying.
    NodeIslands::TakenEntries capabilities;
    std::optional<RelayedCopy> announcement;
  };
  void restore_withdrawn(uint64_t peer, WithdrawnPeer withdrawn);
  std::optional<WithdrawnPeer> take_withdrawn(uint64_t peer);
  // Takes what is kept for the peer and gives it back, with its route, to
  // the session it was kept for, if that is still the peer's; whether it did.
  bool give_back_withdrawn(uint64_t peer);
  // The peer's session is gone: nothing is kept for it.
  void forget_withdrawn(uint64_t peer) { (void)take_withdrawn(peer); }

  // lifecycle.cpp
  // Started, ShutDown (nothing spawned) or AlreadyStarted (the router was
  // running already: the tasks before it run detached, nothing more starts).
  StartOutcome spawn_background_tasks(Runtime& runtime);
  // The task set, then the direct-path upgrade loop.
  StartOutcome start_task_set(Runtime& runtime);
  void spawn_kept(Runtime& runtime, std::vector<BackgroundTask>& kept, asio::awaitable<void> task);
  static asio::awaitable<void> stop_task(JoinHandle handle, std::shared_ptr<CancellationSource> abort);
  void final_release() noexcept;
  // loops.cpp
  static asio::awaitable<void> socket_receive_loop(std::weak_ptr<MeshNode> node);
  static asio::awaitable<void> heartbeat_loop(std::weak_ptr<MeshNode> node);
  static asio::awaitable<void> deferred_start(std::weak_ptr<MeshNode> node, Runtime* runtime);
  asio::awaitable<void> heartbeat_tick();

  // ---- state ----
  MeshConfig config_;
  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<const identity::EntityKeypair> identity_;
  uint64_t node_id_ = 0;
  wire::StaticKeypair static_keypair_;
  uint64_t instance_ = 0;
  std::optional<uint64_t> control_channel_id_;
  std::array<uint8_t, 32> sensing_owner_root_{};

  std::shared_ptr<wire::Transport> transport_;
  std::shared_ptr<wire::Transport> router_socket_;
  std::shared_ptr<wire::Router> router_;
  std::shared_ptr<std::atomic<bool>> router_running_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<uint64_t>> router_drop_every_ = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<std::atomic<uint64_t>> router_dropped_ = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<std::atomic<uint64_t>> router_unroutable_ = std::make_shared<std::atomic<uint64_t>>(0);
  // Readers of the socket before start take it one datagram at a time; the
  // socket receive loop takes it once and keeps it.
  Semaphore socket_reader_{1};

  std::atomic<bool> started_{false};

  std::atomic<Runtime*> started_runtime_{nullptr};

  // Each area of the node keeps its tables in an object of its own.
  NodeSessions sessions_{*this};
  NodeHandshakes handshakes_{*this};
  NodeTraversal traversal_{*this};
  NodeIslands islands_{*this};
  NodeMigration migration_{*this};
  NodeOrg org_{*this};
  NodeRelays relays_{*this};
  NodeProofs proofs_{*this};
  NodeChannels channels_;
  NodeRpc rpc_{*this};
  NodeDiscovery discovery_{*this};
  NodeReceive receive_{*this};
  MeshCounters counters_;
  // Streams: inboxes, owed acknowledgements, reliability counters, the
  // transfer sink.
  NodeStreams streams_{*this};

  std::shared_ptr<std::atomic<bool>> shutdown_flag_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<CancellationSource> shutdown_notify_ = std::make_shared<CancellationSource>();
  mutable std::mutex lifecycle_mu_;
  std::vector<BackgroundTask> background_;
  std::optional<BackgroundTask> org_routing_slot_;  // filled by org routing
  std::shared_ptr<NodeSensing> sensing_;  // set once at creation when sensing is enabled
  std::atomic<bool> deferred_start_pending_{false};
  std::mutex withdrawn_mu_;
  std::unordered_map<uint64_t, WithdrawnPeer> withdrawn_;  // by peer node id
};

}  // namespace orv::mesh
