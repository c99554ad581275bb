// The node's peer sessions: the registry that holds one current session per
// peer (with its indexes by endpoint, session id, entity, subnet and origin
// hash, and the entity bindings the faces read), the route table, the
// liveness table with its failure register, the round-trip and heartbeat
// stamps, and the sends of one message on a peer's current session.
//
// Holdings. The session tables (session_tables.h). The node itself builds
// them at creation and reaches them from its own loops and liveness hooks;
// every other area goes through the calls below.
//
// Locks. Registration takes the registration lock, then the peer's stripe,
// then one table shard at a time (session_tables.h gives the order); the
// registration lock comes before every other lock of the node. Lookups
// take one shard's read lock for the length of the call (read_peer: for
// the length of its function, which must take no lock of this object);
// entity bindings are read without a lock. No lock is held across a
// suspension.
//
// Thread safety. Every call may come from any thread or task, at the same
// time as any other, on a node that is not yet started as on a running
// one; registrations of one peer are ordered by its stripe, not by the
// caller.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "bus/adapter.h"
#include "common/error.h"
#include "mesh/duration.h"
#include "mesh/session/session_tables.h"
#include "mesh/session/wire_forms.h"
#include "subnet/subnet_id.h"
#include "wire/peer_session.h"
#include "wire/transport.h"

namespace orv::mesh {

class MeshNode;

// The datagram of one packet on a peer's current path (outbound_for).
struct Outbound {
  std::shared_ptr<wire::MeshPeerSession> session;
  PeerEndpoint destination;
  std::optional<RouteHeader> route;
};

// What a single send of `payload_len` bytes on `subprotocol` takes from its
// stream's credit: the payload and 88 bytes of framing for the control
// subprotocols the stream gate covers (the stream control ones 0x0B00 to
// 0x0B03 excepted), nothing for any other.
uint32_t control_charge(uint16_t subprotocol, size_t payload_len);

// The call registry's key of one session: the peer, the session id and the
// session's handshake hash.
org::SessionKey call_session_key(uint64_t peer, uint64_t session_id, const std::array<uint8_t, 32>& incarnation);

// What the session registry made of a routed message 1
// (register_routed_session).
struct RoutedRegistration {
  bool registered = false;
  uint64_t session_id = 0;
  std::shared_ptr<wire::MeshPeerSession> session;
  std::optional<uint64_t> route_sequence;
};

class NodeSessions {
 public:
  // Uses nothing of the node, which is still being built.
  explicit NodeSessions(MeshNode& node) : node_(node) {}
  NodeSessions(const NodeSessions&) = delete;
  NodeSessions& operator=(const NodeSessions&) = delete;

  // ---- lookups ----
  size_t peer_count() const { return tables_.peers_.size(); }
  std::vector<uint64_t> peer_ids() const { return tables_.peers_.keys(); }
  bool has_peer(uint64_t peer_node_id) const { return tables_.peers_.contains(peer_node_id); }
  std::optional<PeerEntry> peer(uint64_t peer_node_id) const { return tables_.peers_.get(peer_node_id); }
  // Runs `f` on the peer's entry under its shard's read lock; false, and
  // `f` not run, without an entry.
  template <class F>
  bool read_peer(uint64_t peer_node_id, F&& f) const {
    return tables_.peers_.read_locked(peer_node_id, std::forward<F>(f));
  }
  // `f(peer_node_id, entry)` for every peer, a shard's read lock at a time.
  template <class F>
  void for_each_peer(F&& f) const {
    tables_.peers_.for_each(std::forward<F>(f));
  }
  std::shared_ptr<wire::MeshPeerSession> session_of(uint64_t peer_node_id) const;
  std::optional<uint64_t> session_id_of(uint64_t peer_node_id) const;
  // Where the peer's current session sends (direct or through a neighbour).
  std::optional<PeerEndpoint> endpoint_of(uint64_t peer_node_id) const {
    return tables_.peer_endpoints_.get(peer_node_id);
  }
  std::optional<uint64_t> peer_at(const PeerEndpoint& endpoint) const { return tables_.endpoint_peers_.get(endpoint); }
  std::optional<uint64_t> peer_of_session(uint64_t session_id) const { return tables_.session_peers_.get(session_id); }
  // Moves whenever the peer table, the session-id index or the endpoint
  // index may have changed: a session found through them (peer_of_session,
  // peer_at, read_peer) is still the one they give while this stays the same.
  uint64_t session_index_writes() const {
    return tables_.peers_.writes() + tables_.endpoint_peers_.writes() + tables_.session_peers_.writes();
  }
  std::optional<Key32> peer_entity(uint64_t peer_node_id) const { return tables_.peer_entities_.get(peer_node_id); }
  // `f(peer_node_id, entity)` for every peer with a proven entity.
  template <class F>
  void for_each_peer_entity(F&& f) const {
    tables_.peer_entities_.for_each(std::forward<F>(f));
  }
  // The peer whose proven entity has this origin hash.
  std::optional<uint64_t> peer_of_origin(uint64_t origin_hash) const { return tables_.origin_index_.get(origin_hash); }
  // The subnet the node's subnet policy gives a peer from the tags of its
  // last accepted announcement; none without a policy or an announcement.
  std::optional<uint32_t> peer_subnet(uint64_t peer_node_id) const { return tables_.peer_subnet_ids_.get(peer_node_id); }
  void record_peer_subnet(uint64_t peer_node_id, subnet::SubnetId id) {
    tables_.peer_subnet_ids_.insert(peer_node_id, id.value());
  }
  std::shared_ptr<const EntityBindingSnapshot> entity_bindings() const { return tables_.bindings_.load(); }
  // The X25519 static key a peer's current session was made with; nothing
  // without a session or when the handshake did not carry it.
  std::optional<crypto::Key32> peer_static_key(uint64_t peer_node_id) const;
  const std::shared_ptr<org::CallRegistry>& call_registry() const { return tables_.call_registry_; }

