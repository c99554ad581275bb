#include "mesh/org_sensing/sensing_org_host.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "common/async.h"

#include "mesh/mesh_node.h"
#include "mesh/org/org_routing_host.h"
#include "mesh/session/peer_send.h"
#include "mesh/sensing/sensing_node.h"
#include "org/audience_registry.h"
#include "sensing/audience_proof.h"
#include "sensing/control_message.h"
#include "sensing/host.h"

namespace orv::mesh {

using SDuration = sensing::Duration;
using sensing::Instant;
using sensing::SensingControlMessage;

NodeOrgSensing::NodeOrgSensing(std::weak_ptr<MeshNode> node, std::shared_ptr<const Clock> clock, uint64_t own_node_id,
                               SDuration sensing_lease, std::mutex* route_lock, std::mutex* attestation_lock)
    : node_(std::move(node)),
      clock_(std::move(clock)),
      self_(own_node_id),
      sensing_lease_(sensing_lease),
      withdrawals_(table_, *this, route_lock ? *route_lock : own_route_lock_,
                   attestation_lock ? *attestation_lock : own_attestation_lock_) {
  if (auto n = node_.lock()) {
    family_ = n->org().org_sensing_family();
    admissions_ = n->org().org_admissions();
  }
  if (!family_) family_ = std::make_shared<sensing::OrgSensingFamily>();
  if (!admissions_) admissions_ = std::make_shared<sensing::OrgAdmissions>();
  auto link = std::make_shared<sensing::OrgSensingNodeLink>();
  link->table = &table_;
  link->withdrawals = &withdrawals_;
  link->hooks = this;
  link->host = this;
  link->counters = &counters_;
  link->sensing_lease = sensing_lease_;
  link_ = std::move(link);
}

Instant NodeOrgSensing::now() const { return SDuration::from_nanos(clock_->monotonic_ns()); }

std::expected<std::shared_ptr<sensing::OrgSensing>, sensing::OrgSensingError> NodeOrgSensing::open() {
  auto handle = sensing::OrgSensing::open(family_, link_);
  if (handle) {
    std::lock_guard lock(mu_);
    std::erase_if(handles_, [](const auto& h) { return h.expired(); });
    handles_.push_back(*handle);
  }
  return handle;
}

std::vector<std::shared_ptr<sensing::OrgSensing>> NodeOrgSensing::live_handles() {
  std::vector<std::shared_ptr<sensing::OrgSensing>> out;
  std::lock_guard lock(mu_);
  std::erase_if(handles_, [&](const auto& h) {
    auto handle = h.lock();
    if (!handle) return true;
    out.push_back(std::move(handle));
    return false;
  });
  return out;
}

size_t NodeOrgSensing::refreshing() const {
  std::lock_guard lock(mu_);
  return leases_.size();
}

// ---------------------------------------------------------------- host

sensing::DeliveryVerdict NodeOrgSensing::verify_delivery(const sensing::Digest32& owner_root,
                                                         const sensing::SensingInterest& interest, uint64_t target) {
  auto node = node_.lock();
  if (!node) return {};
  sensing::OrgSensingNode view{node->config().org_sensing_enabled, &node->org().org_slots(), node->identity().entity_id()};
  return sensing::verify_delivery(view, owner_root, interest, target, sensing::wall_clock_secs());
}

std::expected<sensing::AuthorityView, sensing::ViewUnavailable> NodeOrgSensing::load_authority_view() {
  auto node = node_.lock();
  if (!node) return std::unexpected(sensing::ViewUnavailable::kNoMembership);
  return sensing::load_authority_view(node->org().org_slots());
}

std::optional<org::AuthorityFingerprint> NodeOrgSensing::current_fingerprint() {
  auto node = node_.lock();
  if (!node || !node->org().org_slots().owner_state.load() || !node->org().org_slots().revocation_view.load()) return std::nullopt;
  return org::AuthorityFingerprint::capture(node->org().org_slots());
}

void NodeOrgSensing::sync_grants(MeshNode& node, const sensing::Digest32& capability_id) {
  auto routing = node.org().org_routing();
  // A grant revoked by a risen floor is not indexed again from its admission.
  auto view = sensing::load_authority_view(node.org().org_slots());
  const org::FloorsMap* floors = view ? view->floors.get() : nullptr;
  std::vector<std::pair<sensing::GrantKey, sensing::IndexedGrant>> admitted;
  if (routing) {
    // A read of the admissions; nothing here moves the registry.
    routing->change([&](org::OrgAudienceRegistry& registry) {
      for (const auto& key : registry.keys_with_capability(capability_id)) {
        auto entry = registry.entry(key);
        if (!entry || !entry->body || !entry->capabilities) continue;
        std::array<uint8_t, 64> scope{};
        std::copy(key.begin() + 1, key.begin() + 65, scope.begin());
        std::array<uint8_t, 32> holder{};
        std::copy(key.begin() + 65, key.end(), holder.begin());
        if (floors && entry->cert_generation < org::floor_of(*floors, entry->owner_org, identity::EntityId(holder)))
          continue;
        sensing::IndexedGrant grant{entry->owner_org, entry->cert_generation, entry->expires_at,
                                    std::vector<sensing::Digest32>(entry->capabilities->begin(),
                                                                   entry->capabilities->end())};
        admitted.emplace_back(sensing::GrantKey::of(key[0], scope, identity::EntityId(holder)), std::move(grant));
      }
    });
  }
  std::lock_guard lock(admissions_->mu);
  for (const auto& key : admissions_->grants.keys_covering(capability_id)) {
    const bool still = std::any_of(admitted.begin(), admitted.end(), [&](const auto& a) { return a.first == key; });
    if (!still) admissions_->grants.erase(key);
  }
  for (auto& [key, grant] : admitted) admissions_->grants.insert(key, std::move(grant));
}

std::vector<identity::EntityId> NodeOrgSensing::grant_holders(const sensing::Digest32& capability_id,
                                                              uint64_t now_secs) {
  auto node = node_.lock();
  if (!node) return {};
  sync_grants(*node, capability_id);
  auto view = sensing::load_authority_view(node->org().org_slots());
  std::lock_guard lock(admissions_->mu);
  return admissions_->grants.holders(capability_id, now_secs, view ? view->floors.get() : nullptr);
}

bool NodeOrgSensing::grant_indexed(const sensing::Digest32& capability, const identity::EntityId& holder) {
  std::lock_guard lock(admissions_->mu);
  for (const auto& key : admissions_->grants.keys_covering(capability))
    if (key.holder == holder) return true;
  return false;
}

std::vector<std::pair<uint64_t, identity::EntityId>> NodeOrgSensing::peer_identities() {
  std::vector<std::pair<uint64_t, identity::EntityId>> out;
  auto node = node_.lock();
  if (!node) return out;
  node->sessions().for_each_peer_entity(
      [&](const uint64_t& peer, const auto& key) { out.emplace_back(peer, identity::EntityId(key)); });
  return out;
}

identity::EntityId NodeOrgSensing::own_entity_id() {
  auto node = node_.lock();
  return node ? node->identity().entity_id() : identity::EntityId{};
}

uint64_t NodeOrgSensing::wall_clock_secs() { return sensing::wall_clock_secs(); }

bool NodeOrgSensing::install_sensing_interest(const sensing::AudienceLease& lease, uint64_t creator, SDuration,
                                              bool) {
  // A node laid to rest schedules no more refreshes.
  auto node = node_.lock();
  if (!node || node->is_shut_down()) return false;
  auto* sensing = node->sensing();
  const auto row = table_.row(lease.route_key);
  if (!sensing || !row || !row->handle) return false;
  // The registration is the node's to keep alive, on this node as at any
  // other: its interest schedule proves it for the org's audience, routes
  // it and sends it again every refresh period.
  if (!sensing->install_audience_registration(lease.target, *row->handle, lease.route_key.first, InstallMode::kFresh))
    return false;
  {
    std::lock_guard lock(mu_);
    const auto id = std::make_pair(lease.registration.registrant, creator);
    leases_[id] = Lease{lease, row->handle};
  }
  // The org's rows and the node's audience row are there before the
  // producer's first attestation can be.
  sync_audiences(now(), lease.row_key);
  return true;
}

void NodeOrgSensing::release_interest_refresh(const sensing::SensingRouteKey& key, uint64_t creator) {
  // A row still held under this creator has registrants left, other
  // bindings' leases among them: its refresh goes on for them. Only the
  // leases whose registrants left the row are let go.
  const auto row = table_.row(key);
  const bool held = row && row->creator == creator;
  std::vector<Lease> released;
  {
    std::lock_guard lock(mu_);
    std::erase_if(leases_, [&](const auto& kv) {
      if (kv.second.lease.route_key != key || kv.first.second != creator) return false;
      if (held && row->registrants.contains(kv.first.first)) return false;
      released.push_back(kv.second);
      return true;
    });
  }
  if (released.empty()) return;
  if (held) {
    // Their rows of the org go; the registrants left keep the key's.
    sync_audiences(now(), released.front().lease.row_key);
    return;
  }
  // Before the org's rows go: the node's audience row still holds the key,
  // so taking the registration's own row down tells the holder nothing more.
  release_registrations(released);
  sync_audiences(now(), released.front().lease.row_key);
}

void NodeOrgSensing::release_registrations(const std::vector<Lease>& released) {
  auto node = node_.lock();
  auto* sensing = node ? node->sensing() : nullptr;
  if (!sensing) return;
  for (const auto& r : released) {
    if (!r.interest) continue;
    bool asked = false;
    {
      std::lock_guard lock(mu_);
      for (const auto& [id, other] : leases_)
        if (other.lease.route_key == r.lease.route_key) asked = true;
    }
    if (!asked) sensing->remove_audience_registration(r.lease.target, *r.interest);
  }
}

std::optional<sensing::Digest32> NodeOrgSensing::refresh_authority() {
  std::optional<sensing::Digest32> root;
  if (auto node = node_.lock()) {
    if (auto view = sensing::load_authority_view(node->org().org_slots())) root = sensing::org_audience_root(view->org);
  }
  audience_.set_authority(root);
  return root;
}

void NodeOrgSensing::sync_audiences(Instant t, const std::optional<sensing::SensingRowKey>& only) {
  using Local = std::tuple<std::string, sensing::Digest32, uint64_t, uint64_t>;
  auto matches = [&](const sensing::SensingRowKey& key) {
    return !only || (key.name == only->name && key.interest_digest == only->interest_digest &&
                     key.target_node == only->target_node);
  };
  // Under the route lock: the route takes a lease's rows down there and
  // drops its registrant from the route table only after, so a pass in
  // between would read the lease as wanted and file its rows again, and a
  // later pass would find them lapsed and withdraw the key at its producer
  // a second time.
  std::lock_guard route(withdrawals_.route_lock());
  const auto root = refresh_authority();
  // The leases being refreshed, each with the interval its registrant asks for.
  struct Wanted {
    sensing::SensingRowKey key;
    uint64_t registrant = 0;
    std::shared_ptr<const sensing::SensingInterest> handle;
    SDuration interval;
  };
  std::vector<Wanted> wanted;
  std::vector<sensing::AudienceLease> leases;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, r] : leases_)
      if (matches(r.lease.row_key)) leases.push_back(r.lease);
  }
  std::set<Local> keep;
  for (const auto& lease : leases) {
    auto row = table_.row(lease.route_key);
    if (!row || !row->handle) continue;
    auto reg = row->registrants.find(lease.registration.registrant);
    if (reg == row->registrants.end()) continue;
    wanted.push_back({lease.row_key, lease.registration.registrant, row->handle, reg->second});
    keep.emplace(lease.row_key.name, lease.row_key.interest_digest, lease.row_key.target_node,
                 lease.registration.registrant);
  }
  std::vector<Local> stale;
  {
    std::lock_guard lock(mu_);
    for (auto it = installed_local_.begin(); it != installed_local_.end();) {
      const auto& [name, digest, target, registrant] = *it;
      if (!matches(sensing::SensingRowKey{name, digest, target}) || keep.contains(*it)) {
        ++it;
        continue;
      }
      stale.push_back(*it);
      it = installed_local_.erase(it);
    }
    if (root)
      for (const auto& k : keep) installed_local_.insert(k);
  }
  std::set<std::tuple<std::string, sensing::Digest32, uint64_t>> touched;
  // A key whose last lease rows lapse here, rather than going with the
  // lease's withdrawal, is withdrawn at its producer once nothing asks for it.
  std::set<std::tuple<std::string, sensing::Digest32, uint64_t>> lapsed;
  for (const auto& [name, digest, target, registrant] : stale) {
    audience_.remove_rows(digest, target, {sensing::SensingTarget::Kind::kLocal, registrant}, t);
    lapsed.emplace(name, digest, target);
  }
  if (root) {
    for (const auto& w : wanted) {
      // The org's lease rows live as long as the registration they stand
      // for is repeated.
      audience_.install_audience(w.key, *w.handle, {sensing::SensingTarget::Kind::kLocal, w.registrant}, w.interval,
                                 sensing_lease_, t);
      touched.emplace(w.key.name, w.key.interest_digest, w.key.target_node);
    }
  }
  if (!only)
    for (const auto& key : audience_.keys()) touched.emplace(key.name, key.interest_digest, key.target_node);
  for (const auto& [name, digest, target] : lapsed)
    if (!touched.contains({name, digest, target})) settle_audience_row(sensing::SensingRowKey{name, digest, target}, t, true);
  for (const auto& [name, digest, target] : touched) settle_audience_row(sensing::SensingRowKey{name, digest, target}, t);
}

