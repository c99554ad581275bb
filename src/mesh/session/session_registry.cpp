// The session registry: one current session per peer node id, the tables
// that find it (by node id, session id and endpoint), the routes that go
// with a registration, the retirement of a displaced session, and the
// entity bindings rebuilt whenever sessions or proven entities change.
#include <cstring>
#include <set>

#include "mesh/mesh_node.h"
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

std::shared_ptr<wire::MeshPeerSession> MeshNode::make_session(const wire::SessionKeys& keys,
                                                              const PeerEndpoint& endpoint) {
  return wire::MeshPeerSession::make(keys, endpoint, config_.packet_pool_size, config_.default_stream_reliable,
                                     clock_);
}

std::shared_ptr<wire::MeshPeerSession> MeshNode::session_of(uint64_t peer_node_id) const {
  std::shared_ptr<wire::MeshPeerSession> s;
  sessions_.peers_.read_locked(peer_node_id, [&](const PeerEntry& e) { s = e.session; });
  return s;
}

std::optional<uint64_t> MeshNode::session_id_of(uint64_t peer_node_id) const {
  auto s = session_of(peer_node_id);
  if (!s) return std::nullopt;
  return s->session_id();
}

void MeshNode::add_route(uint64_t destination, const SocketAddr& next_hop) {
  sessions_.routes_->add_route(destination, PeerEndpoint::direct(next_hop));
}

void MeshNode::retire_superseded_session(const PeerEntry& old) {
  sessions_.call_registry_->retire_session(call_session_key(old.peer, old.session->session_id(), old.incarnation));
  // A sender waiting for room on the old session moves to the new one or ends.
  old.session->streams().send_room().retire();
}

std::optional<uint64_t> MeshNode::register_session(uint64_t peer_node_id, PeerPath path, const wire::SessionKeys& keys,
                                                   std::optional<uint64_t> expected_session) {
  std::unique_lock reg(sessions_.registration_lock_);
  {
    // Every writer of a peer's entry holds its stripe, so what is read here
    // stays current until the write below.
    std::lock_guard stripe(sessions_.stripes_[peer_node_id % sessions_.stripes_.size()]);
    std::optional<PeerEntry> old = sessions_.peers_.get(peer_node_id);
    if (expected_session && (!old || old->session->session_id() != *expected_session)) return std::nullopt;
    // The same handshake read twice (its answer can arrive more than once)
    // gives the same keys: a session made anew from them would start its
    // nonces over, so the one that stands is kept.
    if (old && old->incarnation == keys.handshake_hash)
      return old->session->session_id();
    auto session = make_session(keys, path.endpoint);
    sessions_.peers_.insert(peer_node_id, PeerEntry{path, session, peer_node_id, keys.remote_static, keys.handshake_hash,
                                          std::nullopt});
    sessions_.peer_endpoints_.insert(peer_node_id, path.endpoint);
    if (old) {
      retire_superseded_session(*old);
      sessions_.session_peers_.remove_if(old->session->session_id(), [&](uint64_t p) { return p == peer_node_id; });
      if (old->path.is_direct() && (!path.is_direct() || old->path.endpoint != path.endpoint))
        sessions_.endpoint_peers_.remove_if(old->path.endpoint, [&](uint64_t p) { return p == peer_node_id; });
    }
    sessions_.session_peers_.insert(session->session_id(), peer_node_id);
    if (path.is_direct()) {
      sessions_.routes_->set_neighbour_route(peer_node_id, path.endpoint, peer_node_id);
      if (old && old->path.endpoint != path.endpoint)
        sessions_.routes_->move_peer_endpoint(peer_node_id, old->path.endpoint, path.endpoint);
      sessions_.endpoint_peers_.insert(path.endpoint, peer_node_id);
    } else {
      sessions_.routes_->add_route(peer_node_id, path.endpoint);
      if (old && old->path.is_direct()) sessions_.routes_->clear_neighbour_slots(peer_node_id);
    }
    counters_.sessions_registered.fetch_add(1, std::memory_order_relaxed);
    // The displaced session itself goes when its last holder lets go.
  }
  rebuild_entity_bindings();
  // An answer to an earlier opening to the peer, read from now on, would
  // give a session the peer has replaced with this one.
  handshakes_.forget_openings(handshake_prologue(node_id_, peer_node_id));
  return keys.session_id;
}

bool MeshNode::keeps_session_against_routed(const PeerEntry& e, const PeerEndpoint& source,
                                            const Key32& first_message_key) const {
  wire::MeshPeerSession& s = *e.session;
  const uint64_t now = wire::cached_unix_nanos();
  const uint64_t last = s.last_received.load(std::memory_order_acquire);
  auto within = [&](Duration limit) { return now <= last || now - last <= to_ns(limit); };
  if (e.first_message_key == first_message_key) return true;  // the same message 1 again
  if (e.path.endpoint != source) return within(config_.address_change_idle_limit.value_or(config_.session_timeout));
  // Through the same neighbour: a message 1 replayed from an old handshake
  // must not displace a session its peer is using (authenticated traffic
  // within the silence limit), and a busy session is kept for the guard
  // time; the peer's own re-handshake gets through once the old session
  // falls silent.
  const bool carried = s.received_authenticated.load(std::memory_order_acquire);
  if (carried && within(silence_limit())) return true;
  if (!within(config_.rehandshake_guard_time.value_or(config_.handshake_timeout))) return false;
  bool busy = false;
  s.streams().for_each([&](uint64_t, const std::shared_ptr<wire::StreamEntry>& st) {
    std::lock_guard l(st->mode_mu);
    if (st->mode && st->mode->has_unacked()) busy = true;
  });
  return busy;
}

