#include "mesh/sensing/sensing_node.h"

#include <algorithm>
#include <chrono>

#include "behavior/fold.h"
#include "common/async.h"
#include "identity/entity_keypair.h"
#include "mesh/mesh_node.h"
#include "mesh/session/peer_send.h"
#include "mesh/org_sensing/sensing_org.h"
#include "mesh/org_sensing/sensing_org_host.h"
#include "sensing/audience_proof.h"
#include "sensing/owner.h"

namespace orv::mesh {

using sensing::Instant;
using sensing::SensingControlMessage;
using sensing::SensingRowKey;
using sensing::SensingTarget;

namespace {

bool is_zero(const sensing::Duration& d) { return d.secs == 0 && d.nanos == 0; }

sensing::Duration min_dur(const sensing::Duration& a, const sensing::Duration& b) { return b < a ? b : a; }

// The verified owner binding of a node's announcement, as the capability
// index keeps it: the certificate's subject is the announcer and its org
// signed it.
std::optional<behavior::OwnerBinding> owner_binding_of(const MeshNode& node, uint64_t id) {
  std::optional<behavior::OwnerBinding> found;
  node.islands().folds().capability.read_publishers([&](const auto& entries, const auto& by_publisher) {
    auto keys = by_publisher.find(id);
    if (keys == by_publisher.end()) return;
    for (const auto& key : keys->second) {
      auto it = entries.find(key);
      if (it == entries.end()) continue;
      const auto* entry = std::get_if<behavior::CapabilityEntry>(&it->second.payload);
      if (entry && entry->owner && identity::derive_node_id(entry->owner->subject) == id) {
        found = entry->owner;
        return;
      }
    }
  });
  return found;
}

// A node's entity key: proven by the node itself, or named by the verified
// owner certificate its announcement carries (a producer several hops away
// has proven nothing to this node).
std::optional<Key32> entity_of(const MeshNode& node, uint64_t id) {
  if (auto proven = node.sessions().peer_entity(id)) return proven;
  if (auto binding = owner_binding_of(node, id)) return binding->subject.bytes;
  return std::nullopt;
}

}  // namespace

uint64_t sensing_next_hop(MeshNode& node, uint64_t target) {
  if (auto p = node.sessions().peer(target); p && p->session && p->path.is_direct()) return target;
  if (auto hop = node.sessions().routes().best(target)) {
    std::optional<uint64_t> via = hop->via;
    if (!via) via = node.sessions().peer_at(hop->next_hop);
    if (via && *via != node.node_id()) {
      if (auto p = node.sessions().peer(*via); p && p->session) return *via;
    }
  }
  return target;
}

NodeSensing::NodeSensing(std::weak_ptr<MeshNode> node, std::shared_ptr<const Clock> clock, uint64_t own_node_id,
                         sensing::Digest32 sensing_owner_root, bool owner_root_explicit,
                         sensing::Duration sensing_refresh_period)
    : node_(std::move(node)),
      clock_(std::move(clock)),
      self_(own_node_id),
      owner_root_(sensing_owner_root),
      owner_root_explicit_(owner_root_explicit),
      sensing_refresh_period_(sensing_refresh_period),
      registry_(kMinProviderPeriod, random::u64()),
      epoch_(sensing::AttestationEpoch::from_wall_clock()),
      org_(std::make_shared<NodeOrgSensing>(node_, clock_, own_node_id, sensing_refresh_period, &sensing_route_lock_,
                                            &sensing_audience_lock_)) {}

Instant NodeSensing::now() const { return sensing::Duration::from_nanos(clock_->monotonic_ns()); }

uint32_t NodeSensing::reply_gap_nanos(sensing::Duration refresh_period) {
  const auto half = refresh_period.total_nanos() / 2;
  return half < 100'000'000 ? static_cast<uint32_t>(half) : 100'000'000u;
}

void NodeSensing::flush(std::vector<Send>& sends) {
  if (sends.empty()) return;
  auto node = node_.lock();
  if (!node) return;
  // A host's own thread starts no send task: the next pass sends, in the
  // order they were asked for.
  if (!Runtime::current()) {
    std::lock_guard lock(mu_);
    for (auto& s : sends) outbox_.push_back(std::move(s));
    sends.clear();
    return;
  }
  for (auto& s : sends) {
    if (s.peer == 0 || s.peer == self_) continue;
    uint64_t to = s.peer;
    if (s.subprotocol == sensing::kSensingControlSubprotocol) {
      // Registrations and withdrawals travel hop by hop; the next hop
      // checks this node's entity, so it must have been proven to it.
      to = sensing_next_hop(*node, s.peer);
      ensure_proven(*node, to);
    }
    auto payload = wire::SharedBytes::copy_of(std::span<const uint8_t>(s.payload));
    // What the org's audience asks for leaves through the node's send
    // queue, in the order it was asked for; the rest is fire-and-forget.
    if (s.pooled)
      queue_peer_send(*node, to, s.stream_id, s.subprotocol, std::move(payload));
    else
      spawn_peer_send(*node, to, s.stream_id, s.subprotocol, std::move(payload));
  }
  sends.clear();
}

bool NodeSensing::ensure_proven(MeshNode& node, uint64_t peer) {
  if (node.proofs().proven_verifier_session(peer) == node.sessions().session_id_of(peer) && node.sessions().session_id_of(peer)) return true;
  {
    std::lock_guard lock(mu_);
    if (!proving_.emplace(peer, true).second) return false;
  }
  spawn([](std::weak_ptr<MeshNode> weak, uint64_t peer) -> asio::awaitable<void> {
    auto node = weak.lock();
    if (!node) co_return;
    (void)co_await node->proofs().identity_proof_exchange(peer);
    if (auto* s = node->sensing()) {
      std::lock_guard lock(s->mu_);
      s->proving_.erase(peer);
    }
  }(node_, peer));
  return false;
}

// ---------------------------------------------------------------- 0x0C02

void NodeSensing::on_control(uint64_t peer, const std::vector<wire::SharedBytes>& events) {
  auto node = node_.lock();
  if (!node) return;
  std::vector<Send> sends;
  const uint64_t applied_before = counters_.registrations_applied.load(std::memory_order_relaxed);
  const uint64_t floor_refusals_before = counters_.local_floor_refusals.load(std::memory_order_relaxed);
  tap_received(peer, sensing::kSensingControlSubprotocol, sensing::kSensingControlStreamId, events);
  for (const auto& event : events) {
    // A sender whose certificates kept failing is not heard until its block ends.
    if (event.size() > sensing::kMaxSensingMessageBytes || limiter(*node).is_throttled(peer)) {
      counters_.rejected.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    auto decoded = SensingControlMessage::decode(event.span());
    if (!decoded) {
      counters_.rejected.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    const SensingControlMessage& message = *decoded;
    // A sender whose entity is not known yet is passed over without a count.
    const auto sender_key = node->sessions().peer_entity(peer);
    if (!sender_key) continue;
    const identity::EntityId sender(*sender_key);
    const Instant t = now();
    // A registration may not claim the installed org's commitment: org
    // rows come only from certified registrations.
    if (message.kind == SensingControlMessage::Kind::kRegister || message.kind == SensingControlMessage::Kind::kRouted) {
      if (auto owner_state = node->org().org_slots().owner_state.load();
          owner_state && message.fields.owner_root == sensing::org_audience_digest(owner_state->owner_org().bytes)) {
        counters_.rejected.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
    }
    switch (message.kind) {
      case SensingControlMessage::Kind::kWithdraw:
        handle_withdraw(peer, message, t, sends);
        break;
      case SensingControlMessage::Kind::kRegister:
        // The node keeps no controller of its own: owner registrations have
        // nowhere to go, and routed ones carry sensing end to end.
        counters_.owner_registrations_dropped.fetch_add(1, std::memory_order_relaxed);
        break;
      case SensingControlMessage::Kind::kOrgRegister:
        break;
      case SensingControlMessage::Kind::kOrgRouted:
        handle_org_routed(*node, peer, message, sender, t, sends);  // sensing_org.cpp
        break;
      case SensingControlMessage::Kind::kRouted: {
        const std::optional<sensing::Digest32> root =
            owner_root_explicit_ ? std::optional<sensing::Digest32>(owner_root_) : std::nullopt;
        std::optional<identity::EntityId> owner_org;
        if (auto binding = owner_binding_of(*node, peer)) owner_org = identity::EntityId(binding->org_id.bytes);
        const auto owner = sensing::resolve_registration_owner(sender, message.fields.owner_root, root, owner_org);
        handle_routed(peer, message, owner, t, sends);
        break;
      }
    }
  }
  flush(sends);
  // A subscriber checks every attestation against this node's entity, the
  // key's state told to one refused for its interval too.
  if (counters_.registrations_applied.load(std::memory_order_relaxed) != applied_before ||
      counters_.local_floor_refusals.load(std::memory_order_relaxed) != floor_refusals_before)
    ensure_proven(*node, peer);
}

void NodeSensing::handle_routed(uint64_t peer, const SensingControlMessage& message, const sensing::Digest32& owner,
                                Instant t, std::vector<Send>& sends) {
  auto interest = sensing::verified_interest(message, counters_.decode);
  if (!interest) {
    if (is_digest_mismatch(interest.error())) counters_.rejected.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const auto& f = message.fields;
  if (is_zero(f.interval) || kMaxSensingPeriod < f.interval || is_zero(f.ttl)) return;
  // Only the node's sensing owner may register with it.
  if (f.owner_root != owner) {
    counters_.owner_mismatches.fetch_add(1, std::memory_order_relaxed);
    counters_.rejected.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (owner_root_ != owner) {
    counters_.owner_mismatches.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  apply_routed(peer, message, *interest, f.owner_root, nullptr, t, sends);
}

void NodeSensing::apply_routed(uint64_t peer, const SensingControlMessage& message,
                               const sensing::SensingInterest& interest, const sensing::Digest32& row_owner,
                               const identity::OrgId* org, Instant t, std::vector<Send>& sends) {
  const auto& f = message.fields;
  if (is_zero(f.interval) || kMaxSensingPeriod < f.interval || is_zero(f.ttl)) return;
  const sensing::Duration lease = min_dur(f.ttl, kMaxSensingPeriod);
  const SensingRowKey key{f.name, f.interest_digest, message.target};
  if (org && message.target != self_) {
    apply_org_relay(peer, message, interest, *org, key, lease, t, sends);
    return;
  }

  std::lock_guard lock(mu_);
  // An org row is filed only while the org its certificate was verified
  // against is still the installed one.
  if (org && !org_still_installed(*org)) return;
  const auto outcome = table_.upsert(key, SensingTarget::peer(peer), f.interval, lease, row_owner, t);
  if (outcome.kind == sensing::UpsertOutcome::Kind::kQuotaExceeded) {
    counters_.upsert_refusals.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (outcome.kind == sensing::UpsertOutcome::Kind::kBelowFloor) {
    if (message.target != self_) return;
    counters_.local_floor_refusals.fetch_add(1, std::memory_order_relaxed);
    // The subscriber learns where the key stands.
    if (provider_) report_state_locked(key, interest, peer, outcome.floor, t, sends);
    return;
  }
  counters_.registrations_applied.fetch_add(1, std::memory_order_relaxed);
  if (org) counters_.org_registrations_applied.fetch_add(1, std::memory_order_relaxed);
  if (message.target == self_) {
    using SK = sensing::TargetSelector::Kind;
    if (f.selector.kind != SK::kNode && f.selector.kind != SK::kNodes)
      counters_.local_attach_unexpected.fetch_add(1, std::memory_order_relaxed);
    size_t peers = 0;
    for (const auto& target : table_.live_targets(key, t))
      if (target.kind == SensingTarget::Kind::kPeer) ++peers;
    if (peers > 1) counters_.local_attach_multi.fetch_add(1, std::memory_order_relaxed);
    serve_locked(key, &interest, t, sends, SensingTarget::peer(peer));
    return;
  }
  if (outcome.change.kind == sensing::IntervalChange::Kind::kCleared) {
    cancel_upstream_locked(key, sends);
    return;
  }
  // A subscriber of a key already flowing here gets its latest state at
  // once rather than at the producer's next sampling, and is paced from
  // it: the same verdict again inside its interval waits. One that is
  // paced already has heard the key.
  if (const PaceKey id{key, SensingTarget::peer(peer)}; !paces_.contains(id)) {
    if (auto it = latest_.find(key); it != latest_.end()) {
      Pace pace{sensing::saturating_add(t, f.interval)};
      pace.last_verdict = it->second.verdict;
      pace.delivered = true;
      pace.epoch = it->second.epoch;
      pace.sequence = it->second.sequence;
      paces_.emplace(id, pace);
      sends.push_back(
          {peer, sensing::kSensingAttestationSubprotocol, sensing::kDiscontinuousStreamId, it->second.bytes});
    }
  }
  const auto effective = table_.effective_interval(key, t);
  if (!effective) return;
  // The key's relayed continuity window follows its smallest interval at
  // once: left at the old pace, a slower stream would count as broken
  // before its first attestation at the new pace could arrive.
  if (auto* tracked = row_tracker_.find(key)) tracked->set_interval(*effective);
  // Forward one hop closer to the producer, at most once per gap for the
  // producer and interest: half the lease, at most 100 ms.
  relayed_[key] = message;
  if (!reply_throttle_.admit(message.target, key.interest_digest, reply_gap_nanos(lease), t)) return;
  auto forwarded = message;
  forwarded.fields.interval = *effective;
  forwarded.fields.ttl = lease;
  if (auto bytes = forwarded.encode())
    sends.push_back({message.target, sensing::kSensingControlSubprotocol, sensing::kSensingControlStreamId,
                     std::move(*bytes)});
  else
    counters_.encode_failures.fetch_add(1, std::memory_order_relaxed);
}

void NodeSensing::serve_locked(const SensingRowKey& key, const sensing::SensingInterest* interest, Instant t,
                               std::vector<Send>& sends, std::optional<SensingTarget> filed) {
  const auto effective = table_.effective_interval(key, t);
  auto served = served_.find(key.interest_digest);
  if (!effective) {
    if (served != served_.end()) {
      registry_.remove_unless_reinstalled(key.interest_digest, registry_.stamp());
      served_.erase(served);
    }
    return;
  }
  // Without a sensor the rows stay, waiting for one to be set.
  if (!provider_) return;
  const sensing::SensingInterest* request = interest;
  if (!request && served != served_.end()) request = &served->second.second;
  if (!request) return;
  const auto installed = registry_.install(*request, *effective, t);
  if (installed.ok()) {
    if (served == served_.end()) served_.emplace(key.interest_digest, std::make_pair(key, *request));
    return;
  }
  if (installed.kind == sensing::InstallOutcome::Kind::kBelowMinimum) {
    // The sensor cannot go this fast: the minimum becomes the key's floor,
    // the faster subscribers go and hear the key's current state.
    const sensing::SensingInterest wanted = *request;
    auto [removed, change] = table_.set_floor(key, installed.minimum, t);
    if (change.kind != sensing::IntervalChange::Kind::kCleared) serve_locked(key, &wanted, t, sends);
    else if (served != served_.end()) {
      registry_.remove_unless_reinstalled(key.interest_digest, registry_.stamp());
      served_.erase(served);
    }
    for (const auto& target : removed) {
      if (target.kind == SensingTarget::Kind::kPeer)
        report_state_locked(key, wanted, target.node, installed.minimum, t, sends);
      // The org's rows of the key follow the floor, and the members among
      // them hear the key's reading.
      if (target.kind == SensingTarget::Kind::kRelay && local_org_floors_.size() < kMaxLatest) {
        local_org_floors_[key] = installed.minimum;
        (void)first_reading_locked(key, wanted, installed.minimum, t);
      }
    }
    return;
  }
  // The registry is full: the subscriber just filed is declined and
  // counted; the key's other rows stay as they were.
  if (filed) {
    for (const auto& [k, change] : table_.remove_target(key.interest_digest, key.target_node, *filed, t))
      if (k == key) follow_interval_locked(k, change);
    counters_.registry_full.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  counters_.registry_full.fetch_add(table_.drop_row(key).size(), std::memory_order_relaxed);
}

void NodeSensing::report_state_locked(const SensingRowKey& key, const sensing::SensingInterest& interest,
                                      uint64_t peer, sensing::Duration floor, Instant t, std::vector<Send>& sends) {
  if (first_reading_locked(key, interest, floor, t)) {
    sends.push_back(
        {peer, sensing::kSensingAttestationSubprotocol, sensing::kDiscontinuousStreamId, latest_.at(key).bytes});
    return;
  }
  // Nothing read yet: the key's first reading goes to the peer too.
  const auto* entry = registry_.find(key.interest_digest);
  if (!entry || !entry->name) return;
  if (reports_.size() >= kMaxLatest && !reports_.contains(key)) return;
  auto& waiting = reports_[key];
  if (std::find(waiting.begin(), waiting.end(), peer) == waiting.end()) waiting.push_back(peer);
}

bool NodeSensing::first_reading_locked(const SensingRowKey& key, const sensing::SensingInterest& interest,
                                       sensing::Duration floor, Instant t) {
  if (latest_.contains(key)) return true;
  // A key nothing samples is sampled once, at the floor its rows met.
  const auto* entry = registry_.find(key.interest_digest);
  if (!entry || !entry->name) (void)registry_.install(interest, std::max(floor, registry_.min_period()), t);
  return false;
}

void NodeSensing::settle_local_org_floors() {
  std::vector<OrgFloor> floors;
  {
    std::lock_guard lock(mu_);
    std::erase_if(local_org_floors_, [&](const auto& kv) {
      if (auto it = latest_.find(kv.first); it != latest_.end()) {
        floors.push_back({kv.first, kv.second, it->second.bytes, false});
        return true;
      }
      // Nothing samples the key any more: there is nothing to tell.
      const auto* entry = registry_.find(kv.first.interest_digest);
      return !entry || !entry->name;
    });
  }
  for (const auto& f : floors) org_->withdraw_organisation_rows(f.key, f.period, f.bytes, now());
}

void NodeSensing::drop_latest_locked(const SensingRowKey& key) {
  latest_.erase(key);
  if (reading_ && reading_->key == key) reading_->forgotten = true;
}

void NodeSensing::forget_key_locked(const SensingRowKey& key) {
  drop_latest_locked(key);
  // A held key keeps its tracked continuity until the hold lapses.
  if (!holds_.contains(key)) row_tracker_.remove(key);
  lost_.erase(key);
  std::erase_if(paces_, [&](const auto& kv) { return kv.first.first == key; });
  relayed_.erase(key);
}

void NodeSensing::cancel_upstream_locked(const SensingRowKey& key, std::vector<Send>& sends, bool pooled) {
  forget_key_locked(key);
  if (key.target_node == self_) return;
  if (auto bytes = SensingControlMessage::withdraw(key.interest_digest, key.target_node).encode()) {
    counters_.withdrawals_sent.fetch_add(1, std::memory_order_relaxed);
    sends.push_back({key.target_node, sensing::kSensingControlSubprotocol, sensing::kSensingControlStreamId,
                     std::move(*bytes), pooled});
  }
}

void NodeSensing::follow_interval_locked(const SensingRowKey& key, const sensing::IntervalChange& change) {
  // At once: left at the old pace, a slower stream would count as broken
  // before its first attestation at the new pace could arrive.
  if (change.kind != sensing::IntervalChange::Kind::kChanged) return;
  if (auto* tracked = row_tracker_.find(key)) tracked->set_interval(change.interval);
}

void NodeSensing::settle_changes_locked(const sensing::RowChanges& changes, Instant t, std::vector<Send>& sends,
                                        bool forward_changed) {
  for (const auto& [key, change] : changes) {
    if (change.kind == sensing::IntervalChange::Kind::kUnchanged) continue;
    // The producer is asked for the new interval from now on.
    follow_interval_locked(key, change);
    if (key.target_node == self_) {
      // A key of this node left without rows, withdrawn or lapsed, is
      // forgotten whole, its last reading too: whoever subscribes again
      // hears a fresh one.
      if (change.kind == sensing::IntervalChange::Kind::kCleared) forget_key_locked(key);
      serve_locked(key, nullptr, t, sends);
      continue;
    }
    if (change.kind == sensing::IntervalChange::Kind::kCleared) {
      cancel_upstream_locked(key, sends);
      continue;
    }
    // A changed interval goes upstream at once.
    if (!forward_changed) continue;
    auto relayed = relayed_.find(key);
    if (relayed == relayed_.end()) continue;
    relayed->second.fields.interval = change.interval;
    if (auto bytes = relayed->second.encode())
      sends.push_back({key.target_node, sensing::kSensingControlSubprotocol, sensing::kSensingControlStreamId,
                       std::move(*bytes)});
  }
}

void NodeSensing::handle_withdraw(uint64_t peer, const SensingControlMessage& message, Instant t,
                                  std::vector<Send>& sends) {
  bool applied = false;
  {
    std::lock_guard lock(mu_);
    // A sender removes only its own rows.
    const auto changes = table_.remove_target(message.subject, message.subject_origin, SensingTarget::peer(peer), t);
    applied = !changes.empty();
    // A key left with slower rows only moves to their pace: its next
    // registration carries the new interval upstream.
    settle_changes_locked(changes, t, sends, false);
  }
  // And its rows of the org's audience served through this node; one
  // message counts once, whichever table held its rows.
  flush(sends);
  applied = org_->remove_audience_peer(message.subject, message.subject_origin, peer, t) || applied;
  if (applied) counters_.withdrawals_applied.fetch_add(1, std::memory_order_relaxed);
}

void NodeSensing::on_peer_lost(uint64_t peer) {
  auto node = node_.lock();
  if (!node) return;
  // The producers of the node's keys, then (with no sensing lock held, as
  // the peer and route tables take their own) those the failure cuts off.
  std::vector<uint64_t> origins;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, row] : table_.rows()) origins.push_back(key.target_node);
    for (const auto& [key, local] : local_) origins.push_back(key.target_node);
  }
  std::sort(origins.begin(), origins.end());
  origins.erase(std::unique(origins.begin(), origins.end()), origins.end());
  std::erase_if(origins, [&](uint64_t x) { return !cut_off_by(*node, x, peer); });
  std::vector<Send> sends;
  {
    std::lock_guard lock(mu_);
    const Instant t = now();
    mark_lost_locked(origins, t);
    std::erase_if(paces_, [&](const auto& kv) { return kv.first.second == SensingTarget::peer(peer); });
    settle_changes_locked(table_.remove_peer(peer, t), t, sends, false);
  }
  changes_.fetch_add(1, std::memory_order_release);
  flush(sends);
  org_->audience_peer_lost(peer, now());
}

void NodeSensing::on_producer_unreachable(uint64_t producer) {
  bool marked = false;
  {
    std::lock_guard lock(mu_);
    const uint64_t before = counters_.keys_lost.load(std::memory_order_relaxed);
    mark_lost_locked({producer}, now());
    marked = counters_.keys_lost.load(std::memory_order_relaxed) != before;
  }
  if (marked) changes_.fetch_add(1, std::memory_order_release);
}

bool NodeSensing::cut_off_by(MeshNode& node, uint64_t x, uint64_t failed) const {
  if (x == failed) return true;
  // The node's own sensor is reached without any peer: no route leads to
  // it, yet no peer's loss cuts it off.
  if (x == self_) return false;
  // A producer whose live route goes to the failed peer's endpoint is cut
  // off with it (the routes through that peer are still in place here).
  const auto failed_entry = node.sessions().peer(failed);
  if (auto hop = node.sessions().routes().best(x))
    return failed_entry && hop->next_hop == failed_entry->path.endpoint;
  // Without a route, only a producer reached straight at its own endpoint
  // is still there.
  if (auto p = node.sessions().peer(x); p && node.sessions().peer_at(p->path.endpoint) == x) return false;
  return true;
}

void NodeSensing::mark_lost_locked(const std::vector<uint64_t>& origins, Instant t) {
  auto cut = [&](uint64_t x) { return std::binary_search(origins.begin(), origins.end(), x); };
  auto mark = [&](const SensingRowKey& key) {
    // Lost stays until the key is heard from again: marked once.
    if (cut(key.target_node) && lost_.try_emplace(key, t).second)
      counters_.keys_lost.fetch_add(1, std::memory_order_relaxed);
  };
  for (const auto& [key, row] : table_.rows()) mark(key);
  for (const auto& [key, local] : local_) mark(key);
}

bool NodeSensing::key_lost(const SensingRowKey& key) const {
  std::lock_guard lock(mu_);
  return lost_.contains(key);
}

bool NodeSensing::pacing_pending(const SensingRowKey& key, uint64_t subscriber) const {
  std::lock_guard lock(mu_);
  auto it = paces_.find({key, SensingTarget::peer(subscriber)});
  return it != paces_.end() && it->second.pending;
}

bool NodeSensing::pace_locked(const SensingRowKey& key, uint64_t subscriber, const sensing::SensingAttestation& a,
                              Instant t) {
  const auto entry = table_.entry(key, SensingTarget::peer(subscriber));
  if (!entry) return false;
  return pace_entry_locked({key, SensingTarget::peer(subscriber)}, entry->interval, a, t, counters_.paced);
}

bool NodeSensing::pace_audience_locked(const SensingRowKey& key, sensing::Duration interval,
                                       const sensing::SensingAttestation& a, Instant t) {
  const PaceKey id{key, SensingTarget::relay()};
  const bool due = pace_entry_locked(id, interval, a, t, counters_.audience_paced);
  paces_.find(id)->second.audience_root = a.owner_root;
  return due;
}

bool NodeSensing::pace_entry_locked(const PaceKey& id, sensing::Duration interval,
                                    const sensing::SensingAttestation& a, Instant t, std::atomic<uint64_t>& paced) {
  auto [it, fresh] = paces_.try_emplace(id, Pace{t});
  Pace& pace = it->second;
  const auto verdict = static_cast<uint8_t>(a.verdict);
  // Inside the subscriber's interval only a changed verdict goes through.
  if (t < pace.next_due && pace.last_verdict == verdict) {
    pace.pending = true;
    paced.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  pace.last_verdict = verdict;
  pace.delivered = true;
  pace.epoch = a.epoch;
  pace.sequence = a.sequence;
  pace.next_due = sensing::saturating_add(t, interval);
  pace.pending = false;
  return true;
}

void NodeSensing::redeliver_locked(Instant t, std::vector<Send>& sends, std::vector<AudienceServe>& audience) {
  for (auto& [id, pace] : paces_) {
    const auto& [key, target] = id;
    // Rows that lapsed or went had their pacing dropped already; the row's
    // interval is what the next delivery waits for.
    const auto entry = table_.entry(key, target);
    if (!entry || !(t < entry->expires_at)) continue;
    const auto latest = latest_.find(key);
    if (latest == latest_.end()) continue;
    const Latest& l = latest->second;
    const bool newer = !pace.delivered || std::make_pair(pace.epoch, pace.sequence) < std::make_pair(l.epoch, l.sequence);
    if (!pace.pending || !newer || t < pace.next_due) continue;
    pace.last_verdict = l.verdict;
    pace.delivered = true;
    pace.epoch = l.epoch;
    pace.sequence = l.sequence;
    pace.next_due = sensing::saturating_add(t, entry->interval);
    pace.pending = false;
    // The copy carries the key's continuity as it stands now: a stream that
    // broke while the reading was held back goes on as broken.
    bool continuous = l.continuous;
    if (const auto* tracked = row_tracker_.find(key))
      continuous = tracked->phase == sensing::ContinuityPhase::kConfirmed;
    if (target.kind == SensingTarget::Kind::kRelay) {
      // Kept bytes were decoded once already; bytes that no longer decode,
      // or are not the key's own, reach nobody.
      auto decoded = sensing::SignedSensingAttestation::decode(l.bytes);
      if (!decoded || !sensing::attestation_for_delivery(key, decoded->attestation)) continue;
      counters_.audience_redelivered.fetch_add(1, std::memory_order_relaxed);
      audience.push_back({std::move(decoded->attestation), l.bytes, continuous});
    } else {
      if (l.bytes.size() > sensing::kMaxSensingMessageBytes) continue;
      counters_.redelivered.fetch_add(1, std::memory_order_relaxed);
      sends.push_back({target.node, sensing::kSensingAttestationSubprotocol, sensing::attestation_stream_id(continuous),
                       l.bytes});
    }
  }
}

bool NodeSensing::audience_pacing_pending(const SensingRowKey& key) const {
  std::lock_guard lock(mu_);
  auto it = paces_.find({key, SensingTarget::relay()});
  return it != paces_.end() && it->second.pending;
}

void NodeSensing::serve_audience(const std::vector<AudienceServe>& audience) {
  for (const auto& s : audience) org_->serve_audience(s.attestation, s.bytes, s.continuous, now());
}

// ---------------------------------------------------------------- 0x0C03

void NodeSensing::on_attestations(uint64_t peer, uint32_t stream_id, const std::vector<wire::SharedBytes>& events) {
  tap_received(peer, sensing::kSensingAttestationSubprotocol, stream_id, events);
  const auto continuous = sensing::continuity_bit_of(stream_id);
  if (!continuous) {
    counters_.rejected.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::vector<Send> sends;
  std::vector<SensingReading> readings;
  Tapped tapped;
  std::vector<OrgFloor> org_floors;
  std::vector<AudienceServe> audience;
  for (const auto& event : events)
    handle_attestation(peer, *continuous, event, sends, readings, tapped, org_floors, audience);
  flush(sends);
  tap(tapped);
  serve_audience(audience);
  for (const auto& f : org_floors) {
    org_->withdraw_organisation_rows(f.key, f.period, f.bytes, now());
    if (!f.gone) continue;
    {
      std::lock_guard lock(mu_);
      if (table_.live_targets(f.key, now()).empty()) cancel_upstream_locked(f.key, sends);
    }
    flush(sends);
  }
  if (readings.empty()) return;
  std::function<void(const SensingReading&)> deliver;
  {
    std::lock_guard lock(mu_);
    deliver = deliver_;
  }
  for (const auto& r : readings) {
    counters_.delivered.fetch_add(1, std::memory_order_relaxed);
    if (deliver) deliver(r);
  }
}

void NodeSensing::tap(const Tapped& tapped) {
  if (tapped.empty()) return;
  AttestationTap t;
  {
    std::lock_guard lock(mu_);
    t = tap_;
  }
  if (!t) return;
  for (const auto& [from, bytes] : tapped) t(from, bytes);
}

void NodeSensing::set_attestation_tap(AttestationTap tap) {
  std::lock_guard lock(mu_);
  tap_ = std::move(tap);
}

void NodeSensing::handle_attestation(uint64_t peer, bool continuous, const wire::SharedBytes& event,
                                     std::vector<Send>& sends, std::vector<SensingReading>& readings,
                                     Tapped& tapped, std::vector<OrgFloor>& org_floors,
                                     std::vector<AudienceServe>& audience) {
  if (event.size() > sensing::kMaxSensingMessageBytes) {
    counters_.rejected.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  auto decoded = sensing::SignedSensingAttestation::decode(event.span());
  if (!decoded) {
    counters_.rejected.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const auto& a = decoded->attestation;
  const Instant t = now();
  const SensingRowKey key{a.name, a.interest_digest, a.producer};
  bool local = false;
  {
    std::lock_guard lock(mu_);
    local = local_.contains(key);
    if (!local && table_.live_targets(key, t).empty()) return;
  }
  auto node = node_.lock();
  if (!node) return;
  const auto producer_key = entity_of(*node, a.producer);
  if (!producer_key) return;
  if (sensing::check_origin(*decoded, identity::EntityId(*producer_key)) != sensing::OriginCheck::kOk) {
    counters_.rejected.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const bool withdrawal = a.is_withdrawal();
  // A withdrawal names the shortest period the producer still serves: one
  // that no registration may ask for says nothing usable.
  if (withdrawal && (is_zero(a.interval) || kMaxSensingPeriod < a.interval)) {
    counters_.rejected.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const sensing::Duration period = a.interval;
  std::vector<uint8_t> bytes(event.data(), event.data() + event.size());
  std::lock_guard lock(mu_);
  switch (freshness_.apply(a.producer, a.interest_digest, a.epoch, a.sequence, a.signing_digest())) {
    case sensing::Freshness::kAccepted:
      break;
    case sensing::Freshness::kConflict:
      counters_.rejected.fetch_add(1, std::memory_order_relaxed);
      return;
    default:
      counters_.stale.fetch_add(1, std::memory_order_relaxed);
      return;
  }
  // A producer's (epoch, instance) never goes back; when it moves on, the
  // floors it set no longer hold.
  auto mark = origin_marks_.find(a.producer);
  if (mark == origin_marks_.end()) {
    origin_marks_.emplace(a.producer, OriginMark{a.epoch, a.generation});
  } else {
    const auto old = std::make_pair(mark->second.epoch, mark->second.counter);
    const auto got = std::make_pair(a.epoch, a.generation);
    if (got < old) {
      counters_.out_of_order.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (old < got) {
      mark->second = {a.epoch, a.generation};
      table_.clear_floors(a.producer);
      row_tracker_.break_if([&](const SensingRowKey& k) { return k.target_node == a.producer; });
      org_->producer_restarted(a.producer);
    }
  }
  counters_.attestations_accepted.fetch_add(1, std::memory_order_relaxed);
  if (tap_) tapped.emplace_back(peer, bytes);
  // Heard from again: the key is no longer lost.
  lost_.erase(key);
  const auto targets = table_.live_targets(key, t);
  if (!withdrawal) {
    // The key's tracked continuity, observed with this hop's bit: what the
    // relays and the org audience carry on.
    bool tracked_continuous = continuous;
    if (!targets.empty()) {
      const auto tracking = table_.effective_interval(key, t).value_or(a.interval);
      auto& tracked = row_tracker_.record(key, tracking, kContinuityMultiplier, t);
      tracked.apply(t, sensing::ContinuityObservation::of(a, continuous));
      tracked_continuous = tracked.phase == sensing::ContinuityPhase::kConfirmed;
      if (auto* row = table_.find_row(key)) row->continuity_phase = static_cast<uint8_t>(tracked.phase);
    }
    if (latest_.size() < kMaxLatest || latest_.contains(key))
      latest_[key] = Latest{bytes, a.epoch, a.sequence, static_cast<uint8_t>(a.verdict), tracked_continuous};
    // The org audience is paced like a subscriber, by its row's interval;
    // whether it is then served depends on the org installed (after the
    // lock is released).
    if (const auto row = table_.entry(key, SensingTarget::relay()); row && t < row->expires_at) {
      if (pace_audience_locked(key, row->interval, a, t)) audience.push_back({a, bytes, tracked_continuous});
    }
    if (local) {
      readings.push_back({a.producer, continuous, a});
      const auto it = local_.find(key);
      tracker_.observe(key, sensing::ContinuityObservation::of(a, continuous), it->second.interval,
                       kContinuityMultiplier, t);
    }
    for (const auto& target : targets) {
      if (target.kind != SensingTarget::Kind::kPeer) continue;
      // A fast producer does not flood a slower subscriber.
      if (!pace_locked(key, target.node, a, t)) continue;
      counters_.relayed.fetch_add(1, std::memory_order_relaxed);
      sends.push_back({target.node, sensing::kSensingAttestationSubprotocol,
                       sensing::attestation_stream_id(tracked_continuous), bytes});
    }
    return;
  }
  // A withdrawal: the producer serves nothing faster than its period now.
  if (local) readings.push_back({a.producer, continuous, a});
  auto [removed, change] = table_.set_floor(key, period, t);
  // The subscribers left are slower.
  follow_interval_locked(key, change);
  bool audience_removed = false;
  for (const auto& target : removed) {
    if (target.kind == SensingTarget::Kind::kRelay) audience_removed = true;
    if (target.kind != SensingTarget::Kind::kPeer) continue;
    counters_.relayed.fetch_add(1, std::memory_order_relaxed);
    sends.push_back({target.node, sensing::kSensingAttestationSubprotocol, sensing::kContinuousStreamId, bytes});
  }
  const bool gone = change.kind == sensing::IntervalChange::Kind::kCleared;
  // The org's rows follow first: they may file the audience row again, and
  // the producer is told the key is gone only when nothing asks for it then.
  if (audience_removed) {
    org_floors.push_back({key, period, std::move(bytes), gone});
    return;
  }
  if (gone) cancel_upstream_locked(key, sends);
}

// ---------------------------------------------------------------- own interests

std::optional<std::vector<uint8_t>> NodeSensing::registration_bytes(uint64_t target,
                                                                   const sensing::SensingInterest& interest,
                                                                   sensing::Duration interval, sensing::Duration lease) const {
  return sensing::new_plain_registration(target, interest, interval, lease).encode();
}

bool NodeSensing::install_interest(uint64_t target, const sensing::SensingInterest& interest, sensing::Duration interval,
                                   sensing::Duration lease) {
  if (target == 0 || is_zero(interval) || sensing_refresh_period_ < interval || is_zero(lease)) return false;
  // The route never sends it: its owner is not the one this node speaks for.
  if (interest.owner_root != owner_root_) {
    counters_.owner_mismatches.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  lease = min_dur(lease, kMaxSensingPeriod);
  // What the route sends: the interval (or a smaller one the key's other
  // rows ask for), kept one refresh period.
  auto bytes = registration_bytes(target, interest, interval, sensing_refresh_period_);
  if (!bytes) {
    counters_.encode_failures.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  const auto key = own_interest_key(target, interest);
  const uint64_t generation = next_generation_.fetch_add(1, std::memory_order_relaxed) + 1;
  {
    std::lock_guard lock(mu_);
    local_[SensingRowKey{interest.name, interest.digest(), target}] = LocalInterest{target, interest, interval, lease};
  }
  // The registration asks for its interval; the schedule sends it again
  // every half refresh period, before its holders let it lapse.
  registrations_.put(key, {interval,
                           std::make_shared<const sensing::SensingRegistrationData>(
                               sensing::SensingRegistrationData{interest, {}, target}),
                           generation, false});
  // Sent by the interest task, on the node's runtime, at once.
  if (install_sensing_interest(key, generation, half_at_least_1ms(sensing_refresh_period_), InstallMode::kImmediate,
                               std::nullopt))
    return true;
  // Refused (the node was shut down, or the schedule is full): nothing of
  // it is kept.
  if (auto reg = registrations_.get(key); reg && reg->generation == generation) {
    registrations_.remove(key);
    std::lock_guard lock(mu_);
    local_.erase(SensingRowKey{interest.name, interest.digest(), target});
  }
  return false;
}

sensing::SensingInterestKey NodeSensing::own_interest_key(uint64_t target, const sensing::SensingInterest& interest) {
  return sensing::SensingInterestKey::remote(target, interest.digest(), interest.constraints.digest());
}

bool NodeSensing::install_sensing_interest(const sensing::SensingInterestKey& key, uint64_t generation,
                                           sensing::Duration period, InstallMode mode,
                                           std::optional<sensing::Instant> expiry) {
  const Instant t = now();
  SensingInterestSchedule::Install done;
  {
    std::lock_guard lock(sched_mu_);
    done = schedule_.install(key, generation, period, mode, expiry, t, sensing_refresh_period_);
    if (done.written) ensure_sensing_interest_task_locked();
  }
  if (done.wake) notify_interest_task();
  return done.ok;
}

void NodeSensing::notify_interest_task() {
  // One pending wake-up is kept for a task that is not waiting.
  if (interest_wake_->available() == 0) interest_wake_->release();
}

void NodeSensing::ensure_sensing_interest_task_locked() {
  if (schedule_.task_started || schedule_.closed) return;
  auto node = node_.lock();
  Runtime* rt = node ? node->started_runtime() : nullptr;
  if (!rt) return;
  schedule_.task_started = true;
  auto guarded = [](CancellationToken token, asio::awaitable<void> t) -> asio::awaitable<void> {
    co_await with_cancel(std::move(token), std::move(t));
  }(interest_abort_->token(), sensing_interest_task(node_, interest_wake_));
  interest_task_ = spawn(*rt, std::move(guarded));
}

void NodeSensing::start_interest_task_if_needed() {
  bool any = false;
  {
    std::lock_guard lock(sched_mu_);
    if (schedule_.entries.empty() && schedule_.audience_queue.empty()) return;
    ensure_sensing_interest_task_locked();
    any = true;
  }
  if (any) notify_interest_task();
}

void NodeSensing::sensing_audience_filter(const sensing::SensingInterestKey& key, uint64_t generation) {
  // The registration table and the schedule are never locked together.
  if (const auto reg = sensing_registration_get(key); reg && reg->generation == generation) return;
  std::lock_guard lock(sched_mu_);
  if (auto it = schedule_.entries.find(key); it != schedule_.entries.end() && it->second.generation == generation)
    schedule_.refresh(key);
}

size_t NodeSensing::scheduled_interests() const {
  std::lock_guard lock(sched_mu_);
  return schedule_.entries.size();
}

std::optional<ScheduledInterest> NodeSensing::scheduled_interest(const sensing::SensingInterestKey& key) const {
  std::lock_guard lock(sched_mu_);
  auto it = schedule_.entries.find(key);
  if (it == schedule_.entries.end()) return std::nullopt;
  return it->second;
}

namespace {

asio::awaitable<void> woken(std::shared_ptr<Semaphore> wake) {
  auto permit = co_await wake->acquire();
  if (permit) permit->forget();
}

// How long one wait lasts at most: the node's clock may be one that does
// not follow the runtime's timers, so the task looks at it again.
constexpr sensing::Duration kLongestWait = sensing::Duration::from_secs(1);

}  // namespace

asio::awaitable<void> NodeSensing::sensing_interest_task(std::weak_ptr<MeshNode> weak, std::shared_ptr<Semaphore> wake) {
  using Kind = InterestTaskAction::Kind;
  for (;;) {
    std::optional<sensing::Duration> wait;  // none: until woken
    {
      auto node = weak.lock();
      if (!node || !node->sensing_) co_return;
      NodeSensing& self = *node->sensing_;
      InterestTaskAction action;
      {
        std::lock_guard lock(self.sched_mu_);
        action = self.schedule_.plan(self.now());
      }
      switch (action.kind) {
        case Kind::kClosed:
          co_return;
        case Kind::kSleepUntil:
          wait = sensing::saturating_sub(action.until, self.now());
          break;
        case Kind::kIdle:
          break;
        case Kind::kResend: {
          bool closed = false;
          {
            std::lock_guard lock(self.sched_mu_);
            closed = self.schedule_.closed;
          }
          if (closed) break;
          const auto r = co_await self.resend_sensing_interest(*node, action.key, action.entry.generation);
          if (r == ResendOutcome::kSent)
            self.install_sensing_interest(action.key, action.entry.generation, action.entry.period, InstallMode::kFresh,
                                          action.entry.expiry);
          else if (r == ResendOutcome::kAudienceUnverified || r == ResendOutcome::kNotRouted)
            self.install_sensing_interest(action.key, action.entry.generation, action.entry.period, InstallMode::kRetry,
                                          action.entry.expiry);
          wait = sensing::Duration{};
          break;
        }
        case Kind::kDrainAudienceQueue: {
          size_t processed = 0;
          for (const auto& job : action.jobs) {
            // A long queue does not hold the runtime worker.
            if (processed != 0 && processed % 32 == 0) co_await sleep_for(std::chrono::nanoseconds(0));
            ++processed;
            if (auto again = self.install_audience(job))
              self.refresh_sensing_audience(*again, true);
            else
              self.sensing_audience_filter(job.key, job.generation);
          }
          wait = sensing::Duration{};
          break;
        }
      }
    }
    // The node is not held across a wait.
    if (wait && *wait == sensing::Duration{}) {
      co_await sleep_for(std::chrono::nanoseconds(0));
      continue;
    }
    if (!wait) {
      co_await woken(wake);
      continue;
    }
    const auto capped = *wait < kLongestWait ? *wait : kLongestWait;
    (void)co_await detail::race(sleep_for(std::chrono::nanoseconds(static_cast<int64_t>(capped.total_nanos()))), woken(wake));
  }
}

asio::awaitable<ResendOutcome> NodeSensing::resend_sensing_interest(MeshNode& node, sensing::SensingInterestKey key,
                                                                    uint64_t generation) {
  if (key.form != sensing::SensingInterestKey::Form::kRemote) co_return ResendOutcome::kGone;
  const uint64_t holder = key.holder;
  const auto reg = registrations_.get(key);
  if (!reg || !reg->data) co_return ResendOutcome::kGone;
  if (reg->generation != generation) co_return ResendOutcome::kSuperseded;
  if (reg->audience_restricted) co_return resend_audience_registration(node, key, generation, *reg);
  // The next hop files a registration only from a sender whose entity it
  // knows: prove it first.
  const uint64_t hop = sensing_next_hop(node, holder);
  if (!ensure_proven(node, hop) && !co_await node.proofs().identity_proof_exchange(hop))
    co_return ResendOutcome::kNotRouted;
  // Two routes of the node never interleave; what was removed or installed
  // again while the proof ran is found under this lock.
  std::unique_lock route(sensing_route_lock_);
  const auto again = registrations_.get(key);
  if (!again || !again->data) co_return ResendOutcome::kGone;
  if (again->generation != generation) co_return ResendOutcome::kSuperseded;
  auto outcome = sensing_route_local(true, holder, SensingRouteRequest::reg(again->data, again->period), nullptr, false);
  if (outcome.routed()) {
    route.unlock();
    sensing_fanout(outcome, nullptr);
    co_return ResendOutcome::kSent;
  }
  if (outcome.local_delivery) {
    std::optional<SensingRouteOutcome> delivered;
    if (auto handle = registrations_.handle(key))
      delivered = sensing_local_delivery(key, handle->first, handle->second, nullptr, false);
    route.unlock();
    if (delivered) sensing_fanout(*delivered, nullptr);
  }
  co_return ResendOutcome::kNotRouted;
}

ResendOutcome NodeSensing::resend_audience_registration(MeshNode& node, const sensing::SensingInterestKey& key,
                                                        uint64_t generation, const sensing::SensingRegistration& reg) {
  const uint64_t holder = key.holder;
  sensing::OrgSensingNode view{node.config().org_sensing_enabled, &node.org().org_slots(), node.identity().entity_id()};
  const auto proof = sensing::prove_audience(view, *reg.data, holder, sensing::wall_clock_secs());
  if (!proof) return ResendOutcome::kAudienceUnverified;
  std::lock_guard audience(sensing_audience_lock_);
  std::unique_lock route(sensing_route_lock_);
  const auto again = registrations_.get(key);
  if (!again || !again->data) return ResendOutcome::kGone;
  if (again->generation != generation) return ResendOutcome::kSuperseded;
  auto outcome = sensing_route_local(true, holder, SensingRouteRequest::reg(again->data, again->period), &*proof, true);
  if (outcome.routed()) {
    route.unlock();
    sensing_fanout(outcome, &*proof);
    return ResendOutcome::kSent;
  }
  if (outcome.local_delivery) {
    std::optional<SensingRouteOutcome> local;
    if (auto handle = registrations_.handle(key))
      local = sensing_local_delivery(key, handle->first, handle->second, &*proof, true);
    route.unlock();
    if (local) sensing_fanout(*local, &*proof);
  }
  return ResendOutcome::kNotRouted;
}

std::optional<sensing::OrgAudienceJob> NodeSensing::install_audience(const sensing::OrgAudienceJob& job) {
  const auto reg = sensing_registration_get(job.key);
  if (!reg || reg->generation != job.generation) return std::nullopt;
  if (!audience_member_admitted(job.key, job.member)) return std::nullopt;
  return job;
}

bool NodeSensing::install_audience_registration(uint64_t holder, const sensing::SensingInterest& interest,
                                                const sensing::Digest32& audience_digest, InstallMode mode) {
  if (holder == 0) return false;
  const auto key = own_interest_key(holder, interest);
  const uint64_t generation = next_generation_.fetch_add(1, std::memory_order_relaxed) + 1;
  const sensing::Duration period = half_at_least_1ms(sensing_refresh_period_);
  registrations_.put(key, {period,
                           std::make_shared<const sensing::SensingRegistrationData>(
                               sensing::SensingRegistrationData{interest, audience_digest, holder}),
                           generation, true});
  if (install_sensing_interest(key, generation, period, mode, std::nullopt)) return true;
  if (auto reg = registrations_.get(key); reg && reg->generation == generation) registrations_.remove(key);
  return false;
}

void NodeSensing::remove_audience_registration(uint64_t holder, const sensing::SensingInterest& interest) {
  const auto key = own_interest_key(holder, interest);
  const auto reg = registrations_.get(key);
  if (!reg || !reg->data || !reg->audience_restricted) return;
  registrations_.remove(key);
  {
    std::lock_guard lock(sched_mu_);
    schedule_.refresh(key);
  }
  // Its row goes under the route lock, so no re-send of it interleaves;
  // what the withdrawal would tell the holder was told already.
  std::lock_guard route(sensing_route_lock_);
  (void)sensing_route_local(true, holder, SensingRouteRequest::withdraw(reg->data), nullptr, false);
}

asio::awaitable<void> NodeSensing::close_interest_schedule(std::chrono::nanoseconds grace) {
  bool stop = false;
  {
    std::lock_guard lock(sched_mu_);
    schedule_.close();
    // A later shutdown finds the task stopped already.
    stop = schedule_.task_started && !interest_task_stopped_;
    interest_task_stopped_ = true;
  }
  // Wakes the task, and leaves one wake-up for a task busy at this moment.
  interest_wake_->release(2);
  if (!stop) co_return;
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (interest_task_.valid() && !interest_task_.is_finished()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      interest_abort_->cancel();
      while (!interest_task_.is_finished()) co_await sleep_for(std::chrono::milliseconds(5));
      break;
    }
    co_await sleep_for(std::chrono::milliseconds(5));
  }
}

void NodeSensing::close_interest_schedule_now() {
  bool abort = false;
  {
    std::lock_guard lock(sched_mu_);
    schedule_.close();
    abort = schedule_.task_started && !interest_task_stopped_;
  }
  interest_wake_->release();
  // Nothing is waited for here: a task still running is aborted.
  if (abort) interest_abort_->cancel();
}

bool NodeSensing::remove_interest(uint64_t target, const sensing::Digest32& interest_digest) {
  bool found = false;
  std::vector<sensing::SensingInterestKey> removed;
  {
    std::lock_guard lock(mu_);
    for (auto it = local_.begin(); it != local_.end();) {
      if (it->first.interest_digest == interest_digest && it->first.target_node == target) {
        removed.push_back(own_interest_key(target, it->second.interest));
        tracker_.remove(it->first);
        lost_.erase(it->first);
        it = local_.erase(it);
        found = true;
      } else {
        ++it;
      }
    }
  }
  if (!found) return false;
  for (const auto& key : removed) {
    const auto reg = registrations_.get(key);
    registrations_.remove(key);
    {
      std::lock_guard lock(sched_mu_);
      schedule_.refresh(key);
    }
    if (!reg || !reg->data) continue;
    // The node's row of it goes; the holder is told when no other row of
    // this node still asks for the key. Callers may be off the runtime:
    // the next pass sends.
    SensingRouteOutcome outcome;
    {
      std::lock_guard route(sensing_route_lock_);
      outcome = sensing_route_local(true, target, SensingRouteRequest::withdraw(reg->data), nullptr, false);
    }
    std::lock_guard lock(mu_);
    for (const auto& [digest, to] : outcome.notify) {
      if (auto bytes = SensingControlMessage::withdraw(digest, to).encode()) {
        counters_.withdrawals_sent.fetch_add(1, std::memory_order_relaxed);
        outbox_.push_back({to, sensing::kSensingControlSubprotocol, sensing::kSensingControlStreamId, std::move(*bytes)});
      }
    }
  }
  return true;
}

void NodeSensing::refresh_org_sensing() { org_->refresh_org_sensing(); }

void NodeSensing::attach_org_local(const sensing::SensingInterest& interest, sensing::Duration interval,
                                   sensing::Duration lease) {
  if (is_zero(interval) || kMaxSensingPeriod < interval || is_zero(lease)) return;
  std::vector<Send> sends;
  {
    std::lock_guard lock(mu_);
    const Instant t = now();
    const SensingRowKey key{interest.name, interest.digest(), self_};
    const auto outcome = table_.upsert(key, SensingTarget::relay(), interval, min_dur(lease, kMaxSensingPeriod),
                                       interest.owner_root, t);
    if (outcome.kind == sensing::UpsertOutcome::Kind::kBelowFloor) {
      counters_.local_floor_refusals.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (outcome.kind == sensing::UpsertOutcome::Kind::kQuotaExceeded) {
      counters_.upsert_refusals.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    serve_locked(key, &interest, t, sends, SensingTarget::relay());
  }
  flush(sends);
}

sensing::UpsertOutcome NodeSensing::upsert_audience_row(const SensingRowKey& key, sensing::Duration interval,
                                                       sensing::Duration lease, const sensing::Digest32& audience_root) {
  if (is_zero(interval) || is_zero(lease)) return {sensing::UpsertOutcome::Kind::kQuotaExceeded, {}, {}, false};
  std::vector<Send> sends;
  sensing::UpsertOutcome outcome;
  {
    std::lock_guard lock(mu_);
    const Instant t = now();
    outcome = table_.upsert(key, SensingTarget::relay(), min_dur(interval, kMaxSensingPeriod),
                            min_dur(lease, kMaxSensingPeriod), audience_root, t);
    // This node is the producer: its sensor follows the key's rows.
    if (key.target_node == self_ && outcome.accepted()) serve_locked(key, nullptr, t, sends);
  }
  flush(sends);
  return outcome;
}

void NodeSensing::drop_audience_row(const SensingRowKey& key, bool tell_producer, bool forward_changed) {
  std::vector<Send> sends;
  if (key.target_node == self_) {
    // Its own sensor stops serving the key once no row asks for it.
    {
      std::lock_guard lock(mu_);
      const Instant t = now();
      settle_changes_locked(table_.remove_target(key.interest_digest, self_, SensingTarget::relay(), t), t, sends);
    }
    flush(sends);
    return;
  }
  {
    std::lock_guard lock(mu_);
    const Instant t = now();
    for (const auto& [k, change] : table_.remove_target(key.interest_digest, key.target_node, SensingTarget::relay(), t)) {
      if (change.kind != sensing::IntervalChange::Kind::kCleared) {
        settle_changes_locked({{k, change}}, t, sends, forward_changed);
        continue;
      }
      if (tell_producer) {
        cancel_upstream_locked(k, sends, true);
        continue;
      }
      // Nothing asks for the key any more; the org's withdrawal already
      // told the producer.
      drop_latest_locked(k);
      row_tracker_.remove(k);
      lost_.erase(k);
      std::erase_if(paces_, [&](const auto& kv) { return kv.first.first == k; });
      relayed_.erase(k);
    }
  }
  flush(sends);
}

NodeSensing::AudienceRefresh NodeSensing::refresh_audience_row(const SensingRowKey& key, sensing::Duration interval,
                                                              const sensing::Digest32& audience_root,
                                                              const std::optional<sensing::SensingInterest>& interest) {
  AudienceRefresh out;
  if (is_zero(interval)) return out;
  std::vector<Send> sends;
  {
    std::lock_guard lock(mu_);
    const Instant t = now();
    // The row keeps the lease it had (a fresh one when it went with the
    // withdrawal); the next refresh of the org's rows extends it.
    const auto before = table_.entry(key, SensingTarget::relay());
    const sensing::Duration lease =
        before && t < before->expires_at ? sensing::saturating_sub(before->expires_at, t) : sensing::Duration::from_secs(30);
    const auto outcome = table_.upsert(key, SensingTarget::relay(), min_dur(interval, kMaxSensingPeriod),
                                       is_zero(lease) ? sensing::Duration::from_secs(30) : lease, audience_root, t);
    if (!outcome.accepted()) {
      if (outcome.kind == sensing::UpsertOutcome::Kind::kBelowFloor)
        counters_.local_floor_refusals.fetch_add(1, std::memory_order_relaxed);
      return out;
    }
    out.accepted = true;
    out.smallest = table_.effective_interval(key, t);
    // This node is the producer: its own sensor serves the org's interest.
    if (key.target_node == self_) serve_locked(key, interest ? &*interest : nullptr, t, sends);
  }
  // Another producer is asked again, under this node's own membership, at
  // what the key now asks for.
  if (key.target_node != self_ && out.smallest && interest) {
    if (auto bytes = org_->org_registration(key.target_node, *interest, *out.smallest)) {
      sends.push_back({key.target_node, sensing::kSensingControlSubprotocol, sensing::kSensingControlStreamId,
                       std::move(*bytes), true});
      out.registered = true;
    }
  }
  flush(sends);
  return out;
}

void NodeSensing::hold_key(const SensingRowKey& key, Instant until) {
  std::lock_guard lock(mu_);
  auto [it, fresh] = holds_.try_emplace(key, until);
  if (!fresh) it->second = std::max(it->second, until);
}

void NodeSensing::with_table_for_testing(const std::function<void(sensing::SensingTable&, Instant)>& f) {
  std::lock_guard lock(mu_);
  f(table_, now());
}

void NodeSensing::set_receive_tap(ReceiveTap tap) {
  std::lock_guard lock(mu_);
  tapped_.store(static_cast<bool>(tap), std::memory_order_release);
  receive_tap_ = std::move(tap);
}

void NodeSensing::tap_received(uint64_t peer, uint16_t subprotocol, uint32_t stream_id,
                               const std::vector<wire::SharedBytes>& events) {
  if (!tapped_.load(std::memory_order_acquire)) return;
  ReceiveTap tap;
  {
    std::lock_guard lock(mu_);
    tap = receive_tap_;
  }
  if (!tap) return;
  for (const auto& event : events) tap(peer, subprotocol, stream_id, event.span());
}

void NodeSensing::set_delivery(std::function<void(const SensingReading&)> deliver) {
  std::lock_guard lock(mu_);
  deliver_ = std::move(deliver);
}

void NodeSensing::set_provider(std::shared_ptr<sensing::SensingProvider> provider) {
  std::vector<Send> sends;
  {
    std::lock_guard lock(mu_);
    provider_ = std::move(provider);
    if (!provider_) {
      for (const auto& [digest, entry] : served_) registry_.remove_unless_reinstalled(digest, registry_.stamp());
      served_.clear();
      reports_.clear();
    }
  }
  flush(sends);
}

size_t NodeSensing::live_peer_rows(const SensingRowKey& key) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& target : table_.live_targets(key, now()))
    if (target.kind == SensingTarget::Kind::kPeer) ++n;
  return n;
}

std::optional<sensing::ContinuityPhase> NodeSensing::relayed_continuity_of(const SensingRowKey& key) const {
  std::lock_guard lock(mu_);
  auto* state = const_cast<sensing::ContinuityTracker&>(row_tracker_).find(key);
  if (!state) return std::nullopt;
  return state->phase;
}

std::optional<sensing::ContinuityPhase> NodeSensing::continuity_of(const SensingRowKey& key) const {
  std::lock_guard lock(mu_);
  auto* state = const_cast<sensing::ContinuityTracker&>(tracker_).find(key);
  if (!state) return std::nullopt;
  return state->phase;
}

size_t NodeSensing::served_interests() const {
  std::lock_guard lock(mu_);
  return registry_.live();
}

// ---------------------------------------------------------------- the loop

Instant NodeSensing::pass() {
  const Instant t = now();
  std::vector<Send> sends;
  std::vector<sensing::DueRecord> due;
  Instant next = sensing::saturating_add(t, sensing::Duration::from_millis(100));
  auto node = node_.lock();
  if (!node) return next;
  next = std::min(next, org_->refresh(t));
  {
    std::lock_guard lock(mu_);
    sends.swap(outbox_);
    due = registry_.collect_due(t, epoch_.value());
    if (auto d = registry_.next_deadline()) next = std::min(next, *d);
    // A refused subscriber whose key stopped being sampled before its first
    // reading waits no longer: its next registration asks again.
    std::erase_if(reports_, [&](const auto& kv) {
      const auto* entry = registry_.find(kv.first.interest_digest);
      return !entry || !entry->name;
    });
  }
  flush(sends);
  if (due.empty()) {
    if (Runtime::current()) settle_local_org_floors();
    return next;
  }
  Tapped tapped;
  // What this node's own sensor says for its org leases on itself.
  std::vector<AudienceServe> audience;
  for (const auto& record : due) {
    const SensingRowKey key{record.name, record.interest_digest, self_};
    std::shared_ptr<sensing::SensingProvider> sensor;
    std::vector<uint64_t> waiting;
    {
      std::lock_guard lock(mu_);
      if (auto it = reports_.find(key); it != reports_.end()) {
        waiting = std::move(it->second);
        reports_.erase(it);
      }
      // Its rows lapsed since the last heartbeat pass: nobody asks for the
      // key any more, so nothing is read or signed for it but what a
      // refused subscriber waits for.
      if (table_.live_targets(key, t).empty()) {
        registry_.remove_unless_reinstalled(record.interest_digest, record.fire_stamp);
        if (waiting.empty() && !local_org_floors_.contains(key)) continue;
      }
      sensor = provider_;
      reading_ = Reading{key};
    }
    // The sensor runs with no sensing lock held.
    std::optional<sensing::ProviderAnswer> answer;
    if (sensor && record.request) answer = sensor->sample(*record.request);
    {
      // A sensor replaced or removed while it was read: what it answered is
      // not published.
      std::lock_guard lock(mu_);
      if (provider_ != sensor) {
        reading_.reset();
        continue;
      }
    }
    auto signed_att =
        sensing::sign_attestation(sensing::attestation_for(record, self_, answer), self_, node->identity());
    if (!signed_att) {
      counters_.sign_failures.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    auto bytes = signed_att->encode();
    if (!bytes) {
      counters_.encode_failures.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    counters_.attestations_signed.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(mu_);
    // The key's last row went while the sensor was read: the reading was
    // taken for rows that are gone. Held, it would reach whoever subscribes
    // next as the key's current state, however old it had grown by then;
    // rows filed since get a sampling of their own. So it serves only what a
    // key without rows is read for: a refused subscriber waiting for the
    // key's first reading, or the org's rows below the sensor's floor.
    const bool rows_went = reading_ && reading_->key == key && reading_->forgotten;
    reading_.reset();
    if (tap_) tapped.emplace_back(self_, *bytes);
    if ((!rows_went || !waiting.empty() || local_org_floors_.contains(key)) &&
        (latest_.size() < kMaxLatest || latest_.contains(key)))
      latest_[key] = Latest{*bytes, signed_att->attestation.epoch, signed_att->attestation.sequence,
                            static_cast<uint8_t>(signed_att->attestation.verdict), true};
    std::vector<SensingTarget> targets;
    if (!rows_went) targets = table_.live_targets(key, now());
    for (const auto& target : targets) {
      if (target.kind == SensingTarget::Kind::kRelay) {
        const auto& a = signed_att->attestation;
        if (auto row = table_.entry(key, target); row && pace_audience_locked(key, row->interval, a, now()))
          audience.push_back({a, *bytes, true});
      }
      if (target.kind != SensingTarget::Kind::kPeer) continue;
      sends.push_back({target.node, sensing::kSensingAttestationSubprotocol, sensing::kContinuousStreamId, *bytes});
      std::erase(waiting, target.node);
    }
    for (uint64_t peer : waiting)
      sends.push_back({peer, sensing::kSensingAttestationSubprotocol, sensing::kDiscontinuousStreamId, *bytes});
  }
  flush(sends);
  tap(tapped);
  serve_audience(audience);
  if (Runtime::current()) settle_local_org_floors();
  return next;
}

void NodeSensing::heartbeat_pass() {
  // The org's rows first, under the org state's own lock alone.
  org_->heartbeat_pass(now());
  std::vector<Send> sends;
  std::vector<AudienceServe> audience;
  {
    std::lock_guard lock(mu_);
    const Instant t = now();
    // Rows whose lease ran out go; a key left without rows is withdrawn
    // from its origin, or stops being served when the origin is this node.
    // A key left with slower rows only moves to their pace: its next
    // registration carries the new interval upstream.
    settle_changes_locked(table_.expire(t), t, sends, false);
    // A producer silent past its window breaks its stream.
    continuity_breaks_.fetch_add(tracker_.expire_overdue(t).size(), std::memory_order_relaxed);
    row_tracker_.expire_overdue(t);
    // Keys the table no longer serves are forgotten, unless held.
    std::erase_if(holds_, [&](const auto& kv) { return !(t < kv.second); });
    row_tracker_.remove_if(
        [&](const SensingRowKey& k) { return table_.find_row(k) == nullptr && !holds_.contains(k); });
    // A row that lapsed or went is owed nothing more: its pacing goes.
    std::erase_if(paces_, [&](const auto& kv) {
      const auto entry = table_.entry(kv.first.first, kv.first.second);
      return !entry || !(t < entry->expires_at);
    });
    // What pacing held back goes, once, to targets whose interval passed.
    redeliver_locked(t, sends, audience);
  }
  flush(sends);
  serve_audience(audience);
}

// ---------------------------------------------------------------- route

void NodeSensing::retime_key_locked(const SensingRowKey& key, Instant t) {
  const auto period = table_.effective_interval(key, t);
  if (!period) {
    if (!holds_.contains(key)) row_tracker_.remove(key);
    return;
  }
  if (auto* tracked = row_tracker_.find(key)) tracked->set_interval(*period);
}

SensingRouteOutcome NodeSensing::sensing_route_local(bool remote, uint64_t holder, const SensingRouteRequest& request,
                                                     const sensing::AudienceProof* proof, bool audience_lock_held) {
  using Kind = SensingRouteRequest::Kind;
  using sensing::DeclineReason;
  SensingRouteOutcome routed;
  routed.holder = holder;
  routed.pooled = audience_lock_held;
  if (!remote || request.kind == Kind::kNothing || !request.data) return routed;
  auto node = node_.lock();
  const bool enabled = node && node->config().sensing_enabled;
  if (!enabled) {
    if (request.kind == Kind::kRegister) return SensingRouteOutcome::refused(DeclineReason::kSensingDisabled);
    return routed;
  }
  const sensing::SensingRegistrationData& data = *request.data;
  const sensing::Duration refresh = sensing_refresh_period_;

  if (request.kind == Kind::kWithdraw) {
    const Instant t = now();
    std::lock_guard lock(mu_);
    const uint64_t stamp = registry_.stamp();
    const auto changes =
        table_.remove_target(data.interest.digest(), holder, SensingTarget::local_route(), t);
    for (const auto& [key, change] : changes) {
      retime_key_locked(key, t);
      if (change.kind != sensing::IntervalChange::Kind::kCleared) continue;
      if (key.target_node == self_) {
        registry_.remove_unless_reinstalled(key.interest_digest, stamp);
        served_.erase(key.interest_digest);
      } else {
        forget_key_locked(key);
        routed.notify.emplace_back(key.interest_digest, key.target_node);
      }
    }
    return routed;
  }

  // A registration.
  const sensing::Duration period = request.period;
  if (is_zero(period) || refresh < period) {
    auto out = SensingRouteOutcome::refused(DeclineReason::kPeriodOutOfRange);
    out.requested = period;
    out.refresh_period = refresh;
    return out;
  }
  if (is_zero(refresh)) return SensingRouteOutcome::refused(DeclineReason::kNoLifetime);
  if (!proof && data.interest.owner_root != owner_root_)
    return SensingRouteOutcome::refused(DeclineReason::kOwnerRootMismatch);
  const sensing::Digest32 root = proof ? proof->root : data.interest.owner_root;
  const SensingRowKey key{data.interest.name, data.interest.digest(), holder};
  // The authority a proof was made under is read before the sensing lock:
  // its own lock is never taken inside this one.
  const bool proof_current = !proof || sensing::audience_proof_current(*proof, node->org().org_slots());
  const Instant t = now();

  std::vector<Send> sends;
  SensingRouteOutcome out = routed;
  out.data = request.data;
  out.period = period;
  out.lifetime = refresh;
  {
    std::lock_guard lock(mu_);
    if (!proof_current) return SensingRouteOutcome::refused(DeclineReason::kStaleAudienceProof);
    const auto upsert = table_.upsert(key, SensingTarget::local_route(), period, refresh, root, t);
    if (upsert.kind == sensing::UpsertOutcome::Kind::kBelowFloor) {
      auto refused = SensingRouteOutcome::refused(DeclineReason::kPeriodBelowMinimum);
      refused.minimum = upsert.floor;
      return refused;
    }
    if (upsert.kind == sensing::UpsertOutcome::Kind::kQuotaExceeded) {
      counters_.upsert_refusals.fetch_add(1, std::memory_order_relaxed);
      return SensingRouteOutcome::refused(DeclineReason::kTargetLimitReached);
    }
    const auto table_period = table_.effective_interval(key, t);
    const bool has_row = table_.entry(key, SensingTarget::local_route()).has_value();
    // The key's continuity follows its table period.
    follow_interval_locked(key, upsert.change);
    if (has_row && table_period) row_tracker_.record(key, *table_period, kContinuityMultiplier, t);

    if (holder != self_) {
      if (table_period && reply_throttle_.admit(holder, key.interest_digest, reply_gap_nanos(refresh), t)) {
        auto message = sensing::new_plain_registration(holder, data.interest, *table_period, refresh);
        if (proof) {
          out.primary = std::move(message);
          out.period = *table_period;
        } else if (auto bytes = message.encode()) {
          sends.push_back({holder, sensing::kSensingControlSubprotocol, sensing::kSensingControlStreamId,
                           std::move(*bytes)});
        } else {
          counters_.encode_failures.fetch_add(1, std::memory_order_relaxed);
        }
      }
    } else {
      // This node holds the registration: its own sensor serves it.
      const uint64_t stamp = registry_.stamp();
      const auto installed =
          registry_.install(data.interest, table_period ? *table_period : period, t);
      if (installed.ok()) {
        served_.try_emplace(key.interest_digest, std::make_pair(key, data.interest));
      } else if (installed.kind == sensing::InstallOutcome::Kind::kBelowMinimum) {
        (void)table_.remove_target(key.interest_digest, holder, SensingTarget::local_route(), t);
        if (const auto left = table_.effective_interval(key, t)) {
          (void)registry_.install(data.interest, *left, t);
        } else {
          registry_.remove_unless_reinstalled(key.interest_digest, stamp);
          served_.erase(key.interest_digest);
        }
        retime_key_locked(key, t);
        auto refused = SensingRouteOutcome::refused(DeclineReason::kPeriodBelowMinimum, true);
        refused.minimum = installed.minimum;
        return refused;
      } else {
        (void)table_.remove_target(key.interest_digest, holder, SensingTarget::local_route(), t);
        retime_key_locked(key, t);
        return SensingRouteOutcome::refused(DeclineReason::kRegistryFull, true);
      }
    }
  }
  flush(sends);
  return out;
}

void NodeSensing::sensing_fanout(const SensingRouteOutcome& outcome, const sensing::AudienceProof* proof) {
  if (!outcome.routed()) return;
  std::vector<Send> sends;
  if (proof && outcome.primary && outcome.data && proof->attestation &&
      outcome.data->audience_digest == proof->audience_digest && outcome.data->holder == outcome.holder) {
    const auto cert = proof->attestation->owner_cert.encode();
    sensing::OwnerCertBytes cert_bytes{};
    if (cert.size() == cert_bytes.size()) {
      std::copy(cert.begin(), cert.end(), cert_bytes.begin());
      auto bound = sensing::new_org_registration(outcome.holder, outcome.data->interest, outcome.primary->fields.interval,
                                                 outcome.primary->fields.ttl, cert_bytes);
      if (auto bytes = bound.encode())
        sends.push_back({outcome.holder, sensing::kSensingControlSubprotocol, sensing::kSensingControlStreamId,
                         std::move(*bytes), true});
    }
  }
  for (const auto& [digest, to] : outcome.notify) {
    if (auto bytes = SensingControlMessage::withdraw(digest, to).encode()) {
      counters_.withdrawals_sent.fetch_add(1, std::memory_order_relaxed);
      sends.push_back({to, sensing::kSensingControlSubprotocol, sensing::kSensingControlStreamId, std::move(*bytes),
                       outcome.pooled});
    }
  }
  flush(sends);
}

std::optional<SensingRouteOutcome> NodeSensing::sensing_local_delivery(
    const sensing::SensingInterestKey& key, std::shared_ptr<const sensing::SensingRegistrationData> data,
    sensing::Duration period, const sensing::AudienceProof* proof, bool audience_lock_held) {
  auto outcome = sensing_route_local(key.form == sensing::SensingInterestKey::Form::kRemote, key.holder,
                                     SensingRouteRequest::reg(std::move(data), period), proof, audience_lock_held);
  if (outcome.routed()) return outcome;
  {
    std::lock_guard lock(audience_index_mu_);
    audience_index_.erase(key);
  }
  std::optional<uint64_t> generation;
  {
    std::lock_guard lock(sched_mu_);
    std::erase_if(schedule_.audience_queue, [&](const sensing::OrgAudienceJob& job) { return job.key == key; });
    if (auto it = schedule_.entries.find(key); it != schedule_.entries.end()) generation = it->second.generation;
  }
  if (generation) sensing_audience_filter(key, *generation);
  return std::nullopt;
}

void NodeSensing::admit_audience_member(const sensing::SensingInterestKey& key, uint64_t member) {
  std::lock_guard lock(audience_index_mu_);
  audience_index_[key].insert(member);
}

bool NodeSensing::audience_member_admitted(const sensing::SensingInterestKey& key, uint64_t member) const {
  std::lock_guard lock(audience_index_mu_);
  auto it = audience_index_.find(key);
  return it != audience_index_.end() && it->second.contains(member);
}

size_t NodeSensing::queued_audience_jobs() const {
  std::lock_guard lock(sched_mu_);
  return schedule_.audience_queue.size();
}

std::optional<sensing::Instant> NodeSensing::audience_queue_due() const {
  std::lock_guard lock(sched_mu_);
  return schedule_.audience_due;
}

sensing::AudienceQueueOutcome NodeSensing::refresh_sensing_audience(const sensing::OrgAudienceJob& job,
                                                                    bool skip_purge) {
  if (!skip_purge) {
    size_t length = 0;
    {
      std::lock_guard lock(sched_mu_);
      length = schedule_.audience_queue.size();
    }
    if (length >= schedule_.audience_queue_soft_cap) {
      std::vector<std::pair<sensing::SensingInterestKey, uint64_t>> queued;
      {
        std::lock_guard lock(sched_mu_);
        for (const auto& j : schedule_.audience_queue) queued.emplace_back(j.key, j.generation);
      }
      std::set<std::pair<sensing::SensingInterestKey, uint64_t>> stale;
      for (const auto& [key, generation] : queued) {
        const auto reg = sensing_registration_get(key);
        if (!reg || reg->generation != generation) stale.emplace(key, generation);
      }
      if (!stale.empty()) {
        std::lock_guard lock(sched_mu_);
        std::erase_if(schedule_.audience_queue,
                      [&](const sensing::OrgAudienceJob& j) { return stale.contains({j.key, j.generation}); });
        if (schedule_.audience_queue.empty()) schedule_.audience_due.reset();
      }
    }
  }
  const Instant t = now();
  const Instant due = instant_after(t, half_at_least_1ms(sensing_refresh_period_));
  bool wake = false;
  {
    std::lock_guard lock(sched_mu_);
    if (schedule_.closed) return sensing::AudienceQueueOutcome::kClosed;
    if (!audience_member_admitted(job.key, job.member)) return sensing::AudienceQueueOutcome::kNotAdmitted;
    const auto earliest = schedule_.earliest_wait();
    schedule_.audience_queue.push_back(job);
    schedule_.audience_due = schedule_.audience_due ? std::min(*schedule_.audience_due, due) : due;
    ensure_sensing_interest_task_locked();
    wake = !earliest || due < *earliest;
  }
  if (wake) notify_interest_task();
  return sensing::AudienceQueueOutcome::kQueued;
}

asio::awaitable<void> NodeSensing::run(std::weak_ptr<MeshNode> weak) {
  ShutdownWatch watch;
  {
    auto node = weak.lock();
    if (!node) co_return;
    watch = node->shutdown_watch();
    // Interests installed before the node was started.
    if (node->sensing_) node->sensing_->start_interest_task_if_needed();
  }
  for (;;) {
    if (watch.raised()) co_return;
    Instant next;
    Instant t;
    {
      auto node = weak.lock();
      if (!node || !node->sensing_) co_return;
      next = node->sensing_->pass();
      t = node->sensing_->now();
    }
    sensing::Duration wait = sensing::saturating_sub(next, t);
    if (wait < sensing::Duration::from_millis(1)) wait = sensing::Duration::from_millis(1);
    const auto ns = std::chrono::nanoseconds(static_cast<int64_t>(std::min<unsigned __int128>(wait.total_nanos(), 1'000'000'000)));
    if (!co_await with_cancel(watch.token, sleep_for(ns))) co_return;
  }
}

}  // namespace orv::mesh