void NodeOrgSensing::settle_audience_row(const sensing::SensingRowKey& key, Instant t, bool tell_producer,
                                         bool forward_changed) {
  auto node = node_.lock();
  auto* sensing = node ? node->sensing() : nullptr;
  if (!sensing) return;
  std::lock_guard settle(settle_mu_);
  const auto root = audience_.authority();
  const auto smallest = audience_.min_live_interval(key, t);
  if (smallest && root) sensing->upsert_audience_row(key, *smallest, sensing_lease_, *root);
  else if (!smallest) sensing->drop_audience_row(key, tell_producer, forward_changed);
}

bool NodeOrgSensing::remove_audience_peer(const sensing::Digest32& subject, std::optional<uint64_t> origin,
                                          uint64_t peer, Instant t) {
  const auto changes = audience_.remove_rows(subject, origin, sensing::SensingTarget::peer(peer), t);
  for (const auto& [key, change] : changes) settle_audience_row(key, t, true);
  return !changes.empty();
}

void NodeOrgSensing::audience_peer_lost(uint64_t peer, Instant t) {
  for (const auto& [key, change] : audience_.remove_peer(peer, t)) settle_audience_row(key, t, true, false);
}

sensing::UpsertOutcome NodeOrgSensing::install_audience_peer(const sensing::SensingRowKey& key,
                                                             const sensing::SensingInterest& interest, uint64_t peer,
                                                             SDuration interval, SDuration lease, Instant t) {
  refresh_authority();
  const auto outcome = audience_.install_audience(key, interest, sensing::SensingTarget::peer(peer), interval, lease, t);
  if (outcome.accepted()) settle_audience_row(key, t);
  return outcome;
}

