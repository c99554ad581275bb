// The node's NAT state: reflex probes to one peer and their answers, the
// classification sweep over every peer, the host's reflex override, and the
// peers' advertised class, reflex address and keys read back from the
// capability fold.
#include <algorithm>

#include "behavior/capability_filter.h"
#include "common/async.h"
#include "mesh/discovery/announce.h"
#include "mesh/mesh_node.h"
#include "mesh/traversal/node_traversal.h"

namespace orv::mesh {
namespace {

using TR = Result<SocketAddr, TraversalError>;

TraversalError traversal_error(TraversalErrorKind kind, std::string detail = {}) {
  return TraversalError{kind, std::move(detail)};
}

// Walks the capability records a node published, in the fold's order.
template <class F>
void for_each_record(const behavior::Fold& fold, uint64_t node_id, F&& f) {
  fold.read_publishers([&](const behavior::FoldEntries& entries, const auto& by_publisher) {
    auto keys = by_publisher.find(node_id);
    if (keys == by_publisher.end()) return;
    for (const behavior::EntryKey& key : keys->second) {
      auto it = entries.find(key);
      if (it == entries.end()) continue;
      if (auto* e = std::get_if<behavior::CapabilityEntry>(&it->second.payload); e && f(*e)) return;
    }
  });
}

}  // namespace

NatClass NodeTraversal::peer_nat_type(uint64_t peer_node_id) const {
  NatClass found = NatClass::Unknown;
  for_each_record(node_.islands().folds().capability, peer_node_id, [&](const behavior::CapabilityEntry& e) {
    for (const auto& tag : e.tags) {
      if (auto c = nat_class_from_tag(tag)) {
        found = *c;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<SocketAddr> NodeTraversal::peer_reflex_addr(uint64_t peer_node_id) const {
  std::optional<SocketAddr> found;
  for_each_record(node_.islands().folds().capability, peer_node_id, [&](const behavior::CapabilityEntry& e) {
    found = e.reflex_addr;
    return found.has_value();
  });
  return found;
}

std::optional<Key32> NodeTraversal::peer_noise_pubkey(uint64_t peer_node_id) const {
  std::optional<Key32> found;
  for_each_record(node_.islands().folds().capability, peer_node_id, [&](const behavior::CapabilityEntry& e) {
    if (e.noise_pubkey) {
      Key32 k;
      std::copy(e.noise_pubkey->begin(), e.noise_pubkey->end(), k.begin());
      found = k;
    }
    return found.has_value();
  });
  return found;
}

bool NodeTraversal::peer_has_tag(uint64_t peer_node_id, std::string_view tag) const {
  bool found = false;
  for_each_record(node_.islands().folds().capability, peer_node_id, [&](const behavior::CapabilityEntry& e) {
    found = std::find(e.tags.begin(), e.tags.end(), tag) != e.tags.end();
    return found;
  });
  return found;
}

std::pair<uint8_t, std::optional<SocketAddr>> NodeTraversal::nat_pair() const {
  std::lock_guard lock(state_.nat_->nat_mu);
  return {nat_class(), reflex_addr()};
}

void NodeTraversal::set_nat_class(NatClass c) {
  if (state_.nat_class_.exchange(uint8_t(c), std::memory_order_acq_rel) == uint8_t(c)) return;
  // Another class changes which pairs are worth a direct try: all due now.
  const uint64_t now = node_.clock_->monotonic_ns();
  state_.nat_->upgrades.update_all([&](const uint64_t&, NatTraversalState::UpgradeEntry& e) {
    e.next_attempt_ns = now;
    e.failures = 0;
    e.direct = false;
    return false;
  });
}

void NodeTraversal::set_reflex_override(const SocketAddr& external) {
  std::lock_guard lock(state_.nat_->nat_mu);
  state_.reflex_addr_.store(std::make_shared<const SocketAddr>(external));
  set_nat_class(NatClass::Open);
  state_.reflex_override_active_.store(true, std::memory_order_release);
  // The next announcement is not held back and carries the new pair.
  node_.discovery().announcements().throttle().reset();
}

void NodeTraversal::clear_reflex_override() {
  std::lock_guard lock(state_.nat_->nat_mu);
  if (!state_.reflex_override_active_.exchange(false, std::memory_order_acq_rel)) return;
  state_.reflex_addr_.store(nullptr);
  set_nat_class(NatClass::Unknown);
  node_.discovery().announcements().throttle().reset();
}

void NodeTraversal::set_nat_state_for_testing(NatClass c, std::optional<SocketAddr> reflex) {
  std::lock_guard lock(state_.nat_->nat_mu);
  state_.reflex_override_active_.store(false, std::memory_order_release);
  set_nat_class(c);
  state_.reflex_addr_.store(reflex ? std::make_shared<const SocketAddr>(*reflex) : nullptr);
  node_.discovery().announcements().throttle().reset();
}

asio::awaitable<Result<SocketAddr, TraversalError>> NodeTraversal::probe_reflex(uint64_t peer_node_id) {
  auto self = node_.shared_from_this();
  auto endpoint = node_.sessions().endpoint_of(peer_node_id);
  if (!endpoint || !endpoint->is_direct()) co_return TR(fail(traversal_error(TraversalErrorKind::PeerNotReachable)));
  auto nat = state_.nat_;
  const uint64_t seq = nat->next_seq();
  NatTraversalState::ReflexWait wait{seq, {}};
  auto done = wait.done;
  if (auto old = nat->reflex_probes.remove(peer_node_id)) old->done.close();
  nat->reflex_probes.insert(peer_node_id, std::move(wait));
  auto drop_own = [&] {
    nat->reflex_probes.remove_if(peer_node_id, [&](const auto& w) { return w.seq == seq; });
  };

  // The request goes to the node that owns the endpoint: the peer itself
  // when its path is direct.
  MeshResult<void> sent = fail(AdapterError::connection("unknown peer"));
  if (auto owner = node_.sessions().peer_at(*endpoint))
    sent = co_await node_.sessions().send_to_peer(*owner, kReflexProbe, wire::SharedBytes{});
  if (!sent) {
    drop_own();
    co_return TR(fail(traversal_error(TraversalErrorKind::Transport, sent.error().to_string())));
  }
  auto got = co_await with_timeout(done.wait(), node_.config().traversal.reflex_probe_timeout);
  if (!got) {
    if (auto late = done.try_take(); late && *late) co_return std::move(**late);
    drop_own();
    co_return TR(fail(traversal_error(TraversalErrorKind::ReflexTimeout)));
  }
  if (!*got) co_return TR(fail(traversal_error(TraversalErrorKind::ReflexTimeout)));
  co_return std::move(**got);
}

void NodeTraversal::receive_reflex_probes(const std::vector<wire::SharedBytes>& events, uint64_t sender) {
  if (sender == 0) return;
  for (const auto& event : events) {
    if (event.size() == 0) {
      std::optional<PeerPath> path;
      node_.sessions().read_peer(sender, [&](const PeerEntry& e) { path = e.path; });
      // The answer is where this node sends the sender's datagrams: its
      // own address on a direct path, the next hop on a routed one. Requests
      // over a relay, and requests from an address cut off from this node,
      // get no answer.
      if (!path || !path->endpoint.is_direct() || node_.sessions().is_blocked(path->endpoint)) continue;
      auto answer = wire_addr_bytes(path->endpoint.direct_addr());
      node_.sessions().spawn_send(sender, kReflexProbe, wire::SharedBytes::copy_of(answer));
    } else if (event.size() == kWireAddrLen) {
      auto addr = read_wire_addr(event.span());
      if (!addr) continue;
      if (auto wait = state_.nat_->reflex_probes.remove(sender)) wait->done.set(*addr);
    }
  }
}

asio::awaitable<void> NodeTraversal::reclassify_nat() {
  auto self = node_.shared_from_this();
  auto nat = state_.nat_;
  if (nat->sweep_running.exchange(true, std::memory_order_acq_rel)) co_return;
  struct Running {
    std::shared_ptr<NatTraversalState> nat;
    ~Running() { nat->sweep_running.store(false, std::memory_order_release); }
  } running{nat};
  if (reflex_override_active()) co_return;
  const auto peers = node_.sessions().peer_ids();
  if (peers.size() < 2) co_return;
  const SocketAddr local = node_.local_addr();

  // One probe per peer, all at once; results kept in snapshot order.
  struct Sweep {
    std::mutex mu;
    std::vector<std::optional<SocketAddr>> results;
    size_t remaining = 0;
    OneShot<bool> all_done;
  };
  auto sweep = std::make_shared<Sweep>();
  sweep->results.resize(peers.size());
  sweep->remaining = peers.size();
  for (size_t i = 0; i < peers.size(); ++i) {
    spawn([](std::weak_ptr<MeshNode> weak, std::shared_ptr<Sweep> sw, size_t index,
             uint64_t peer) -> asio::awaitable<void> {
      std::optional<SocketAddr> seen;
      if (auto node = weak.lock()) {
        auto got = co_await node->traversal().probe_reflex(peer);
        if (got) seen = *got;
      }
      std::lock_guard lock(sw->mu);
      sw->results[index] = seen;
      if (--sw->remaining == 0) sw->all_done.set(true);
    }(node_.weak_from_this(), sweep, i, peers[i]));
  }
  auto finished = co_await with_timeout(sweep->all_done.wait(), node_.config().traversal.nat_sweep_timeout);
  if (!finished && !sweep->all_done.is_ready()) co_return;

  std::vector<std::pair<uint64_t, SocketAddr>> observations;
  {
    std::lock_guard lock(sweep->mu);
    for (size_t i = 0; i < peers.size(); ++i)
      if (sweep->results[i]) observations.emplace_back(peers[i], *sweep->results[i]);
  }
  if (observations.empty()) co_return;
  const NatClass cls = classify_observations(observations, local);
  std::lock_guard lock(nat->nat_mu);
  if (reflex_override_active() || cls == NatClass::Unknown) co_return;
  set_nat_class(cls);
  state_.reflex_addr_.store(std::make_shared<const SocketAddr>(observations.back().second));
}

}  // namespace orv::mesh
