// What the node does when the liveness table declares a peer failed, and
// when a failed peer is heard again. A failure first moves the sensing work
// that depended on the peer (when sensing is on), then withdraws the routes
// that lead through the peer (unless the event is stale: the peer
// reconnected or recovered since), its channel subscriptions, its subnet
// admission state and assigned subnet, its proven entity, its capability
// entries (so queries stop finding it) and what was seen of its
// announcements (a restart numbers them from 1 again), the channel tokens
// it presented and the reply subscriptions made with it, its link in the
// proximity graph and its direct-upgrade schedule, and tells the other
// peers in a route withdrawal. The peer's session itself stays until the
// heartbeat loop's eviction. A recovery puts a route to the peer back; when
// the peer is heard again on the session that outlived its failure, it also
// gets back its channel subscriptions and the token chains they rest on,
// its proven entity, its assigned subnet and what it announced (queries
// find it again, and this node relays it again): the peer was never told they
// went, and on that session it would never offer them again (its
// subscriptions would stay silent, its calls refused).
#include "mesh/discovery/announce.h"
#include "mesh/mesh_node.h"
#include "mesh/rpc/mesh_rpc_host.h"
#include "mesh/sensing/sensing_node.h"

namespace orv::mesh {

void MeshNode::node_event_hook(const PeerLivenessEvent& event) {
  const uint64_t peer = event.node_id;
  // A failure the peer has recovered from since (the receive thread heard
  // it while this event waited its turn) withdraws nothing.
  auto recovered = [&] {
    return event.liveness_epoch != 0 && !sessions_.is_current_liveness_epoch(peer, event.liveness_epoch);
  };
  if (recovered()) return;
  // Sensing rows served through the peer move to other paths first, then
  // the session epoch moves so that its watchers look again.
  if (sensing_) {
    sensing_->on_peer_lost(peer);
    sessions_.tables_.session_epoch_.bump();
  }
  // Routes (stale events withdraw nothing).
  const auto current = sessions_.session_id_of(peer);
  const bool stale = (event.session_id != 0 && current && *current != event.session_id) ||
                     (event.liveness_epoch != 0 && !sessions_.is_current_liveness_epoch(peer, event.liveness_epoch));
  if (auto endpoint = sessions_.endpoint_of(peer); endpoint && !stale) sessions_.routes().withdraw_peer(peer, endpoint);
  // Kept for the session that stays, should the peer come back on it (or
  // have come back by the time this ends).
  WithdrawnPeer withdrawn;
  if (current && (event.session_id == 0 || *current == event.session_id)) {
    withdrawn.session_id = *current;
    withdrawn.memberships = channels_.roster().memberships_of(peer);
    withdrawn.entity = sessions_.peer_entity(peer);
    withdrawn.proven_session = proofs().proven_session(peer);
    withdrawn.subnet_id = sessions_.peer_subnet(peer);
  }
  // Channel subscriptions: the peer leaves every roster it is in.
  std::vector<wire::ChannelName> released = channels_.roster().remove_peer(peer);
  // Subnet admission state.
  sessions_.tables_.peer_subnet_ids_.remove(peer);
  org().subnet_admission().forget_peer(peer);
  if (auto record = org().subnet_admission().records().get(peer)) org().subnet_admission().records().remove_if_same(*record);
  // The proven entity and its origin mapping.
  std::optional<Key32> entity;
  {
    std::lock_guard lock(sessions_.tables_.registration_lock_);
    entity = sessions_.tables_.peer_entities_.remove(peer);
    proofs().forget_peer(peer);
    if (entity) sessions_.rebuild_entity_bindings();
  }
  if (entity) {
    const uint64_t origin = identity::derive_origin_hash(identity::EntityId(*entity));
    sessions_.tables_.origin_index_.remove_if(origin, [&](uint64_t owner) { return owner == peer; });
  }
  // What the peer announced: node queries stop finding it now, not when
  // its announcement's lifetime runs out.
  withdrawn.capabilities = islands_.take_capability_publisher(peer);
  // Nor may a copy of what it announced, relayed back, bring it back.
  withdrawn.announcement = discovery_.announcements().withdraw_peer(peer);
  // The failure is registered; tokens the peer presented and the reply
  // subscriptions made with it go.
  sessions_.tables_.failed_peers_.record(peer);
  withdrawn.tokens = channels_.channel_guard().take_peer_tokens(peer);
  {
    std::lock_guard lock(withdrawn_mu_);
    if (withdrawn.session_id != 0) {
      if (auto entry = sessions_.peer(peer); entry && entry->session && entry->session->session_id() == withdrawn.session_id)
        entry->session->peer_withdrawn.store(true, std::memory_order_relaxed);
      withdrawn_.insert_or_assign(peer, std::move(withdrawn));
    } else {
      withdrawn_.erase(peer);
    }
  }
  if (auto rpc = rpc_.rpc_host_if_made()) rpc->subscriptions().forget_target(peer);
  if (auto migrations = migration_.migration_handler()) migrations->on_peer_lost(peer);  // its migrations end
  // The other peers learn that the lost peer is not reached through us.
  if (config_.relay_cleanup) relays_.spawn_route_withdrawal(peer);
  // This node's own link to the peer, and its direct-upgrade schedule.
  discovery_.proximity().remove_edge(node_key(node_id_), node_key(peer));
  traversal_.state().upgrades.remove(peer);
  released.clear();  // channel names go last, with no table lock held
  // A recovery that came while this ran found nothing kept yet to give
  // back, and the peer will not recover again: it is given back here.
  if (recovered()) give_back_withdrawn(peer);
}

void MeshNode::node_recovery_hook(const PeerLivenessEvent& event) {
  const uint64_t peer = event.node_id;
  auto entry = sessions_.peer(peer);
  const bool current = entry && entry->session &&
                       (event.session_id == 0 || entry->session->session_id() == event.session_id) &&
                       (event.liveness_epoch == 0 || sessions_.is_current_liveness_epoch(peer, event.liveness_epoch));
  if (current && !give_back_withdrawn(peer))
    sessions_.routes().restore_peer(peer, entry->path.endpoint, entry->path.is_direct());
  // Sensing work may move back to the recovered peer.
  if (sensing_) sessions_.tables_.session_epoch_.bump();
}

std::optional<MeshNode::WithdrawnPeer> MeshNode::take_withdrawn(uint64_t peer) {
  std::lock_guard lock(withdrawn_mu_);
  auto node = withdrawn_.extract(peer);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

bool MeshNode::give_back_withdrawn(uint64_t peer) {
  auto withdrawn = take_withdrawn(peer);
  if (!withdrawn) return false;
  auto entry = sessions_.peer(peer);
  if (!entry || !entry->session) return false;
  entry->session->peer_withdrawn.store(false, std::memory_order_relaxed);
  // Only the session that outlived the failure gets back what it had: a
  // newer one starts from what it sets up itself.
  if (entry->session->session_id() != withdrawn->session_id) return false;
  sessions_.routes().restore_peer(peer, entry->path.endpoint, entry->path.is_direct());
  restore_withdrawn(peer, std::move(*withdrawn));
  return true;
}

void MeshNode::restore_withdrawn(uint64_t peer, WithdrawnPeer withdrawn) {
  if (withdrawn.entity) {
    auto lock = sessions_.lock_registration();
    // Unless the peer proved or was given an entity since.
    if (!sessions_.peer_entity(peer))
      sessions_.bind_entity(peer, *withdrawn.entity, identity::derive_origin_hash(identity::EntityId(*withdrawn.entity)));
    if (withdrawn.proven_session && *withdrawn.proven_session == withdrawn.session_id &&
        sessions_.peer_entity(peer) == withdrawn.entity)
      proofs().restore_proven_session(peer, withdrawn.session_id);
  }
  if (withdrawn.subnet_id && !sessions_.peer_subnet(peer))
    sessions_.tables_.peer_subnet_ids_.insert(peer, *withdrawn.subnet_id);
  channels_.channel_guard().restore_peer_tokens(peer, std::move(withdrawn.tokens));
  // Queries find it again; an announcement it made since stands.
  islands_.put_back_capability_publisher(peer, std::move(withdrawn.capabilities));
  discovery_.announcements().give_back_peer(peer, std::move(withdrawn.announcement));
  // A subscription the peer made since stands as it made it.
  auto now_on = channels_.roster().channels_of(peer);
  for (auto& [channel, group] : withdrawn.memberships) {
    if (now_on && now_on->contains(channel)) continue;
    channels_.roster().add(channel, peer, std::move(group));
  }
}

}  // namespace orv::mesh