MeshNode::RoutedRegistration MeshNode::register_routed_session(uint64_t peer_node_id, const PeerEndpoint& source,
                                                               const Key32& first_message_key,
                                                               const wire::SessionKeys& keys,
                                                               const RouteHeader& header) {
  RoutedRegistration out;
  // A message 1 straight from the address the initiator announces as its
  // own is its direct-path upgrade: it replaces a routed session however
  // busy that is, since heartbeats through the forwarder would otherwise
  // keep the routed path forever. Read before the locks: the fold has its own.
  std::optional<SocketAddr> announced;
  if (header.hops == 0 && source.is_direct()) announced = traversal_.peer_reflex_addr(peer_node_id);
  const bool from_announced = announced && *announced == source.direct_addr();
  std::unique_lock reg(sessions_.registration_lock_);
  {
    std::lock_guard stripe(sessions_.stripes_[peer_node_id % sessions_.stripes_.size()]);
    std::optional<PeerEntry> old = sessions_.peers_.get(peer_node_id);
    const bool upgrade = old && from_announced && !old->path.is_direct() && old->path.endpoint != source &&
                         old->first_message_key != first_message_key;
    if (old && !upgrade && keeps_session_against_routed(*old, source, first_message_key)) {
      counters_.routed_registrations_refused.fetch_add(1, std::memory_order_relaxed);
      return out;
    }
    out.session = make_session(keys, source);
    std::optional<uint64_t> via;
    if (auto owner = sessions_.endpoint_peers_.get(source); owner && *owner != peer_node_id) via = owner;
    PeerPath path{PeerPath::Kind::Routed, source, via, header.hops != 0};
    sessions_.peers_.insert(peer_node_id, PeerEntry{path, out.session, peer_node_id, keys.remote_static, keys.handshake_hash,
                                          first_message_key});
    if (old) {
      retire_superseded_session(*old);
      sessions_.session_peers_.remove_if(old->session->session_id(), [&](uint64_t p) { return p == peer_node_id; });
      if (old->path.is_direct()) {
        if (old->path.endpoint != source)
          sessions_.endpoint_peers_.remove_if(old->path.endpoint, [&](uint64_t p) { return p == peer_node_id; });
        sessions_.routes_->clear_neighbour_slots(peer_node_id);
      }
    }
    sessions_.peer_endpoints_.insert(peer_node_id, source);
    out.route_sequence = sessions_.routes_->add_route(peer_node_id, source);
    sessions_.session_peers_.insert(keys.session_id, peer_node_id);
    out.registered = true;
    out.session_id = keys.session_id;
    counters_.sessions_registered.fetch_add(1, std::memory_order_relaxed);
  }
  rebuild_entity_bindings();
  return out;
}

void MeshNode::roll_back_routed(uint64_t peer_node_id, const PeerEndpoint& source, const RoutedRegistration& reg) {
  std::unique_lock lock(sessions_.registration_lock_);
  {
    std::lock_guard stripe(sessions_.stripes_[peer_node_id % sessions_.stripes_.size()]);
    sessions_.peers_.remove_if(peer_node_id, [&](const PeerEntry& e) { return e.session == reg.session; });
    sessions_.peer_endpoints_.remove_if(peer_node_id, [&](const PeerEndpoint& e) { return e == source; });
    sessions_.session_peers_.remove_if(reg.session_id, [&](uint64_t p) { return p == peer_node_id; });
    if (reg.route_sequence) sessions_.routes_->remove_explicit_if(peer_node_id, *reg.route_sequence, source);
  }
  if (reg.session) reg.session->streams().send_room().retire();
  rebuild_entity_bindings();
}

void MeshNode::rebuild_entity_bindings() {
  // The caller released the stripe; sessions_.registration_lock_ is taken here if the
  // caller does not hold it (every caller in this file does).
  const uint64_t g = sessions_.binding_generation_.load(std::memory_order_acquire);
  if (g == UINT64_MAX) return;
  if (g == UINT64_MAX - 1) {
    sessions_.binding_generation_.store(UINT64_MAX, std::memory_order_release);
    return;
  }
  auto snapshot = std::make_shared<EntityBindingSnapshot>();
  std::set<Key32> contested;
  for (uint64_t peer_id : sessions_.peer_entities_.keys()) {
    auto entity = sessions_.peer_entities_.get(peer_id);
    auto first = sessions_.peers_.get(peer_id);
    if (!entity || !first || !first->session) continue;
    auto again = sessions_.peer_entities_.get(peer_id);
    auto second = sessions_.peers_.get(peer_id);
    if (!again || *again != *entity || !second || second->session != first->session ||
        second->path.kind != first->path.kind) {
      contested.insert(*entity);
      continue;
    }
    EntityBinding b{!first->path.is_direct(), peer_id, first->session->session_id()};
    if (!snapshot->emplace(*entity, b).second) contested.insert(*entity);
  }
  for (const auto& c : contested) snapshot->erase(c);
  sessions_.bindings_.store(std::move(snapshot));
  sessions_.binding_generation_.store(g + 1, std::memory_order_release);
  ++sessions_.binding_changes_;
}

void MeshNode::check_peer_liveness(bool after_connect) {
  // A new session makes the node known beyond its new peer at once; a
  // refresh repeats that within the spacing.
  discovery_.trigger_pingwave(after_connect);
  if (sensing_) sessions_.session_epoch_.bump();
}

}  // namespace orv::mesh