uint8_t NodeOrgSensing::requeue_withdrawal(const sensing::RouteRegistration& registration, uint64_t creator,
                                           uint64_t target, bool) {
  std::lock_guard lock(mu_);
  if (deferred_.size() >= kMaxDeferred) return 2;
  deferred_.push_back({registration, creator, target});
  return 0;
}

// ---------------------------------------------------------------- hooks

std::optional<std::vector<uint8_t>> NodeOrgSensing::registration_for(uint64_t target,
                                                                     const sensing::SensingInterest& interest,
                                                                     SDuration interval) {
  auto node = node_.lock();
  if (!node) return std::nullopt;
  auto owner = node->org().org_slots().owner_state.load();
  if (!owner) return std::nullopt;
  const auto cert = owner->owner_cert().encode();
  sensing::OwnerCertBytes bytes{};
  std::copy(cert.begin(), cert.end(), bytes.begin());
  return sensing::new_org_registration(target, interest, interval, sensing_lease_, bytes).encode();
}

namespace {

// What the node's route left for the fan-out of one lease's change, with
// the proof it was routed under.
struct NodeRouted final : sensing::RoutedMessage {
  SensingRouteOutcome outcome;
  std::optional<sensing::AudienceProof> proof;
};

// The audience proof an org audience attestation stands for: the proof the
// node's route checks against the installed authority.
std::optional<sensing::AudienceProof> proof_of(const sensing::AttestationRef& attestation,
                                               const sensing::Digest32& audience_digest) {
  if (!attestation) return std::nullopt;
  sensing::AudienceProof proof;
  proof.audience_digest = audience_digest;
  proof.root = attestation->commitment;
  proof.authority = attestation->view.fingerprint;
  proof.attestation = attestation;
  return proof;
}

std::vector<sensing::RouteAnnouncement> announce(uint64_t target, SensingRouteOutcome outcome,
                                                 std::optional<sensing::AudienceProof> proof) {
  std::vector<sensing::RouteAnnouncement> out;
  // Nothing left for the fan-out: the route sent what had to go, or nothing
  // had to.
  if (!outcome.primary && outcome.notify.empty()) return out;
  auto routed = std::make_shared<NodeRouted>();
  routed->outcome = std::move(outcome);
  routed->proof = std::move(proof);
  out.push_back({target, {}, std::move(routed)});
  return out;
}

}  // namespace