  // ---- blocked endpoints ----
  // Addresses the node treats as cut off: the sends to one peer, the
  // pingwaves, route withdrawals and heartbeats leave them out, and the
  // receive path drops what comes from them or would be forwarded to them.
  // Nothing in the node fills the set; a host that wants a peer cut off
  // adds it.
  void block_endpoint(const PeerEndpoint& endpoint) {
    tables_.blocked_endpoints_.insert(endpoint, 1);
    tables_.any_blocked_.store(true, std::memory_order_release);
  }
  void unblock_endpoint(const PeerEndpoint& endpoint) { tables_.blocked_endpoints_.remove(endpoint); }
  bool is_blocked(const PeerEndpoint& endpoint) const {
    return tables_.any_blocked_.load(std::memory_order_acquire) && tables_.blocked_endpoints_.contains(endpoint);
  }

  // ---- registration ----
  // Installs a session (the later registration of one peer wins); nothing
  // when `expected_session` is given and the peer's current session is not
  // that one.
  std::optional<uint64_t> register_session(uint64_t peer_node_id, PeerPath path, const wire::SessionKeys& keys,
                                           std::optional<uint64_t> expected_session);
  // A session from a routed message 1, unless the peer's current session is
  // one to keep against it; rolled back when the answer cannot be sent.
  RoutedRegistration register_routed_session(uint64_t peer_node_id, const PeerEndpoint& source,
                                             const Key32& first_message_key, const wire::SessionKeys& keys,
                                             const RouteHeader& header);
  void roll_back_routed(uint64_t peer_node_id, const PeerEndpoint& source, const RoutedRegistration& reg);
  // Names the peer as the owner of `endpoint` when the peer's registered
  // path is direct there; taken under the peer's stripe, so no registration
  // of the peer comes between the look and the write.
  void index_direct_endpoint(uint64_t peer_node_id, const PeerEndpoint& endpoint);
  void add_route(uint64_t destination, const SocketAddr& next_hop);
  // Held while a peer's proven entity is judged and bound, so that no
  // registration or other binding comes between.
  std::unique_lock<std::mutex> lock_registration() { return std::unique_lock(tables_.registration_lock_); }
  // Binds a peer with no proven entity to `entity` (and its origin hash,
  // unless another peer has that) and rebuilds the bindings; the caller
  // holds lock_registration().
  void bind_entity(uint64_t peer_node_id, const Key32& entity, uint64_t origin_hash) {
    tables_.peer_entities_.insert(peer_node_id, entity);
    if (!tables_.origin_index_.contains(origin_hash)) tables_.origin_index_.insert(origin_hash, peer_node_id);
    rebuild_entity_bindings();
  }
  // The entity bindings made again from the tables (a subnet pin changes
  // what they show).
  void refresh_entity_bindings() {
    std::lock_guard lock(tables_.registration_lock_);
    rebuild_entity_bindings();
  }

