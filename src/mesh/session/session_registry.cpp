// The session registry: one current session per peer node id, the tables
// that find it (by node id, session id and endpoint), the routes that go
// with a registration, the retirement of a displaced session, and the
// entity bindings rebuilt whenever sessions or proven entities change, and
// the long sweep that closes idle streams and evicts peers long dead.
#include <algorithm>
#include <cstring>
#include <set>

#include "mesh/mesh_node.h"
#include "mesh/rpc/mesh_rpc_host.h"
#include "wire/cached_clock.h"
#include "common/le.h"

namespace orv::mesh {
org::SessionKey call_session_key(uint64_t peer, uint64_t session_id, const std::array<uint8_t, 32>& incarnation) {
  org::SessionKey k{};
  le::put64(k.data(), peer);
  le::put64(k.data() + 8, session_id);
  std::memcpy(k.data() + 16, incarnation.data(), 32);
  return k;
}

std::shared_ptr<wire::MeshPeerSession> NodeSessions::make_session(const wire::SessionKeys& keys,
                                                              const PeerEndpoint& endpoint) {
  return wire::MeshPeerSession::make(keys, endpoint, node_.config_.packet_pool_size, node_.config_.default_stream_reliable,
                                     node_.clock_);
}

std::shared_ptr<wire::MeshPeerSession> NodeSessions::session_of(uint64_t peer_node_id) const {
  std::shared_ptr<wire::MeshPeerSession> s;
  tables_.peers_.read_locked(peer_node_id, [&](const PeerEntry& e) { s = e.session; });
  return s;
}

std::optional<uint64_t> NodeSessions::session_id_of(uint64_t peer_node_id) const {
  auto s = session_of(peer_node_id);
  if (!s) return std::nullopt;
  return s->session_id();
}

void NodeSessions::add_route(uint64_t destination, const SocketAddr& next_hop) {
  tables_.routes_->add_route(destination, PeerEndpoint::direct(next_hop));
}

void NodeSessions::retire_superseded_session(const PeerEntry& old, wire::MeshPeerSession* successor) {
  // What its streams sent and the peer never acknowledged cannot reach it
  // on the new session, whose ends start afresh: those events are counted
  // given up on the stream opened there under the same id, where the sender
  // looks, instead of going with the old session unseen.
  if (successor) successor->streams().carry_given_up(old.session->streams().events_left_unsettled());
  tables_.call_registry_->retire_session(call_session_key(old.peer, old.session->session_id(), old.incarnation));
  // Calls served to the peer on that session can send it nothing more, nor
  // hear from it: a streaming reply waiting for its credit would wait for ever.
  if (auto rpc = node_.rpc().rpc_host_if_made()) rpc->retire_caller_session(old.peer, old.session->session_id());
  // A sender waiting for room on the old session moves to the new one or ends.
  old.session->streams().send_room().retire();
}

std::optional<uint64_t> NodeSessions::register_session(uint64_t peer_node_id, PeerPath path, const wire::SessionKeys& keys,
                                                   std::optional<uint64_t> expected_session) {
  std::unique_lock reg(tables_.registration_lock_);
  {
    // Every writer of a peer's entry holds its stripe, so what is read here
    // stays current until the write below.
    std::lock_guard stripe(tables_.stripes_[peer_node_id % tables_.stripes_.size()]);
    std::optional<PeerEntry> old = tables_.peers_.get(peer_node_id);
    if (expected_session && (!old || old->session->session_id() != *expected_session)) return std::nullopt;
    // The same handshake read twice (its answer can arrive more than once)
    // gives the same keys: a session made anew from them would start its
    // nonces over, so the one that stands is kept.
    if (old && old->incarnation == keys.handshake_hash)
      return old->session->session_id();
    auto session = make_session(keys, path.endpoint);
    tables_.peers_.insert(peer_node_id, PeerEntry{path, session, peer_node_id, keys.remote_static, keys.handshake_hash,
                                          std::nullopt});
    tables_.peer_endpoints_.insert(peer_node_id, path.endpoint);
    if (old) {
      retire_superseded_session(*old, session.get());
      tables_.session_peers_.remove_if(old->session->session_id(), [&](uint64_t p) { return p == peer_node_id; });
      if (old->path.is_direct() && (!path.is_direct() || old->path.endpoint != path.endpoint))
        tables_.endpoint_peers_.remove_if(old->path.endpoint, [&](uint64_t p) { return p == peer_node_id; });
    }
    tables_.session_peers_.insert(session->session_id(), peer_node_id);
    if (path.is_direct()) {
      tables_.routes_->set_neighbour_route(peer_node_id, path.endpoint, peer_node_id);
      if (old && old->path.endpoint != path.endpoint)
        tables_.routes_->move_peer_endpoint(peer_node_id, old->path.endpoint, path.endpoint);
      tables_.endpoint_peers_.insert(path.endpoint, peer_node_id);
    } else {
      tables_.routes_->add_route(peer_node_id, path.endpoint);
      if (old && old->path.is_direct()) tables_.routes_->clear_neighbour_slots(peer_node_id);
    }
    node_.counters_.sessions_registered.fetch_add(1, std::memory_order_relaxed);
    // The displaced session itself goes when its last holder lets go.
  }
  rebuild_entity_bindings();
  // An answer to an earlier opening to the peer, read from now on, would
  // give a session the peer has replaced with this one.
  node_.handshakes().forget_openings(handshake_prologue(node_.node_id_, peer_node_id));
  return keys.session_id;
}

bool NodeSessions::keeps_session_against_routed(const PeerEntry& e, const PeerEndpoint& source,
                                            const Key32& first_message_key) const {
  wire::MeshPeerSession& s = *e.session;
  const uint64_t now = wire::cached_unix_nanos();
  const uint64_t last = s.last_received.load(std::memory_order_acquire);
  auto within = [&](Duration limit) { return now <= last || now - last <= to_ns(limit); };
  if (e.first_message_key == first_message_key) return true;  // the same message 1 again
  if (e.path.endpoint != source) return within(node_.config_.address_change_idle_limit.value_or(node_.config_.session_timeout));
  // Through the same neighbour: a message 1 replayed from an old handshake
  // must not displace a session its peer is using (authenticated traffic
  // within the silence limit), and a busy session is kept for the guard
  // time; the peer's own re-handshake gets through once the old session
  // falls silent.
  const bool carried = s.received_authenticated.load(std::memory_order_acquire);
  if (carried && within(silence_limit())) return true;
  if (!within(node_.config_.rehandshake_guard_time.value_or(node_.config_.handshake_timeout))) return false;
  bool busy = false;
  s.streams().for_each([&](uint64_t, const std::shared_ptr<wire::StreamEntry>& st) {
    std::lock_guard l(st->mode_mu);
    if (st->mode && st->mode->has_unacked()) busy = true;
  });
  return busy;
}

RoutedRegistration NodeSessions::register_routed_session(uint64_t peer_node_id, const PeerEndpoint& source,
                                                               const Key32& first_message_key,
                                                               const wire::SessionKeys& keys,
                                                               const RouteHeader& header) {
  RoutedRegistration out;
  // A message 1 straight from the address the initiator announces as its
  // own is its direct-path upgrade: it replaces a routed session however
  // busy that is, since heartbeats through the forwarder would otherwise
  // keep the routed path forever. Read before the locks: the fold has its own.
  std::optional<SocketAddr> announced;
  if (header.hops == 0 && source.is_direct()) announced = node_.traversal().peer_reflex_addr(peer_node_id);
  const bool from_announced = announced && *announced == source.direct_addr();
  std::unique_lock reg(tables_.registration_lock_);
  {
    std::lock_guard stripe(tables_.stripes_[peer_node_id % tables_.stripes_.size()]);
    std::optional<PeerEntry> old = tables_.peers_.get(peer_node_id);
    const bool upgrade = old && from_announced && !old->path.is_direct() && old->path.endpoint != source &&
                         old->first_message_key != first_message_key;
    if (old && !upgrade && keeps_session_against_routed(*old, source, first_message_key)) {
      node_.counters_.routed_registrations_refused.fetch_add(1, std::memory_order_relaxed);
      return out;
    }
    out.session = make_session(keys, source);
    std::optional<uint64_t> via;
    if (auto owner = tables_.endpoint_peers_.get(source); owner && *owner != peer_node_id) via = owner;
    PeerPath path{PeerPath::Kind::Routed, source, via, header.hops != 0};
    tables_.peers_.insert(peer_node_id, PeerEntry{path, out.session, peer_node_id, keys.remote_static, keys.handshake_hash,
                                          first_message_key});
    if (old) {
      retire_superseded_session(*old, out.session.get());
      tables_.session_peers_.remove_if(old->session->session_id(), [&](uint64_t p) { return p == peer_node_id; });
      // The peer is reached routed now, even through its own address: the
      // endpoint index names direct sessions only, as after a routed connect.
      if (old->path.is_direct()) {
        tables_.endpoint_peers_.remove_if(old->path.endpoint, [&](uint64_t p) { return p == peer_node_id; });
        tables_.routes_->clear_neighbour_slots(peer_node_id);
      }
    }
    tables_.peer_endpoints_.insert(peer_node_id, source);
    out.route_sequence = tables_.routes_->add_route(peer_node_id, source);
    tables_.session_peers_.insert(keys.session_id, peer_node_id);
    out.registered = true;
    out.session_id = keys.session_id;
    node_.counters_.sessions_registered.fetch_add(1, std::memory_order_relaxed);
  }
  rebuild_entity_bindings();
  return out;
}

void NodeSessions::roll_back_routed(uint64_t peer_node_id, const PeerEndpoint& source, const RoutedRegistration& reg) {
  std::unique_lock lock(tables_.registration_lock_);
  {
    std::lock_guard stripe(tables_.stripes_[peer_node_id % tables_.stripes_.size()]);
    tables_.peers_.remove_if(peer_node_id, [&](const PeerEntry& e) { return e.session == reg.session; });
    tables_.peer_endpoints_.remove_if(peer_node_id, [&](const PeerEndpoint& e) { return e == source; });
    tables_.session_peers_.remove_if(reg.session_id, [&](uint64_t p) { return p == peer_node_id; });
    if (reg.route_sequence) tables_.routes_->remove_explicit_if(peer_node_id, *reg.route_sequence, source);
  }
  if (reg.session) reg.session->streams().send_room().retire();
  rebuild_entity_bindings();
}

void NodeSessions::index_direct_endpoint(uint64_t peer_node_id, const PeerEndpoint& endpoint) {
  std::lock_guard stripe(tables_.stripes_[peer_node_id % tables_.stripes_.size()]);
  auto e = tables_.peers_.get(peer_node_id);
  if (e && e->path.is_direct() && e->path.endpoint == endpoint) tables_.endpoint_peers_.insert(endpoint, peer_node_id);
}

void NodeSessions::rebuild_entity_bindings() {
  // The caller released the stripe; the registration lock is taken here if the
  // caller does not hold it (every caller in this file does).
  const uint64_t g = tables_.binding_generation_.load(std::memory_order_acquire);
  if (g == UINT64_MAX) return;
  if (g == UINT64_MAX - 1) {
    tables_.binding_generation_.store(UINT64_MAX, std::memory_order_release);
    return;
  }
  auto snapshot = std::make_shared<EntityBindingSnapshot>();
  std::set<Key32> contested;
  for (uint64_t peer_id : tables_.peer_entities_.keys()) {
    auto entity = tables_.peer_entities_.get(peer_id);
    if (!entity) continue;
    // An entity whose peer has no session entry is bound to nobody, and
    // another peer's claim to it does not stand either.
    auto first = tables_.peers_.get(peer_id);
    if (!first || !first->session) {
      contested.insert(*entity);
      continue;
    }
    auto again = tables_.peer_entities_.get(peer_id);
    auto second = tables_.peers_.get(peer_id);
    if (!again || *again != *entity || !second || second->session != first->session ||
        second->path.kind != first->path.kind) {
      contested.insert(*entity);
      continue;
    }
    EntityBinding b{!first->path.is_direct(), peer_id, first->session->session_id()};
    if (!snapshot->emplace(*entity, b).second) contested.insert(*entity);
  }
  for (const auto& c : contested) snapshot->erase(c);
  tables_.bindings_.store(std::move(snapshot));
  tables_.binding_generation_.store(g + 1, std::memory_order_release);
  ++tables_.binding_changes_;
}

Duration NodeSessions::silence_limit() const {
  return std::min(node_.config_.session_timeout, saturating_mul(node_.config_.heartbeat_interval, 3));
}

void NodeSessions::check_peer_liveness(bool after_connect) {
  // A new session makes the node known beyond its new peer at once; a
  // refresh repeats that within the spacing.
  node_.discovery().trigger_pingwave(after_connect);
  if (node_.sensing_) tables_.session_epoch_.bump();
}

void NodeSessions::liveness_sweep() {
  // Idle streams.
  const uint64_t idle_limit = to_ns(node_.config_.long_sweep_interval);
  const uint64_t wall_now = wire::cached_unix_nanos();
  for_each_peer([&](const uint64_t&, const PeerEntry& e) {
    if (!e.session) return;
    auto& streams = e.session->streams();
    std::vector<std::pair<uint64_t, uint64_t>> by_age;  // last activity, id
    streams.for_each([&](uint64_t id, const std::shared_ptr<wire::StreamEntry>& s) {
      by_age.emplace_back(s->last_activity.load(std::memory_order_relaxed), id);
    });
    std::sort(by_age.begin(), by_age.end());
    size_t left = by_age.size();
    for (const auto& [last, id] : by_age) {
      const bool idle = wall_now > last && wall_now - last > idle_limit;
      if (!idle && left <= node_.config_.max_streams_per_session) break;
      streams.close_stream(id);
      --left;
    }
  });

  // The failure detector's pass (the node event hook runs for each death).
  liveness().pass();

  // Eviction of peers dead and silent for thirty session timeouts.
  const uint64_t retention = to_ns(saturating_mul(node_.config_.session_timeout, 30));
  for (uint64_t id : liveness().failed_peers()) {
    auto entry = peer(id);
    if (!entry || !entry->session) continue;
    const uint64_t heard = entry->session->last_received.load(std::memory_order_acquire);
    const uint64_t idle = wall_now > heard ? wall_now - heard : 0;
    if (idle <= retention) continue;
    const auto seen = entry->session;
    bool removed = false;
    {
      std::lock_guard reg(tables_.registration_lock_);
      {
        std::lock_guard stripe(tables_.stripes_[id % tables_.stripes_.size()]);
        removed = tables_.peers_.remove_if(id, [&](const PeerEntry& e) { return e.session == seen; });
        if (removed) {
          retire_superseded_session(*entry);
          if (entry->path.is_direct())
            tables_.endpoint_peers_.remove_if(entry->path.endpoint, [&](uint64_t p) { return p == id; });
          tables_.session_peers_.remove_if(seen->session_id(), [&](uint64_t p) { return p == id; });
          tables_.peer_endpoints_.remove(id);
          node_.proofs().forget_peer(id);
          peer_stamps().remove(id);
        }
      }
      if (removed && tables_.peer_entities_.remove(id)) rebuild_entity_bindings();
    }
    if (!removed) continue;
    routes().clear_neighbour_slots(id);
    tables_.peer_subnet_ids_.remove(id);
    node_.streams().forget_peer_streams(id);
    liveness().remove_if_session(id, seen->session_id());
    node_.forget_withdrawn(id);
    node_.counters_.evictions.fetch_add(1, std::memory_order_release);  // last: the eviction is complete
  }
}

}  // namespace orv::mesh