void NodeOrgSensing::release_lease_rows(const sensing::SensingRowKey& key, Instant t) {
  using Local = std::tuple<std::string, sensing::Digest32, uint64_t, uint64_t>;
  std::vector<Local> gone;
  {
    std::lock_guard lock(mu_);
    for (auto it = installed_local_.begin(); it != installed_local_.end();) {
      const auto& [name, digest, target, registrant] = *it;
      if (name != key.name || digest != key.interest_digest || target != key.target_node) {
        ++it;
        continue;
      }
      gone.push_back(*it);
      it = installed_local_.erase(it);
    }
  }
  for (const auto& [name, digest, target, registrant] : gone)
    audience_.remove_rows(digest, target, {sensing::SensingTarget::Kind::kLocal, registrant}, t);
  // The node's audience row follows; the route's withdrawal tells the
  // producer once no row of the node asks for the key.
  settle_audience_row(key, t);
}

sensing::RouteAnswer NodeOrgSensing::route(bool, uint64_t target, const sensing::RouteRowChange& change,
                                           const sensing::AttestationRef& attestation, bool attested_path) {
  using Kind = sensing::RouteRowChange::Kind;
  if (change.kind == Kind::kUnchanged || !change.handle) return std::vector<sensing::RouteAnnouncement>{};
  auto node = node_.lock();
  auto* sensing = node ? node->sensing() : nullptr;
  if (!sensing) return sensing::RouteDecline{sensing::DeclineReason::kSensingDisabled, std::nullopt, false};
  const auto& interest = *change.handle;
  const sensing::Digest32 audience = attestation ? attestation->commitment : interest.owner_root;
  auto data = std::make_shared<const sensing::SensingRegistrationData>(
      sensing::SensingRegistrationData{interest, audience, target});
  auto proof = proof_of(attestation, audience);
  SensingRouteRequest request;
  if (change.kind == Kind::kRemoved) {
    // The lease rows of the org go first, so that the node's audience row
    // no longer holds the key for the leases alone.
    release_lease_rows(sensing::SensingRowKey{interest.name, interest.digest(), target}, now());
    request = SensingRouteRequest::withdraw(std::move(data));
  } else {
    request = SensingRouteRequest::reg(std::move(data), change.interval);
  }
  // The first registration of a lease, and its withdrawal, take the route
  // its re-sends take.
  auto outcome = sensing->sensing_route_local(true, target, request, proof ? &*proof : nullptr, attested_path);
  if (!outcome.routed()) {
    std::optional<SDuration> bound;
    if (outcome.reason == sensing::DeclineReason::kPeriodOutOfRange) bound = outcome.refresh_period;
    if (outcome.reason == sensing::DeclineReason::kPeriodBelowMinimum) bound = outcome.minimum;
    return sensing::RouteDecline{outcome.reason, bound, outcome.local_delivery};
  }
  return announce(target, std::move(outcome), std::move(proof));
}

