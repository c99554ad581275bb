// The mesh node: its configuration and keys, its sockets, the registry of
// peer sessions with its route table and liveness table, the handshakes that
// bring peers in (accept and connect before start, routed handshakes on the
// receive path), the receive path from datagram to dispatcher branch, the
// inbound shard queues the host polls, and the node's life: construction,
// start with its background loops, and shutdown.
//
// Ownership. Faces hold the node through a shared pointer. Background loops
// hold only a weak reference (and shares of the shutdown flag and
// notification), so releasing the last face reference tears the node down
// even when it was never shut down: the destructor raises the shutdown
// signals and the loops end at their next wake-up.
//
// State. Each area of the node keeps its tables in an object of its own,
// declared in the area's folder with what it holds and how it is locked;
// the session registry's locks come first in any order of locks
// (session/session_tables.h). No lock is held across a suspension.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include "behavior/fold.h"
#include "bus/adapter.h"
#include "common/async.h"
#include "common/async_cancel.h"
#include "common/async_oneshot.h"
#include "common/async_semaphore.h"
#include "common/atomic_shared_ptr.h"
#include "identity/entity_keypair.h"
#include "identity/identity_envelope.h"
#include "mesh/channel/channel_node_state.h"
#include "mesh/discovery/node_discovery.h"
#include "mesh/islands/node_islands.h"
#include "mesh/mesh_config.h"
#include "mesh/mesh_counters.h"
#include "mesh/node_migration.h"
#include "mesh/org/node_org.h"
#include "mesh/proof/identity_messages.h"
#include "mesh/proof/node_proofs.h"
#include "mesh/receive/receive_state.h"
#include "mesh/receive/subprotocols.h"
#include "mesh/relay/node_relays.h"
#include "mesh/rpc/rpc_node_state.h"
#include "mesh/session/handshake_state.h"
#include "mesh/session/peer_entry.h"
#include "mesh/session/node_sessions.h"
#include "mesh/session/wire_forms.h"
#include "mesh/stream/node_streams.h"
#include "mesh/traversal/node_traversal.h"
#include "org/call_registry.h"
#include "wire/membership_handler.h"
#include "wire/noise_handshake.h"
#include "wire/packet_header.h"
#include "wire/peer_session.h"
#include "wire/router.h"
#include "wire/transport.h"

namespace orv::mesh {

class NodeSensing;

using bus::AdapterError;
template <class T>
using MeshResult = Result<T, AdapterError>;
using wire::PeerEndpoint;

// The fatal text of an accept on a started node (186 bytes).
inline constexpr std::string_view kAcceptAfterStart =
    "Zivo::accept called after start() \xE2\x80\x94 the dispatch loop is already consuming inbound packets and would "
    "race the responder handshake. Call accept() for every peer BEFORE invoking start().";

enum class StartOutcome : uint8_t { Started, Deferred, AlreadyStarted, ShutDown };

class MeshRpcHost;          // RPC: mesh/rpc/mesh_rpc_host.h
class EventObserver;        // the observer slot: mesh/receive/event_observer.h

// What a single send of `payload_len` bytes on `subprotocol` takes from its
// stream's credit: the payload and 88 bytes of framing for the control
// subprotocols the stream gate covers (the stream control ones 0x0B00 to
// 0x0B03 excepted), nothing for any other.
uint32_t control_charge(uint16_t subprotocol, size_t payload_len);

// The call registry's key of one session: the peer, the session id and the
// session's handshake hash.
org::SessionKey call_session_key(uint64_t peer, uint64_t session_id, const std::array<uint8_t, 32>& incarnation);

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
  uint16_t num_shards() const { return config_.num_shards; }
  std::optional<uint64_t> subnet_control_channel_id() const { return control_channel_id_; }
  subnet::SubnetId effective_subnet() const { return config_.subnet_attachment.value_or(config_.subnet); }
  const std::array<uint8_t, 32>& sensing_owner_root() const { return sensing_owner_root_; }
  // The node's sensing; null unless sensing is enabled.
  NodeSensing* sensing() const { return sensing_.get(); }

  // ---- sessions, routes, liveness, peer sends (session/node_sessions.h) ----
  NodeSessions& sessions() { return sessions_; }
  const NodeSessions& sessions() const { return sessions_; }