  // ---- routes, liveness, stamps ----
  RouteTable& routes() { return *tables_.routes_; }
  const RouteTable& routes() const { return *tables_.routes_; }
  PeerLivenessTable& liveness() { return *tables_.liveness_; }
  const PeerLivenessTable& liveness() const { return *tables_.liveness_; }
  RoundTripTable& round_trip_table() { return tables_.round_trips_; }
  PeerStamps& peer_stamps() { return tables_.peer_stamps_; }
  bool is_current_liveness_epoch(uint64_t peer_node_id, uint64_t epoch) const {
    return tables_.liveness_->is_current_epoch(peer_node_id, epoch);
  }
  // Failures the liveness table reported, by peer.
  const FailedPeerRegister& failed_peer_register() const { return tables_.failed_peers_; }
  // Moves whenever sensing work was moved off a failed peer, and on every
  // liveness refresh while sensing is on; watchers wait on it.
  uint64_t session_epoch() const { return tables_.session_epoch_.value(); }
  const behavior::Revision& session_epoch_watch() const { return tables_.session_epoch_; }
  // The liveness table gave the peer up on this session and has not heard
  // it since: nothing sent there will be answered. The session itself stays
  // until eviction, so waits that must not outlast the peer ask this.
  bool declared_failed(uint64_t peer_node_id, uint64_t session_id) const {
    auto e = tables_.liveness_->lookup(peer_node_id);
    return e && e->state == LivenessState::Failed && (e->session_id == session_id || e->session_id == 0);
  }
  // After a session came or was refreshed: a pingwave, and the session
  // epoch moves while sensing is on.
  void check_peer_liveness(bool after_connect);
  // The long sweep: idle streams closed, the failure detector's pass, and
  // peers dead and silent for thirty session timeouts evicted.
  void liveness_sweep();
  // The smaller of the session timeout and three heartbeat intervals.
  Duration silence_limit() const;

  // ---- sends (reply_tasks.cpp) ----
  // One packet whose single event is `payload`, on stream `subprotocol`;
  // success without a send when the peer's address is blocked.
  asio::awaitable<Result<void, bus::AdapterError>> send_to_peer(uint64_t peer_node_id, uint16_t subprotocol,
                                                         wire::SharedBytes payload);
  // The same to the peer registered at a direct address ("unknown peer"
  // when none is).
  asio::awaitable<Result<void, bus::AdapterError>> send_to_peer_addr(const SocketAddr& address, uint16_t subprotocol,
                                                              wire::SharedBytes payload);
  // The same from synchronous code, with no deadline: a detached task that
  // waits for room as long as it takes; failures stay there.
  // `hop_limit`: the ttl of the route header for a peer behind forwarders,
  // in place of the usual one.
  void spawn_send(uint64_t peer_node_id, uint16_t subprotocol, wire::SharedBytes payload,
                  std::optional<uint8_t> hop_limit = std::nullopt);
  // A relayed org-scoped announcement (0x0C04) to every session but the
  // sender's, one after another in one detached task, each a routed send.
  void spawn_org_announcement_relay(wire::SharedBytes announcement, uint64_t sender);
  // The datagram of one packet on the peer's current path.
  std::optional<Outbound> outbound_for(uint64_t peer_node_id) const;
  // With a deadline, the send is the transport's routed send bounded by it.
  static asio::awaitable<Result<void, bus::AdapterError>> send_single(
      std::shared_ptr<wire::Transport> transport, Outbound out, uint16_t subprotocol, wire::SharedBytes payload,
      std::optional<std::chrono::nanoseconds> routed_deadline = std::nullopt);

 private:
  // The node builds the tables and reaches them from its own loops and
  // liveness hooks.
  friend class MeshNode;

  std::shared_ptr<wire::MeshPeerSession> make_session(const wire::SessionKeys& keys, const PeerEndpoint& endpoint);
  // `successor`: the session that replaces it, if any.
  void retire_superseded_session(const PeerEntry& old, wire::MeshPeerSession* successor = nullptr);
  void rebuild_entity_bindings();  // caller holds the registration lock
  bool keeps_session_against_routed(const PeerEntry& current, const PeerEndpoint& source,
                                    const Key32& first_message_key) const;

  MeshNode& node_;
  SessionTables tables_;
};

}  // namespace orv::mesh