std::optional<std::vector<sensing::RouteAnnouncement>> NodeOrgSensing::local_delivery(
    const sensing::SensingRouteKey& key, const std::shared_ptr<const sensing::SensingInterest>& handle,
    SDuration row_interval, const sensing::AttestationRef& attestation, bool attested_path) {
  auto node = node_.lock();
  auto* sensing = node ? node->sensing() : nullptr;
  if (!sensing || !handle) return std::nullopt;
  auto data = std::make_shared<const sensing::SensingRegistrationData>(
      sensing::SensingRegistrationData{*handle, key.first, key.target});
  auto proof = proof_of(attestation, key.first);
  auto outcome = sensing->sensing_local_delivery(NodeSensing::own_interest_key(key.target, *handle), std::move(data),
                                                 row_interval, proof ? &*proof : nullptr, attested_path);
  if (!outcome) return std::nullopt;
  return announce(key.target, std::move(*outcome), std::move(proof));
}

void NodeOrgSensing::fanout(std::vector<sensing::RouteAnnouncement> announcements, const sensing::AttestationRef&) {
  auto node = node_.lock();
  auto* sensing = node ? node->sensing() : nullptr;
  if (!sensing) return;
  for (const auto& a : announcements) {
    const auto* routed = dynamic_cast<const NodeRouted*>(a.routed.get());
    if (!routed) continue;
    if (routed->outcome.primary && routed->proof) registrations_sent_.fetch_add(1, std::memory_order_relaxed);
    withdrawals_sent_.fetch_add(routed->outcome.notify.size(), std::memory_order_relaxed);
    sensing->sensing_fanout(routed->outcome, routed->proof ? &*routed->proof : nullptr);
  }
}