  // ---- handshakes ----
  asio::awaitable<MeshResult<SocketAddr>> accept(uint64_t peer_node_id);
  asio::awaitable<MeshResult<uint64_t>> connect(SocketAddr peer_addr, crypto::Key32 peer_public_key,
                                                uint64_t peer_node_id);
  // One datagram of the socket for a reader before start (accept, connect),
  // waiting until `deadline_ns` on the steady clock; nothing at the deadline
  // or on a failed receive, whose error is then set.
  asio::awaitable<std::optional<wire::Datagram>> read_socket_until(uint64_t deadline_ns, std::error_code& error);
  // What an accept learned from the datagrams it passed over.
  struct AcceptScan {
    std::optional<std::string> last_decrypt_failure;  // "addr: error"
    std::optional<SocketAddr> last_paced_source;
    wire::SharedBytes message1;                      // the message 1 that ended the scan
    std::optional<HandshakeAnswers::Answer> repeat;  // an earlier answer this attempt sent again
    // The answer to message1, written and sent the moment it was read, so
    // the peer does not wait while the scan winds down; or why writing or
    // sending it failed.
    std::optional<wire::SharedBytes> message2;
    std::optional<AdapterError> answer_error;
  };
  asio::awaitable<std::optional<SocketAddr>> scan_for_message1(uint64_t peer_node_id, wire::NoiseHandshake* hs,
                                                               AcceptScan* scan, std::error_code* error);
  bool deliver_to_pending_handshake(const PeerEndpoint& endpoint, wire::SharedBytes message) {
    return handshakes_.pending_.deliver(endpoint, std::move(message));
  }
  using RoutedAnswer = mesh::RoutedAnswer;
  OneShot<RoutedAnswer> expect_routed_answer(uint32_t target_low, wire::NoiseHandshake initiator);
  void forget_routed_answer(uint32_t target_low);

  // ---- routed connect (session/routed_connect.cpp) ----
  // The routed connect through the node at `via`, with retries; one attempt
  // of it, which registers nothing.
  asio::awaitable<MeshResult<uint64_t>> connect_via(SocketAddr via, crypto::Key32 peer_public_key,
                                                    uint64_t peer_node_id);
  asio::awaitable<MeshResult<RoutedAnswer>> routed_handshake(PeerEndpoint endpoint, crypto::Key32 peer_public_key,
                                                             uint64_t peer_node_id);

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

  // ---- receive path ----
  // One datagram from `source`, run to completion on the calling task.
  void handle_datagram(wire::SharedBytes datagram, const SocketAddr& source);
  // Datagrams read with one call, in order; the acknowledgements they owe
  // go out from here, during the batch and after its last datagram.
  void handle_datagrams(std::vector<wire::Datagram>& batch);
  // Relay servers, the subnet gateway and route withdrawals
  // (relay/node_relays.h).
  NodeRelays& relays() { return relays_; }
  const NodeRelays& relays() const { return relays_; }
  // The subnet record of a peer's session: its admission record, while that
  // admission was made on `session_id`. Withdrawals, newer admissions and
  // floor sweeps change what a gateway admits with no copy to keep in step.
  std::optional<PeerSubnetRecord> peer_subnet_record(uint64_t peer_node_id, uint64_t session_id) const;
  ShardPage poll_shard(uint16_t shard, uint64_t limit) { return receive_.shard_queues_->take(shard, limit); }
  // Events a poll took that its caller never received, back to the front.
  void give_back_polled(std::vector<ShardEvent> events) { receive_.shard_queues_->give_back(std::move(events)); }
  const InboundShardQueues& shard_queues() const { return *receive_.shard_queues_; }
  void set_subprotocol_handler(uint16_t id, std::shared_ptr<SubprotocolHandler> handler);
  wire::MembershipHandler& membership() { return *channels_.membership_; }
  // Channels: access rules, subscriber records and the roster.
  ChannelGuard& channel_guard() { return *channels_.channel_guard_; }
  wire::ChannelRoster& roster() { return *channels_.roster_; }
  const NodeSendQueue& send_queue() const { return *channels_.send_queue_; }

  // ---- RPC (mesh_rpc_host.cpp) ----
  // Local handlers of channels (RPC request and reply channels).
  ChannelHandlerTable& channel_handlers() const { return *channels_.channel_handlers_; }
  ServiceTable& services() const { return *rpc_.services_; }
  // The node's RPC state, made on first use.
  std::shared_ptr<MeshRpcHost> rpc_host();
  // Rebuilds this node's own capability index entry from the stored local
  // set plus one "orvrpc:" tag per served service; sends nothing.
  void update_local_capabilities();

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

  // ---- inbound event hook (inbound_hook.h) ----
  InboundHookSlot& inbound_hook() { return receive_.inbound_hook_; }

  // ---- observer slot (event_observer_slot.cpp) ----
  // Replaces the observer (nullptr empties the slot).
  void set_event_observer(std::shared_ptr<EventObserver> observer);
  std::shared_ptr<EventObserver> event_observer() const;
  // Empties the slot when it still holds `observer`.
  void remove_event_observer(const EventObserver* observer);
  // The capability view of the publisher of `origin_hash` as this node has
  // indexed it: tags and metadata of its entries; empty when unknown.
  std::shared_ptr<const behavior::CapabilitySet> publisher_view(uint64_t origin_hash) const;

