/*
 * Runs several daemons of one kind as a group: interchangeable replicas, one active member with
 * standbys, or forks of a parent. The shared base finds nodes, registers hosts and keeps the
 * member list; its helpers expect the caller to hold the group lock. Replicas and standbys derive
 * their keys from a seed and an index, while forks keep generated keys in records. A standby group
 * also observes deliveries and buffers those of its active member, so that a promotion can replay
 * what the target lacks. Its locks are taken in the order group, hand-over, host, buffer.
 */
#include "compute/daemon_groups.h"

#include <algorithm>
#include <limits>

#include "common/hash.h"

namespace orv::compute {

namespace {

using G = GroupFailure::Kind;

// Clamps instead of wrapping: 300 gives 255, where a plain cast would give 44.
uint8_t saturate(size_t n) { return static_cast<uint8_t>(std::min<size_t>(n, 255)); }

}  // namespace

std::string GroupFailure::display() const {
  switch (kind) {
    case G::NotReady: return "not-ready";
    case G::FactoryNotFound: return "factory-not-found: " + text;
    case G::NoHealthyMember: return "no-healthy-member";
    case G::PlacementFailed: return "placement-failed: " + text;
    case G::RegistryFailed: return "registry-failed: " + text;
    case G::InvalidConfig: return "invalid-config: " + text;
    case G::Daemon: return "daemon: " + daemon.display();
  }
  return {};
}

GroupHealth group_health(const std::vector<GroupMember>& members) {
  size_t healthy = 0;
  for (const auto& m : members) healthy += m.healthy ? 1 : 0;
  GroupHealth h;
  h.total = saturate(members.size());
  h.healthy = saturate(healthy);
  // The status compares the full counts, not the clamped ones: 299 healthy of 300 shows as 255 of
  // 255 but still Degraded. Zero healthy is tested first, so an empty group is Dead although 0
  // equals its size.
  h.status = healthy == 0                ? GroupStatus::Dead
             : healthy == members.size() ? GroupStatus::Healthy
                                         : GroupStatus::Degraded;
  return h;
}

// Keeps the low 32 bits of the seed's XXH3 hash, so the same seed gives the same id wherever it is
// computed.
uint32_t group_id_of(std::span<const uint8_t, 32> seed) {
  return static_cast<uint32_t>(hash::xxh3_64({seed.data(), seed.size()}));
}

// ---------------------------------------------------------------- common

DaemonGroup::DaemonGroup(std::shared_ptr<DaemonRuntime> runtime, std::string kind,
                         behavior::LoadBalanceStrategy strategy, DaemonHostConfig host)
    : runtime_(std::move(runtime)),
      kind_(std::move(kind)),
      host_(host),
      members_(std::make_shared<behavior::LoadBalancer>(strategy)) {}

GroupHealth DaemonGroup::health() const {
  std::lock_guard lock(mu_);
  return group_health(members_.members());
}

std::vector<GroupMember> DaemonGroup::members() const {
  std::lock_guard lock(mu_);
  return members_.members();
}

// Takes no lock itself, because health() does.
uint8_t DaemonGroup::healthy_count() const { return health().healthy; }

Result<std::shared_ptr<const DaemonFactory>, GroupFailure> DaemonGroup::factory() const {
  auto f = runtime_->factory_for_kind(kind_);
  if (!f) return std::unexpected(GroupFailure::of(G::FactoryNotFound, kind_));
  return *f;
}

// Requirements can only be asked of an instance, so a daemon is built for the question and dropped
// on return. A factory that builds nothing gives an empty filter.
behavior::CapabilityFilter DaemonGroup::probe(const DaemonFactory& factory) const {
  auto template_daemon = factory();
  return template_daemon ? template_daemon->requirements() : behavior::CapabilityFilter{};
}

Result<uint64_t, GroupFailure> DaemonGroup::place(const behavior::CapabilityFilter& filter,
                                                  const std::set<uint64_t>& excluded) const {
  auto p = place_with_spread(runtime_->placement(), filter, excluded);
  if (!p) return std::unexpected(GroupFailure::of(G::PlacementFailed, p.error()));
  return p->node;
}

// The registry comes first: if the origin is already taken, the member list stays as it was. The
// entity is read beforehand because the host is moved away.
Result<void, GroupFailure> DaemonGroup::admit(DaemonHost host, uint64_t node) {
  const auto entity = host.keypair->entity_id();
  if (auto r = runtime_->registry()->register_new(std::move(host)); !r) {
    return std::unexpected(GroupFailure::of(G::RegistryFailed, r.error().display()));
  }
  members_.add(entity, node);
  return {};
}

// Members leave from the end, so those that remain keep their indexes. A daemon that is no longer
// registered does not stop the loop.
void DaemonGroup::shrink_to(size_t count) {
  while (members_.size() > count) {
    auto last = members_.remove_last();
    if (!last) break;
    (void)runtime_->registry()->unregister(last->origin());
  }
}

// The host carries the member's old key, so register_host puts it in place of the previous one
// under the same origin, and the index stays valid.
void DaemonGroup::replace(uint8_t index, DaemonHost host, uint64_t node) {
  const auto entity = host.keypair->entity_id();
  runtime_->registry()->register_host(std::move(host));
  members_.replace_member(index, entity, node);
}

std::set<uint64_t> DaemonGroup::member_nodes() const {
  std::set<uint64_t> nodes;
  for (const auto& m : members_.members()) nodes.insert(m.node);
  return nodes;
}

Result<uint64_t, GroupFailure> DaemonGroup::select(const behavior::RouteContext& context) {
  std::lock_guard lock(mu_);
  auto origin = members_.select(context);
  if (!origin) return std::unexpected(GroupFailure::of(G::NoHealthyMember));
  return *origin;
}

// Touches only unhealthy members still listed on this node; one that was placed elsewhere
// meanwhile does not match. A member whose daemon has left the registry stays failed, since
// nothing would serve it.
void DaemonGroup::on_node_recovery(uint64_t node) {
  std::lock_guard lock(mu_);
  for (const auto& m : members_.members()) {
    if (m.node == node && !m.healthy && runtime_->registry()->get(m.origin())) members_.mark_healthy(m.index);
  }
}

namespace {

// Used when a group is created, before there is an object to ask. Unlike DaemonGroup::factory() it
// also requires the runtime to be Ready.
Result<std::shared_ptr<const DaemonFactory>, GroupFailure> ready_factory(const DaemonRuntime& runtime,
                                                                         const std::string& kind) {
  if (runtime.state() != RuntimeState::Ready) return std::unexpected(GroupFailure::of(G::NotReady));
  auto f = runtime.factory_for_kind(kind);
  if (!f) return std::unexpected(GroupFailure::of(G::FactoryNotFound, kind));
  return *f;
}

std::unique_ptr<MeshDaemon> build(const DaemonFactory& factory) { return factory(); }

GroupFailure built_nothing() { return GroupFailure::of(G::RegistryFailed, "factory built no daemon"); }

}  // namespace

// ---------------------------------------------------------------- replicas

ReplicaGroup::ReplicaGroup(std::shared_ptr<DaemonRuntime> runtime, std::string kind, const GroupSeed& seed,
                           behavior::LoadBalanceStrategy strategy, DaemonHostConfig host)
    : DaemonGroup(std::move(runtime), std::move(kind), strategy, host), seed_(seed), group_id_(group_id_of(seed)) {}

Result<std::shared_ptr<ReplicaGroup>, GroupFailure> ReplicaGroup::spawn(std::shared_ptr<DaemonRuntime> runtime,
                                                                        std::string kind, uint8_t count,
                                                                        const GroupSeed& seed,
                                                                        behavior::LoadBalanceStrategy strategy,
                                                                        DaemonHostConfig host) {
  auto f = ready_factory(*runtime, kind);
  if (!f) return std::unexpected(f.error());
  if (count == 0) return std::unexpected(GroupFailure::of(G::InvalidConfig, "replica_count must be > 0"));
  std::shared_ptr<ReplicaGroup> g(new ReplicaGroup(std::move(runtime), std::move(kind), seed, strategy, host));
  // Declared after g, so that on an error return the mutex is released before the group that
  // contains it goes away.
  std::lock_guard lock(g->mu_);
  const auto filter = g->probe(**f);
  // A member registered before the failure stays registered: the call
  // undoes nothing and returns no group.
  if (auto r = g->grow(0, count, **f, filter, {}); !r) return std::unexpected(r.error());
  return g;
}

// The set is a private copy that grows with each placement, so later members of the same call are
// placed with the earlier nodes excluded. Going from 2 to 4 creates indexes 2 and 3. Each key
// follows from seed and index alone, which lets on_node_failure build the same identity again.
Result<void, GroupFailure> ReplicaGroup::grow(uint8_t from, uint8_t to, const DaemonFactory& factory,
                                              const behavior::CapabilityFilter& filter,
                                              std::set<uint64_t> excluded) {
  for (unsigned i = from; i < to; ++i) {
    auto keypair = std::make_shared<const identity::EntityKeypair>(derive_replica_keypair(seed_, uint8_t(i)));
    auto node = place(filter, excluded);
    if (!node) return std::unexpected(node.error());
    excluded.insert(*node);
    auto daemon = build(factory);
    if (!daemon) return std::unexpected(built_nothing());
    if (auto r = admit(DaemonHost(std::move(daemon), std::move(keypair), host_), *node); !r) return r;
  }
  return {};
}

// The factory is looked up first in every case, so even shrinking fails when the kind has none. A
// request for the present size goes to shrink_to, which then does nothing.
Result<void, GroupFailure> ReplicaGroup::scale_to(uint8_t n) {
  auto f = factory();
  if (!f) return std::unexpected(f.error());
  std::lock_guard lock(mu_);
  if (n == 0) return std::unexpected(GroupFailure::of(G::InvalidConfig, "replica_count must be > 0"));
  const size_t count = members_.size();
  if (n > count) {
    const auto filter = probe(**f);
    // Members added before the failure stay in the group.
    if (auto r = grow(uint8_t(count), n, **f, filter, member_nodes()); !r) return r;
  } else {
    shrink_to(n);
  }
  return {};
}

Result<uint64_t, GroupFailure> ReplicaGroup::route_event(const behavior::RouteContext& context) {
  return select(context);
}

// Rebuilds the members of a failed node elsewhere under their old index and origin, and returns
// the indexes that succeeded. Each is marked failed before anything else, so one that finds no
// node or gets no daemon is not left healthy. Excluded are the failed node and the nodes this call
// has used, not those of the surviving members.
Result<std::vector<uint8_t>, GroupFailure> ReplicaGroup::on_node_failure(uint64_t node) {
  auto f = factory();
  if (!f) return std::unexpected(f.error());
  std::lock_guard lock(mu_);
  const auto filter = probe(**f);
  std::set<uint64_t> excluded{node};
  std::vector<uint8_t> recreated;
  for (uint8_t i : members_.members_on_node(node)) {
    members_.mark_failed(i);
    auto keypair = std::make_shared<const identity::EntityKeypair>(derive_replica_keypair(seed_, i));
    auto placed = place(filter, excluded);
    if (!placed) continue;  // stays failed on its old node
    auto daemon = build(**f);
    if (!daemon) continue;
    replace(i, DaemonHost(std::move(daemon), std::move(keypair), host_), *placed);
    excluded.insert(*placed);
    recreated.push_back(i);
  }
  return recreated;
}

// ---------------------------------------------------------------- standbys

StandbyGroup::StandbyGroup(std::shared_ptr<DaemonRuntime> runtime, std::string kind, const GroupSeed& seed,
                           DaemonHostConfig host)
    : DaemonGroup(std::move(runtime), std::move(kind), behavior::LoadBalanceStrategy::RoundRobin, host),
      group_id_(group_id_of(seed)) {}

// The runtime would otherwise keep callbacks for a group that is gone. One already running is
// covered too, because it holds only a weak pointer to the shared state.
StandbyGroup::~StandbyGroup() {
  std::lock_guard lock(observer_mu_);
  for (const auto& [origin, id] : observers_) runtime_->remove_delivery_observer(origin, id);
}

// Creates one active member, index 0, and at least one standby. Every index needs an entry in
// states_ matching the member list, so the entry is added only after admit has succeeded.
// Observers come last, when the active member's first stint is open; without that stint its
// deliveries would be taken for a standby's.
Result<std::shared_ptr<StandbyGroup>, GroupFailure> StandbyGroup::spawn(std::shared_ptr<DaemonRuntime> runtime,
                                                                        std::string kind, uint8_t count,
                                                                        const GroupSeed& seed,
                                                                        DaemonHostConfig host) {
  auto f = ready_factory(*runtime, kind);
  if (!f) return std::unexpected(f.error());
  if (count < 2) return std::unexpected(GroupFailure::of(G::InvalidConfig, "standby group requires at least 2 members"));
  std::shared_ptr<StandbyGroup> g(new StandbyGroup(std::move(runtime), std::move(kind), seed, host));
  {
    std::lock_guard lock(g->mu_);
    const auto filter = g->probe(**f);
    std::set<uint64_t> excluded;
    for (unsigned i = 0; i < count; ++i) {
      auto keypair = std::make_shared<const identity::EntityKeypair>(derive_replica_keypair(seed, uint8_t(i)));
      Result<void, GroupFailure> r;
      if (auto node = g->place(filter, excluded); !node) {
        r = std::unexpected(node.error());
      } else if (auto daemon = build(**f); !daemon) {
        r = std::unexpected(built_nothing());
      } else {
        excluded.insert(*node);
        // The key is copied here, not moved, because the member state below needs it as well.
        r = g->admit(DaemonHost(std::move(daemon), keypair, g->host_), *node);
      }
      if (!r) return std::unexpected(r.error());  // the members registered so far stay
      MemberState st;
      st.keypair = std::move(keypair);
      st.role = i == 0 ? Role::Active : Role::Standby;
      g->states_.push_back(std::move(st));
    }
  }
  {
    std::lock_guard buffer(g->shared_->mu);
    g->shared_->registry = g->runtime_->registry();
    g->shared_->active = g->states_.front().keypair->origin_hash();
    g->shared_->stints[g->shared_->active].push_back(Stint{});
  }
  // Standbys are observed too, since any of them may become the active member later.
  for (const auto& st : g->states_) g->observe(st.keypair->origin_hash());
  return g;
}

// The callback captures the shared state weakly and never the group itself, so a delivery that
// arrives late cannot reach a destroyed group. The returned id is kept for the destructor.
void StandbyGroup::observe(uint64_t origin) {
  std::weak_ptr<Shared> weak = shared_;
  std::lock_guard lock(observer_mu_);
  const uint64_t id = runtime_->add_delivery_observer(origin, [weak, origin](const CausalEvent& e, uint64_t processed) {
    auto s = weak.lock();
    if (!s) return;
    {
      std::lock_guard buffer(s->mu);
      switch (s->taken_as(origin, processed)) {
        case Taken::AsActive:
          s->file(Buffered{e, origin, processed, 0, s->incarnations[origin]});
          return;
        case Taken::AsStandby:
          return;
        case Taken::BeforeADemotion:
          break;
      }
    }
    // Called after the buffer lock has been released: hand_over takes the hand-over lock first and
    // the buffer lock inside it, the same order as promote_to.
    s->hand_over(e, origin, processed);
  });
  observers_.emplace_back(origin, id);
}

// Places a delivery by the member's own count, looking at the latest stint first. A stint covers
// counts above from, up to and including until. With stints 0 to 5 and 8 to open, count 9 was
// taken as active, count 4 before a demotion, and count 7 as a standby. The caller holds the
// buffer lock.
StandbyGroup::Taken StandbyGroup::Shared::taken_as(uint64_t origin, uint64_t processed) const {
  auto it = stints.find(origin);
  if (it == stints.end()) return Taken::AsStandby;
  for (auto s = it->second.rbegin(); s != it->second.rend(); ++s) {
    if (processed <= s->from) continue;
    if (!s->until) return Taken::AsActive;
    if (processed <= *s->until) return Taken::BeforeADemotion;
    return Taken::AsStandby;
  }
  return Taken::AsStandby;
}

void StandbyGroup::Shared::file(Buffered b) {
  // Deliveries that run at once come here in any order: each goes in at
  // its place in the member's own count, so that the buffer, and a
  // replay of it, follows the order the member applied them in.
  size_t at = buffered.size();
  // The search stops at an entry of another member or another life, because their counts cannot be
  // compared.
  while (at > 0 && buffered[at - 1].origin == b.origin && buffered[at - 1].incarnation == b.incarnation &&
         buffered[at - 1].processed > b.processed)
    --at;
  b.pos = ++last_pos;
  buffered.insert(buffered.begin() + static_cast<std::ptrdiff_t>(at), std::move(b));
  // Passes the positions along so that they rise with the buffer again. Say counts 5 and 7 hold
  // positions 10 and 11, and count 6 arrives with 12: the order becomes 10, 12, 11, and one swap
  // makes it 10, 11, 12. Thus count 6 now has 11 and count 7 has 12.
  for (size_t k = at; k + 1 < buffered.size(); ++k) std::swap(buffered[k].pos, buffered[k + 1].pos);
}

void StandbyGroup::Shared::hand_over(const CausalEvent& e, uint64_t origin, uint64_t processed) {
  // The member finished the event before the switch, so its caller was
  // answered, but the promotion's replay was read before it was filed.
  std::lock_guard order(hand_over_mu);
  auto reg = registry.lock();
  if (!reg) return;
  uint64_t to = 0, life = 0;
  {
    // The buffer lock is dropped before the append below. The active member still cannot change in
    // between, because promote_to switches it under the hand-over lock held here.
    std::lock_guard buffer(mu);
    to = active;
    life = incarnations[origin];
  }
  if (to == origin) {
    // Promoted back since: it holds the event; the others get it by replay.
    std::lock_guard buffer(mu);
    // The last two values name the member and life that already hold the event, so a later replay
    // onto that same member leaves it out.
    file(Buffered{e, origin, processed, 0, life, origin, life});
    return;
  }
  uint64_t count = 0;
  // The callback fetches the count the new active member gave the event, which file() needs to put
  // the entry in its place.
  AppendGuard guard{nullptr, [&](const CausalEvent&, uint64_t c) { count = c; }};
  // A failure is passed over, as one of a promotion's replay is.
  if (!causal_append(*reg, to, e, &guard)) return;
  std::lock_guard buffer(mu);
  // Filed under the member that has just applied it, with the first taker noted: should that one
  // be promoted again in the same life, the event is not applied to it twice.
  file(Buffered{e, to, count, 0, incarnations[to], origin, life});
}

size_t StandbyGroup::buffered_size() const {
  std::lock_guard buffer(shared_->mu);
  return shared_->buffered.size();
}

// Takes a snapshot of the active member and works out which buffered events it contains. An empty
// optional means that the daemon has no state to copy. The caller holds the group lock.
Result<std::optional<StandbyGroup::ActiveState>, DaemonHostError> StandbyGroup::active_state() const {
  const auto& registry = *runtime_->registry();
  ActiveState a;
  a.origin = states_[active_].keypair->origin_hash();
  // The active member's count under the same lock as its state: exactly
  // the buffered events up to it are in the snapshot.
  auto snap = take_snapshot(registry, a.origin,
                            [&](const DaemonHost& h, const StateSnapshot&) { a.processed = h.processed; });
  if (!snap) return std::unexpected(std::move(snap.error()));
  if (!*snap) return std::optional<ActiveState>{};
  a.snapshot = std::move(**snap);
  // What the snapshot holds: what the active member's last restore or
  // promotion reached, and what was delivered to it up to its count.
  const uint64_t reached = states_[active_].covers;
  a.covers = reached;
  std::lock_guard buffer(shared_->mu);
  a.incarnation = shared_->incarnations[a.origin];
  for (const auto& b : shared_->buffered) {
    // An event counts as held if it lies within the last known reach, or if this member in its
    // present life had processed it by the snapshot. With a reach of 4, positions 5 to 7 at counts
    // 11 to 13 and a snapshot at count 12, covers becomes 6.
    if (b.pos <= reached || (b.origin == a.origin && b.incarnation == a.incarnation && b.processed <= a.processed))
      a.covers = std::max(a.covers, b.pos);
  }
  return std::optional<ActiveState>(std::move(a));
}

// Copies the active member's state into another member's host and notes how far it reaches. The
// origin, life and count are kept beside the position, because an event inside the snapshot may be
// filed only afterwards, under a higher position. A failed restore changes none of these notes.
Result<void, DaemonHostError> StandbyGroup::restore_into(MemberState& st, const ActiveState& a) const {
  const auto& s = a.snapshot;
  auto r = restore_host(*runtime_->registry(), st.keypair->origin_hash(), *s.state, s.head_link, s.head_payload,
                        s.observed);
  if (!r) return r;
  st.synced_through = s.head_link.sequence;
  st.covers = a.covers;
  st.covers_origin = a.origin;
  st.covers_incarnation = a.incarnation;
  st.covers_processed = a.processed;
  return {};
}

// Brings each standby to the active member's present state and returns the sequence reached. The
// first failure ends the loop; standbys restored before it keep their new state, but the buffer is
// not trimmed, since the others may still need its events.
Result<uint64_t, GroupFailure> StandbyGroup::sync_standbys() {
  std::lock_guard lock(mu_);
  auto held = active_state();
  if (!held) return std::unexpected(GroupFailure::of(G::RegistryFailed, held.error().display()));
  if (!*held) return std::unexpected(GroupFailure::of(G::RegistryFailed, "active daemon is stateless"));
  const auto& a = **held;
  const auto now = std::chrono::steady_clock::now();
  const uint64_t seq = a.snapshot.head_link.sequence;
  std::optional<DaemonHostError> failed;
  for (auto& st : states_) {
    if (st.role != Role::Standby) continue;
    if (auto r = restore_into(st, a); !r) {
      failed = r.error();
      break;
    }
    st.last_sync = now;
  }
  states_[active_].synced_through = seq;
  if (failed) return std::unexpected(GroupFailure::of(G::RegistryFailed, failed->display()));
  // Only what the snapshot holds leaves the buffer: an event the active
  // member took after it stays.
  std::lock_guard buffer(shared_->mu);
  std::erase_if(shared_->buffered, [&](const Buffered& b) {
    const bool in = b.pos <= states_[active_].covers || (b.origin == a.origin && b.processed <= a.processed);
    // Remembers the highest position that is gone for good. promote_to compares it with a target's
    // covers to see whether replay alone is enough.
    if (in) shared_->trimmed = std::max(shared_->trimmed, b.pos);
    return in;
  });
  return seq;
}

// Finds the healthy, eligible standby that is furthest on, preferring members with a recorded
// sync. One synced through 10 beats one without a sync time at 40; the second is chosen only if no
// candidate has a sync time. Equal sequences go to the higher index.
std::optional<uint8_t> StandbyGroup::promotion_target(const std::function<bool(uint8_t)>& eligible) const {
  const auto members = members_.members();
  std::optional<uint8_t> best_synced, best_any;
  for (size_t i = 0; i < states_.size() && i < members.size(); ++i) {
    const auto& st = states_[i];
    if (st.role != Role::Standby || i == active_ || !members[i].healthy || !eligible(uint8_t(i))) continue;
    auto better = [&](const std::optional<uint8_t>& cur) {
      return !cur || st.synced_through >= states_[*cur].synced_through;  // a later member wins a tie
    };
    if (st.last_sync && better(best_synced)) best_synced = uint8_t(i);
    if (better(best_any)) best_any = uint8_t(i);
  }
  return best_synced ? best_synced : best_any;
}

// Asks twice, first for any healthy standby and then for one whose daemon is still registered. The
// first answer tells an empty field from a missing daemon, and names the daemon in the error when
// none is registered.
Result<uint8_t, GroupFailure> StandbyGroup::choose_target() const {
  const auto& registry = *runtime_->registry();
  auto any = promotion_target([](uint8_t) { return true; });
  if (!any) return std::unexpected(GroupFailure::of(G::NoHealthyMember));
  // A member stopped behind the group's back would take the role and drop
  // every replayed event, and refusing it outright would leave the group
  // without a failover while another standby could take over.
  auto live = promotion_target([&](uint8_t i) { return bool(registry.get(states_[i].keypair->origin_hash())); });
  if (!live) {
    const uint64_t gone = states_[*any].keypair->origin_hash();
    return std::unexpected(GroupFailure::of(G::RegistryFailed, DaemonHostError::not_found(gone).display()));
  }
  return *live;
}

namespace {

// A member's stints as the active one that are kept: a delivery still
// being filed when a promotion runs belongs to one of the latest.
constexpr size_t kKeptStints = 4;

// Reads the count under the host's lock, since a delivery may be changing it. An absent daemon
// counts as 0.
uint64_t processed_count(const DaemonRegistry& registry, uint64_t origin) {
  auto cell = registry.get(origin);
  if (!cell) return 0;
  std::lock_guard lock(cell->mu);
  return cell->host.processed;
}

}  // namespace

// Makes a standby the active member without losing or repeating events. The checks and a possible
// restore come first, so a failure there leaves the roles as they were. Then the stints are
// switched, missing events are replayed and the buffer is trimmed. The caller holds the group
// lock, and target must be a valid index other than the active one.
Result<void, GroupFailure> StandbyGroup::promote_to(uint8_t target) {
  const auto& registry = *runtime_->registry();
  auto& t = states_[target];
  const uint64_t origin = t.keypair->origin_hash();
  if (!registry.get(origin)) {
    return std::unexpected(GroupFailure::of(G::RegistryFailed, DaemonHostError::not_found(origin).display()));
  }
  uint64_t trimmed = 0;
  {
    std::lock_guard buffer(shared_->mu);
    trimmed = shared_->trimmed;
  }
  // A member respawned since the buffer was last trimmed lacks events no
  // replay can give it back: it starts from the active member's state, or
  // the promotion would report success with the group's history cut.
  if (t.covers < trimmed) {
    auto held = active_state();
    if (!held) return std::unexpected(GroupFailure::of(G::RegistryFailed, held.error().display()));
    // A stateless active member has nothing to restore from, and the promotion goes on with replay
    // alone.
    if (*held) {
      if (auto r = restore_into(t, **held); !r) {
        return std::unexpected(GroupFailure::of(G::RegistryFailed, r.error().display()));
      }
    }
  }
  const uint8_t old = active_;
  // This happens on a requested promotion as well: the old active member is out of routing and out
  // of the choice of targets until it is marked healthy or rebuilt.
  members_.mark_failed(old);
  states_[old].role = Role::Standby;
  active_ = target;
  t.role = Role::Active;
  // Events are copied out under the buffer lock and applied after it is released, so daemons do
  // not run while it is held.
  std::vector<Buffered> replay;
  uint64_t last = 0;
  // Held to the end of the method. A late delivery handed over by an observer thus lands either
  // wholly before this switch or after the replay, not in the middle.
  std::lock_guard order(shared_->hand_over_mu);
  const uint64_t from = processed_count(registry, origin);
  {
    // The old active member's count is read under its own lock, together
    // with the switch: what it finished up to then was the active member's
    // (a delivery still being filed is handed over), what it takes after
    // is a standby's.
    const uint64_t old_origin = states_[old].keypair->origin_hash();
    auto cell = registry.get(old_origin);
    std::unique_lock<std::mutex> host;
    if (cell) host = std::unique_lock(cell->mu);
    std::lock_guard buffer(shared_->mu);
    // Ends the old member's stint at the count it has reached. If its daemon is gone there is no
    // count to read, so the stint ends at the maximum and a delivery still on its way is treated
    // as taken before the demotion.
    if (auto& stints = shared_->stints[old_origin]; !stints.empty() && !stints.back().until)
      stints.back().until = cell ? cell->host.processed : std::numeric_limits<uint64_t>::max();
    auto& stints = shared_->stints[origin];
    stints.push_back(Stint{from, std::nullopt});
    if (stints.size() > kKeptStints) stints.erase(stints.begin());
    shared_->active = origin;
    last = shared_->last_pos;
    const uint64_t life = shared_->incarnations[origin];
    for (const auto& b : shared_->buffered) {
      // Catches an event that was in the restored snapshot but was filed after it. If the snapshot
      // stood at count 12, an entry with count 12 from the same member and life is skipped even
      // when its position lies beyond covers.
      const bool restored =
          b.origin == t.covers_origin && b.incarnation == t.covers_incarnation && b.processed <= t.covers_processed;
      // Catches an event the target itself had finished in an earlier stint and that was then
      // handed over to another member.
      const bool own = b.taken_by == origin && b.taken_incarnation == life;
      if (b.pos > t.covers && !restored && !own) replay.push_back(b);
    }
  }
  // What the active members took after the target's last restore; an
  // event that fails to apply does not stop the others.
  for (const auto& b : replay) (void)causal_append(registry, origin, b.event);
  // The old active member holds everything buffered so far, the target
  // now too; the buffer keeps what any other standby still lacks.
  states_[old].covers = last;
  t.covers = last;
  // The reach is now given by position alone, so the note about one member's snapshot is cleared.
  states_[old].covers_origin = t.covers_origin = 0;
  // The standby that is furthest behind decides what may go. If the last position is 9 and another
  // standby covers 4, positions 5 to 9 stay for it.
  uint64_t needed = last;
  for (const auto& st : states_) {
    if (st.role == Role::Standby) needed = std::min(needed, st.covers);
  }
  {
    std::lock_guard buffer(shared_->mu);
    std::erase_if(shared_->buffered, [&](const Buffered& b) {
      if (b.pos > needed) return false;
      shared_->trimmed = std::max(shared_->trimmed, b.pos);
      return true;
    });
  }
  // Read after the replay, so that it includes the events just applied. Without a snapshot the
  // former value stays.
  if (auto snap = take_snapshot(registry, origin); snap && *snap) t.synced_through = (*snap)->head_link.sequence;
  return {};
}

Result<uint64_t, GroupFailure> StandbyGroup::promote() {
  auto f = factory();
  if (!f) return std::unexpected(f.error());
  uint64_t origin;
  {
    std::lock_guard lock(mu_);
    auto target = choose_target();
    if (!target) return std::unexpected(target.error());
    if (auto r = promote_to(*target); !r) return std::unexpected(r.error());
    origin = states_[*target].keypair->origin_hash();
  }
  return origin;
}

// Handles the loss of a node: fails its members, promotes a standby if the active one was among
// them, then rebuilds the others elsewhere. The result is the new active origin, or empty if no
// promotion was needed. Without a usable target it returns an error before rebuilding anything.
Result<std::optional<uint64_t>, GroupFailure> StandbyGroup::on_node_failure(uint64_t node) {
  auto f = factory();
  if (!f) return std::unexpected(f.error());
  std::optional<uint64_t> promoted;
  {
    std::lock_guard lock(mu_);
    const auto affected = members_.members_on_node(node);
    // All are marked before a target is chosen, so that the role cannot pass to another member on
    // the same lost node.
    for (uint8_t i : affected) members_.mark_failed(i);
    if (std::find(affected.begin(), affected.end(), active_) != affected.end()) {
      auto target = choose_target();
      if (!target) return std::unexpected(target.error());
      if (auto r = promote_to(*target); !r) return std::unexpected(r.error());
      promoted = states_[*target].keypair->origin_hash();
    }
    const auto filter = probe(**f);
    std::set<uint64_t> excluded{node};
    for (uint8_t i : affected) {
      // After a promotion active_ is the new member, so the old active one is not skipped here and
      // comes back as a standby.
      if (i == active_) continue;
      auto placed = place(filter, excluded);
      if (!placed) continue;
      auto daemon = build(**f);
      if (!daemon) continue;
      excluded.insert(*placed);
      replace(i, DaemonHost(std::move(daemon), states_[i].keypair, host_), *placed);
      {
        std::lock_guard buffer(shared_->mu);
        // The new host counts its deliveries afresh, so entries from the old life must not be
        // matched by count. The old stints go for the same reason.
        ++shared_->incarnations[states_[i].keypair->origin_hash()];
        shared_->stints.erase(states_[i].keypair->origin_hash());
      }
      states_[i].synced_through = 0;
      // The new host is empty. Without a sync time it ranks behind synced standbys, and with
      // covers at 0 a promotion restores it first if anything has been trimmed, or else replays
      // the whole buffer.
      states_[i].last_sync.reset();
      states_[i].covers = 0;
      states_[i].covers_origin = 0;
    }
  }
  return promoted;
}

// An index beyond the group gives an empty result rather than an error.
std::optional<StandbyGroup::Role> StandbyGroup::member_role(uint8_t index) const {
  std::lock_guard lock(mu_);
  if (index >= states_.size()) return std::nullopt;
  return states_[index].role;
}

std::optional<uint64_t> StandbyGroup::synced_through(uint8_t index) const {
  std::lock_guard lock(mu_);
  if (index >= states_.size()) return std::nullopt;
  return states_[index].synced_through;
}

uint8_t StandbyGroup::active_index() const {
  std::lock_guard lock(mu_);
  return active_;
}

uint64_t StandbyGroup::active_origin() const {
  std::lock_guard lock(mu_);
  return states_[active_].keypair->origin_hash();
}

bool StandbyGroup::active_healthy() const {
  std::lock_guard lock(mu_);
  const auto m = members_.members();
  return active_ < m.size() && m[active_].healthy;
}

// Takes the group lock before the buffer lock, the same order as a sync or a promotion, so it
// waits for one in progress.
size_t StandbyGroup::buffered_event_count() const {
  std::lock_guard lock(mu_);
  return buffered_size();
}

// ---------------------------------------------------------------- forks

ForkGroup::ForkGroup(std::shared_ptr<DaemonRuntime> runtime, std::string kind, uint64_t parent, uint64_t fork_seq,
                     behavior::LoadBalanceStrategy strategy, DaemonHostConfig host)
    : DaemonGroup(std::move(runtime), std::move(kind), strategy, host), parent_(parent), fork_seq_(fork_seq) {}

// Creates the group only after the kind and count have been accepted. The parent's origin and
// sequence are just recorded and hashed; the parent need not be registered here for that.
Result<std::shared_ptr<ForkGroup>, GroupFailure> ForkGroup::fork(std::shared_ptr<DaemonRuntime> runtime,
                                                                 std::string kind, uint64_t parent_origin,
                                                                 uint64_t fork_seq, uint8_t count,
                                                                 behavior::LoadBalanceStrategy strategy,
                                                                 DaemonHostConfig host) {
  auto f = ready_factory(*runtime, kind);
  if (!f) return std::unexpected(f.error());
  if (count == 0) return std::unexpected(GroupFailure::of(G::InvalidConfig, "fork_count must be > 0"));
  std::shared_ptr<ForkGroup> g(
      new ForkGroup(std::move(runtime), std::move(kind), parent_origin, fork_seq, strategy, host));
  std::lock_guard lock(g->mu_);
  const auto filter = g->probe(**f);
  // As for replicas: what was registered before the failure stays.
  if (auto r = g->grow(0, count, **f, filter, {}); !r) return std::unexpected(r.error());
  return g;
}

// All members share one fork hash, derived from the parent's origin and the fork sequence, as the
// parent hash of their first link. Their keys are generated, not derived, so the record is the
// only way to build the same member again.
Result<void, GroupFailure> ForkGroup::grow(uint8_t from, uint8_t to, const DaemonFactory& factory,
                                           const behavior::CapabilityFilter& filter, std::set<uint64_t> excluded) {
  const uint64_t fork_hash = derive_fork_origin(parent_, fork_seq_);
  for (unsigned i = from; i < to; ++i) {
    auto keypair = std::make_shared<const identity::EntityKeypair>(identity::EntityKeypair::generate());
    const CausalLink genesis{keypair->origin_hash(), 0, 0, fork_hash};
    auto node = place(filter, excluded);
    if (!node) return std::unexpected(node.error());
    excluded.insert(*node);
    auto daemon = build(factory);
    if (!daemon) return std::unexpected(built_nothing());
    auto host = fork_member_host(std::move(daemon), keypair, genesis, host_);
    if (!host) return std::unexpected(GroupFailure::of(G::RegistryFailed, "restore failed: " + host.error()));
    if (auto r = admit(std::move(*host), *node); !r) return r;
    // Written only once the member is admitted, which keeps records_ and the member list in step
    // by index.
    records_.push_back(ForkRecord{parent_, keypair->origin_hash(), fork_seq_, std::nullopt, genesis, keypair,
                                  uint8_t(i)});
  }
  return {};
}

Result<void, GroupFailure> ForkGroup::scale_to(uint8_t n) {
  auto f = factory();
  if (!f) return std::unexpected(f.error());
  std::lock_guard lock(mu_);
  if (n == 0) return std::unexpected(GroupFailure::of(G::InvalidConfig, "fork_count must be > 0"));
  const size_t count = members_.size();
  if (n > count) {
    const auto filter = probe(**f);
    if (auto r = grow(uint8_t(count), n, **f, filter, member_nodes()); !r) return r;
  } else {
    shrink_to(n);
    // The minimum makes this a cut only: the list is never lengthened with blank records.
    records_.resize(std::min<size_t>(records_.size(), n));
  }
  return {};
}

Result<uint64_t, GroupFailure> ForkGroup::route_event(const behavior::RouteContext& context) {
  return select(context);
}

// Rebuilds from the stored key and first link, so a moved fork keeps its origin and its lineage.
// Members that cannot be placed or built are passed over, but a host that cannot be made ends the
// call with an error, leaving that member failed and later ones untouched.
Result<std::vector<uint8_t>, GroupFailure> ForkGroup::on_node_failure(uint64_t node) {
  auto f = factory();
  if (!f) return std::unexpected(f.error());
  std::lock_guard lock(mu_);
  const auto filter = probe(**f);
  std::set<uint64_t> excluded{node};
  std::vector<uint8_t> recreated;
  for (uint8_t i : members_.members_on_node(node)) {
    members_.mark_failed(i);
    if (i >= records_.size()) continue;
    const auto& rec = records_[i];
    auto placed = place(filter, excluded);
    if (!placed) continue;
    auto daemon = build(**f);
    if (!daemon) continue;
    auto host = fork_member_host(std::move(daemon), rec.keypair, rec.genesis_link, host_);
    if (!host) return std::unexpected(GroupFailure::of(G::RegistryFailed, "restore failed: " + host.error()));
    replace(i, std::move(*host), *placed);
    excluded.insert(*placed);
    recreated.push_back(i);
  }
  return recreated;
}

// Recomputes the fork hash for each record and compares the links kept there; the running daemons
// are not asked. It also requires that a fork's origin differs from its parent's, matches its own
// first link, and starts at sequence 0. With no records the result is true.
bool ForkGroup::verify_lineage() const {
  std::lock_guard lock(mu_);
  for (const auto& r : records_) {
    if (r.genesis_link.parent_hash != derive_fork_origin(r.original_origin, r.fork_seq)) return false;
    if (r.forked_origin == r.original_origin) return false;
    if (r.genesis_link.origin_hash != r.forked_origin) return false;
    if (r.genesis_link.sequence != 0) return false;
  }
  return true;
}

// Returns a copy made under the lock, so the caller can read it while the group is scaled. The key
// pointers in it still refer to the group's own keypairs.
std::vector<ForkGroup::ForkRecord> ForkGroup::fork_records() const {
  std::lock_guard lock(mu_);
  return records_;
}

}  // namespace orv::compute