sensing::AttestationRef NodeOrgSensing::attest(const sensing::Digest32& audience_root) {
  auto node = node_.lock();
  if (!node || !node->config().org_sensing_enabled) return nullptr;
  auto view = sensing::load_authority_view(node->org().org_slots());
  if (!view || sensing::org_audience_root(view->org) != audience_root) return nullptr;
  auto proof = sensing::check_membership(node->org().org_slots(), node->identity().entity_id(), view->org,
                                         sensing::wall_clock_secs());
  if (!proof) return nullptr;
  auto [commitment, cert] = sensing::OrgAudienceAttestation::from_proof(*proof);
  return std::make_shared<const sensing::OrgAudienceAttestation>(
      sensing::OrgAudienceAttestation{commitment, cert, std::move(*view)});
}

// ---------------------------------------------------------------- refresh

Instant NodeOrgSensing::refresh(Instant t) {
  Instant next = sensing::saturating_add(t, SDuration::from_secs(1));
  table_.expire_floors(t);
  // Grants a risen floor revoked can take holders out of any adopted
  // capability.
  if (const uint64_t published = admissions_->version.publishes();
      admissions_seen_.exchange(published, std::memory_order_acq_rel) != published) {
    refresh_org_sensing();
  }
  // Every lease's registration is the node's interest schedule's to send
  // again.
  std::vector<Deferred> retry;
  {
    std::lock_guard lock(mu_);
    retry.swap(deferred_);
  }
  // The org's rows of the leases being repeated are extended.
  sync_audiences(t);
  for (const auto& d : retry) {
    sensing::AudienceLease lease;
    lease.registration = d.registration;
    lease.route_key = d.registration.key;
    lease.target = d.target;
    lease.creator = d.creator;
    sensing::OrgSensing::withdraw_lease(*link_, lease);
  }
  return next;
}

void NodeOrgSensing::heartbeat_pass(Instant t) {
  // Rows of the org whose lease or registration stopped lapse, and the
  // node's audience rows follow them.
  for (const auto& [key, change] : audience_.expire(t)) settle_audience_row(key, t, true);
}

// ---------------------------------------------------------------- refresh after capability changes

namespace {

// The leases of a record as (target, registrant) pairs: what a settling
// that changed something changed.
std::vector<std::pair<uint64_t, uint64_t>> lease_ids(const sensing::CapabilitySensing* record) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  if (!record) return out;
  for (const auto& l : record->leases) out.emplace_back(l.target, l.registration.registrant);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

void NodeOrgSensing::refresh_org_sensing() {
  // The distinct names every open handle adopted, first seen first.
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const auto& handle : live_handles()) {
    for (auto& name : handle->adopted_names())
      if (seen.insert(name).second) names.push_back(std::move(name));
  }
  bool changed = false;
  for (const auto& name : names) {
    const auto decision = debounce_.request(name, clock_->monotonic_ns());
    using Kind = sensing::OrgSensingRefreshTable::Decision::Kind;
    if (decision.kind == Kind::kRunNow) {
      changed = refresh_org_sensing_target(name) || changed;
    } else if (decision.kind == Kind::kRunLater) {
      refreshes_deferred_.fetch_add(1, std::memory_order_relaxed);
      spawn([](std::weak_ptr<MeshNode> weak, std::string name, sensing::Digest32 key, uint64_t generation,
               uint64_t delay_ns) -> asio::awaitable<void> {
        co_await sleep_for(std::chrono::nanoseconds(delay_ns));
        auto node = weak.lock();
        if (!node || node->is_shut_down() || !node->sensing()) co_return;
        auto& org = node->sensing()->org();
        // An immediate refresh that ran meanwhile, or the sweep, overtook
        // this one.
        if (!org.debounce_.take_deferred(key, generation, org.clock_->monotonic_ns())) {
          org.refreshes_overtaken_.fetch_add(1, std::memory_order_relaxed);
          co_return;
        }
        if (org.refresh_org_sensing_target(name)) org.notify_capability_change(*node);
      }(node_, name, decision.key, decision.generation, decision.delay_ns));
    }
  }
  if (!changed) return;
  if (auto node = node_.lock()) notify_capability_change(*node);
}