  // ---- lifecycle ----
  StartOutcome start(Runtime& runtime);
  asio::awaitable<void> shutdown();
  bool is_started() const { return started_.load(); }
  bool is_shut_down() const { return shutdown_flag_->load(std::memory_order_acquire); }
  // Cancelled when the node shuts down; a task waiting on the node's behalf
  // races its wait against it.
  CancellationToken shutdown_token() const { return shutdown_notify_->token(); }
  bool router_running() const { return router_running_->load(); }
  size_t background_task_count() const;

  const MeshCounters& counters() const { return counters_; }

  // ---- fold records and islands (node_islands.h; island_ops.h) ----
  NodeIslands& islands() { return islands_; }
  const NodeIslands& islands() const { return islands_; }

  // Test settings: the socket receive loop reports `error` from its next
  // receive instead of reading; a task added to the background list as if
  // start had spawned it.
  void inject_receive_error_for_testing(std::error_code error);
  // The receive loop's side of that: true (and counted) when an error was
  // injected since the last call.
  bool take_injected_receive_error();
  void note_receive_error() { counters_.receive_errors.fetch_add(1, std::memory_order_relaxed); }
  void add_background_task_for_testing(asio::awaitable<void> task, Runtime& runtime);
  // One heartbeat tick now, as the heartbeat loop runs it.
  asio::awaitable<void> heartbeat_tick_for_testing() { return heartbeat_tick(); }

 private:
  MeshNode() = default;
  friend struct PeerSend;  // channel and peer sends (peer_access.h)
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

  struct BackgroundTask {
    JoinHandle handle;
    std::shared_ptr<CancellationSource> abort;
  };

  // After a direct handshake: the liveness record, greeting and peer check.
  asio::awaitable<void> complete_direct_handshake(uint64_t peer_node_id, const SocketAddr& addr,
                                                  std::optional<uint64_t> session_id);

  // receive_path.cpp
  void handle_packet(wire::SharedBytes datagram, const PeerEndpoint& source);
  void handle_routed(wire::SharedBytes datagram, const PeerEndpoint& source);
  void triage(wire::SharedBytes datagram, const PeerEndpoint& from);
  // Rebuilds the gateway configuration from the installed gateway
  // credentials and boundaries (org_.subnet_control_mu_ held).
  void refresh_subnet_gateway();
  void note_peer_activity(uint64_t peer_node_id, const PeerEndpoint& source, const wire::MeshPeerSession& session);
  bool open_session_packet(const wire::ParsedPacket& packet, uint64_t peer_node_id,
                           const std::shared_ptr<wire::MeshPeerSession>& session);
  std::shared_ptr<wire::MeshPeerSession> find_session(const PeerEndpoint& source, uint64_t session_id,
                                                      uint64_t& peer_node_id) const;
  void dispatch_inbound(const wire::PacketHeader& header, const wire::SharedBytes& plaintext, uint64_t peer_node_id,
                        const std::shared_ptr<wire::MeshPeerSession>& session);
  bool stream_receive_gate(const wire::PacketHeader& header, wire::MeshPeerSession& session);
  // Queues the events for the host's polls; returns how many did not fit.
  uint64_t deliver_stream_events(const wire::PacketHeader& header, const std::vector<wire::SharedBytes>& events);
  // routed_handshake.cpp
  static asio::awaitable<void> post_handshake_task(std::weak_ptr<MeshNode> node, wire::SharedBytes answer,
                                                   PeerEndpoint reply_to, uint64_t peer_node_id, PeerEndpoint source,
                                                   NodeSessions::RoutedRegistration registration, bool direct_first_message);
  void handle_handshake_init(const wire::ParsedPacket& packet, const RouteHeader& header, const PeerEndpoint& source);

  // event_hook.cpp
  void node_event_hook(const PeerLivenessEvent& event);
  void node_recovery_hook(const PeerLivenessEvent& event);

  // lifecycle.cpp
  bool spawn_background_tasks(Runtime& runtime);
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
  HandshakeState handshakes_;
  NodeTraversal traversal_{*this};
  NodeIslands islands_{*this};
  NodeMigration migration_{*this};
  NodeOrg org_{*this};
  NodeRelays relays_{*this};
  NodeProofs proofs_{*this};
  ChannelNodeState channels_;
  RpcNodeState rpc_;
  NodeDiscovery discovery_{*this};
  ReceiveState receive_;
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
  std::mutex injected_mu_;
  std::optional<std::error_code> injected_receive_error_;
  std::atomic<bool> receive_error_injected_{false};
};

}  // namespace orv::mesh