void NodeOrgSensing::notify_capability_change(MeshNode& node) {
  // Who serves an adopted capability changed: the capability watchers look
  // again, once however many names changed.
  behavior::Fold capability = node.islands().folds().capability;
  capability.notify_watchers();
}

bool NodeOrgSensing::refresh_org_sensing_target(const std::string& name) {
  refreshes_run_.fetch_add(1, std::memory_order_relaxed);
  const auto capability = sensing::OrgSensing::capability_id_of(name);
  bool changed = false;
  for (const auto& handle : live_handles()) {
    auto before = handle->record(capability);
    if (!before) continue;
    // Settling again keeps current leases, takes the missing ones and gives
    // back the rest; without an authority the record stays as it was.
    auto after = handle->adopt_capability(name);
    if (after && lease_ids(before.get()) != lease_ids(after->get())) changed = true;
  }
  return changed;
}

// ---------------------------------------------------------------- a producer's withdrawal

std::optional<SDuration> NodeOrgSensing::audience_interval(uint64_t producer, const sensing::Digest32& owner_root,
                                                           const sensing::Digest32& interest_digest) const {
  auto row = table_.row(sensing::SensingRouteKey::org_scoped(producer, owner_root, interest_digest));
  if (!row) return std::nullopt;
  return row->row_interval;
}

bool NodeOrgSensing::serve_audience(const sensing::SensingAttestation& a, std::span<const uint8_t> bytes,
                                    bool continuous, Instant now) {
  if (a.is_withdrawal()) return false;
  auto node = node_.lock();
  if (!node) return false;
  // Routed only while an org is installed, and only for what was filed
  // under its commitment.
  if (!refresh_authority()) return false;
  bool to_leases = false;
  for (const auto& item : audience_.route_sample(now, sensing::SensingSample::of(a), continuous)) {
    if (item.target.kind == sensing::SensingTarget::Kind::kPeer) {
      // A member served through this node gets the producer's bytes.
      spawn_peer_send(*node, item.target.node, sensing::attestation_stream_id(continuous),
                      sensing::kSensingAttestationSubprotocol, wire::SharedBytes::copy_of(bytes));
      continue;
    }
    to_leases = true;
  }
  if (!to_leases) return false;
  const auto key = sensing::SensingRouteKey::org_scoped(a.producer, a.owner_root, a.interest_digest);
  if (!table_.row(key)) return false;
  std::lock_guard lock(readings_mu_);
  if (readings_.size() >= kMaxReadings && !readings_.contains(key)) {
    // Rows given back leave readings behind: those go first.
    std::erase_if(readings_, [&](const auto& kv) { return !table_.row(kv.first); });
    if (readings_.size() >= kMaxReadings) {
      readings_dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
  }
  // Pacing lets a held-back reading through after a newer one may have
  // been kept (by another receive task): the newer stays.
  if (auto it = readings_.find(key); it != readings_.end()) {
    const auto& kept = it->second.attestation;
    if (std::make_pair(a.epoch, a.sequence) < std::make_pair(kept.epoch, kept.sequence)) return false;
  }
  readings_[key] = Reading{a, now, continuous};
  readings_served_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void NodeOrgSensing::producer_restarted(uint64_t producer) {
  table_.clear_floors(producer);
  audience_.clear_floors(producer);
  std::lock_guard lock(readings_mu_);
  for (auto& [key, reading] : readings_)
    if (key.target == producer) reading.continuous = false;
}

std::optional<bool> NodeOrgSensing::audience_reading_continuous(const sensing::SensingRouteKey& key) const {
  std::lock_guard lock(readings_mu_);
  auto it = readings_.find(key);
  if (it == readings_.end()) return std::nullopt;
  return it->second.continuous;
}

std::optional<sensing::SensingAttestation> NodeOrgSensing::audience_reading(const sensing::SensingRouteKey& key,
                                                                            Instant now) const {
  std::optional<Reading> found;
  {
    std::lock_guard lock(readings_mu_);
    auto it = readings_.find(key);
    if (it == readings_.end()) return std::nullopt;
    found = it->second;
  }
  if (!table_.row(key)) return std::nullopt;
  const SDuration interval = std::max(found->attestation.interval, sensing::OrgSensing::requested_interval(sensing_lease_));
  if (sensing::saturating_add(found->received, sensing::saturating_mul(interval, kReadingWindowIntervals)) < now)
    return std::nullopt;
  return found->attestation;
}

size_t NodeOrgSensing::readings() const {
  std::lock_guard lock(readings_mu_);
  return readings_.size();
}

bool NodeOrgSensing::holds_row(uint64_t producer, const sensing::Digest32& owner_root,
                               const sensing::Digest32& interest_digest) const {
  const auto key = sensing::SensingRouteKey::org_scoped(producer, owner_root, interest_digest);
  return table_.row(key).has_value() || table_.floor(key).has_value();
}

void NodeOrgSensing::withdraw_organisation_rows(const sensing::SensingRowKey& key, SDuration period,
                                                std::span<const uint8_t> raw_bytes, Instant t) {
  auto node = node_.lock();
  if (!node) return;
  const auto root = refresh_authority();
  // The org's own rows of the key, under the org state's lock alone.
  const auto w = [&] {
    std::lock_guard settle(settle_mu_);
    auto out = audience_.withdraw(key, period, t);
    // None left: an audience row filed since the producer's withdrawal
    // took it (by a settling that read the rows before they went) goes.
    // The producer is told by the caller, once nothing asks for the key.
    if (out.outcome.kind == sensing::IntervalChange::Kind::kCleared)
      if (auto* sensing = node->sensing()) sensing->drop_audience_row(key, false);
    return out;
  }();
  if (!w.authority || !root) return;

  // The leases behind the removed local rows are given up; the producer's
  // floor holds against later leases for one sensing lease, or until it
  // restarts.
  const auto route_key = sensing::SensingRouteKey::org_scoped(key.target_node, *root, key.interest_digest);
  sensing::RouteFloorOutcome floored;
  {
    std::lock_guard route(withdrawals_.route_lock());
    floored = table_.withdraw_below(route_key, period, sensing::saturating_add(t, sensing_lease_));
  }
  if (floored.kind != sensing::RouteFloorOutcome::Kind::kUnchanged) {
    leases_floored_.fetch_add(floored.removed.size(), std::memory_order_relaxed);
    std::vector<Lease> released;
    {
      std::lock_guard lock(mu_);
      std::erase_if(leases_, [&](const auto& kv) {
        if (kv.second.lease.route_key != route_key ||
            !std::binary_search(floored.removed.begin(), floored.removed.end(), kv.first.first))
          return false;
        released.push_back(kv.second);
        return true;
      });
      std::erase_if(installed_local_, [&](const auto& l) {
        return std::get<0>(l) == key.name && std::get<1>(l) == key.interest_digest && std::get<2>(l) == key.target_node &&
               std::binary_search(floored.removed.begin(), floored.removed.end(), std::get<3>(l));
      });
    }
    // The producer itself gave them up.
    release_registrations(released);
  }

  // Members served through this node learn of it from the producer's own bytes.
  for (const auto& row : w.removed) {
    if (row.kind != sensing::SensingTarget::Kind::kPeer || row.node == self_) continue;
    spawn_peer_send(*node, row.node, sensing::kContinuousStreamId, sensing::kSensingAttestationSubprotocol,
                    wire::SharedBytes::copy_of(raw_bytes));
  }
  if (w.outcome.kind != sensing::IntervalChange::Kind::kChanged || !w.audience) return;

  // Rows are left: the node's audience row takes their new smallest
  // interval, and the node asks the producer again at what the key now
  // asks for.
  auto* sensing = node->sensing();
  if (!sensing) return;
  const auto refreshed = sensing->refresh_audience_row(key, w.outcome.interval, w.audience->audience_root, w.interest);
  if (refreshed.registered) registrations_sent_.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace orv::mesh
