/*
 * Turns a capability tag into leases on the node's route table and publishes them as an immutable
 * record. Adoptions on one handle run one at a time under adoption_mu_, while registrations_mu_ is
 * held only for short looks at the map, never across calls to the host or the table. A lease is
 * checked, prepared and routed before it is inserted, and its refresh is installed last. Where
 * both node locks are needed, the attestation lock is taken before the route lock.
 */
#include "sensing/org_sensing.h"

#include <algorithm>

#include "org/org_grants.h"

namespace orv::sensing {
namespace {

// Shared by all handles in the process, so records of different handles get different numbers too.
// It starts at 1 because 0 is the default of a record not yet numbered. Relaxed order is enough,
// since only uniqueness matters.
std::atomic<uint64_t> g_record_generation{1};

}  // namespace

std::string_view to_string(OrgSensingError e) {
  switch (e) {
    case OrgSensingError::kNoAuthority:
      return "NoAuthority";
    case OrgSensingError::kFamilyAtCapacity:
      return "FamilyAtCapacity";
    case OrgSensingError::kFamilyUnavailable:
      return "FamilyUnavailable";
  }
  // Reached only for a value outside the enumerators. The switch has no default, so a compiler can
  // warn about an enumerator without a name.
  return "FamilyUnavailable";
}

// No owner means the registrant is gone. A different owner means the row is no longer the one the
// lease joined, so the registration alone is not enough.
bool lease_current(const SensingRouteTable& table, const AudienceLease& lease) {
  auto owner = table.registrant_owner(lease.registration);
  return owner && *owner == lease.creator;
}

// The interval never exceeds the lease: 30 s asks for 2 s, 500 ms asks for 500 ms.
Duration OrgSensing::requested_interval(Duration sensing_lease) {
  return std::min(sensing_lease, Duration::from_secs(2));
}

// Half the lease lets a refresh arrive before the lease runs out. The 1 ms floor keeps tiny leases
// from giving a period of zero or close to it.
Duration OrgSensing::refresh_period(Duration sensing_lease) {
  const Duration half = Duration::from_nanos(sensing_lease.total_nanos() / 2);
  return std::max(half, Duration::from_millis(1));
}

Digest32 OrgSensing::capability_id_of(std::string_view name) { return org::capability_hash(name); }

std::expected<std::shared_ptr<OrgSensing>, OrgSensingError> OrgSensing::open(
    std::shared_ptr<OrgSensingFamily> family, std::shared_ptr<const OrgSensingNodeLink> node) {
  uint64_t id = 0;
  {
    std::lock_guard lock(family->mu);
    // Without this check the increment would wrap to 0 and hand out used ids again. A counter at
    // UINT64_MAX - 1 still gives out UINT64_MAX as the last id.
    if (family->member_counter == OrgSensingFamily::kExhausted) {
      family->open_refusals.fetch_add(1, std::memory_order_relaxed);
      return std::unexpected(OrgSensingError::kFamilyUnavailable);
    }
    id = ++family->member_counter;
  }
  // The constructor is private, so std::make_shared cannot call it.
  return std::shared_ptr<OrgSensing>(new OrgSensing(std::move(family), std::move(node), id));
}

OrgSensing::~OrgSensing() {
  std::map<Digest32, std::shared_ptr<const CapabilitySensing>> taken;
  {
    std::lock_guard lock(registrations_mu_);
    // The records are moved out under the lock and withdrawn without it, so no host call runs
    // while registrations_mu_ is held. Callers may still hold a record; its list stays readable,
    // but its leases are being given up.
    taken.swap(registrations_);
  }
  for (const auto& [id, record] : taken) {
    for (const auto& lease : record->leases) withdraw_lease(*node_, lease);
  }
}

// A completed withdrawal also ends the periodic refresh. A deferred one leaves the refresh alone
// and passes the registration to the node's queue, so it is counted as requeued and not as
// withdrawn.
void OrgSensing::withdraw_lease(const OrgSensingNodeLink& node, const AudienceLease& lease) {
  auto outcome = node.withdrawals->withdraw_registrant(lease.registration);
  if (!outcome.deferred) {
    node.host->release_interest_refresh(lease.route_key, lease.creator);
    node.counters->leases_withdrawn.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const uint8_t queued = node.host->requeue_withdrawal(lease.registration, lease.creator, lease.target, false);
  // The array has three slots, so an answer above 2 is counted in the last one instead of indexing
  // past the end.
  node.counters->requeued[std::min<uint8_t>(queued, 2)].fetch_add(1, std::memory_order_relaxed);
}

// Returns a shared reference, so the record stays valid after a later adoption replaces it. Null
// means the capability has not been adopted on this handle.
std::shared_ptr<const CapabilitySensing> OrgSensing::record(const Digest32& capability_id) const {
  std::lock_guard lock(registrations_mu_);
  auto it = registrations_.find(capability_id);
  return it == registrations_.end() ? nullptr : it->second;
}

std::vector<std::string> OrgSensing::adopted_names() const {
  std::lock_guard lock(registrations_mu_);
  std::vector<std::string> out;
  out.reserve(registrations_.size());
  for (const auto& [id, record] : registrations_) out.push_back(record->name);
  return out;
}

size_t OrgSensing::record_count() const {
  std::lock_guard lock(registrations_mu_);
  return registrations_.size();
}

void OrgSensing::count_refusal(std::optional<DeclineReason> reason, std::optional<RouteTableRefusal> detail) {
  auto& c = *node_->counters;
  // A decline that names no reason counts as a period out of range.
  const uint8_t r = static_cast<uint8_t>(reason.value_or(DeclineReason::kPeriodOutOfRange));
  // The ranges depend on the numeric order of DeclineReason, so renumbering it moves refusals to
  // other counters. kBelowFloor is tested first and wins over the reason: a table refusal (7) with
  // that detail counts as a route decline, not as capacity.
  if (r <= 3 || detail == RouteTableRefusal::kBelowFloor) {
    c.route_declines.fetch_add(1, std::memory_order_relaxed);
  } else if (r <= 6) {
    c.capacity_refusals.fetch_add(1, std::memory_order_relaxed);
  } else if (r == 7) {
    if (detail == RouteTableRefusal::kIdsExhausted) {
      c.registrant_ids_exhausted.fetch_add(1, std::memory_order_relaxed);
    } else {
      c.capacity_refusals.fetch_add(1, std::memory_order_relaxed);
    }
  } else {
    c.attestation_refusals.fetch_add(1, std::memory_order_relaxed);
  }
}

// Returns nothing on refusal, after counting it. The handle does not remember the lease, so the
// caller must store it or withdraw it.
std::optional<AudienceLease> OrgSensing::take_lease(const SensingInterest& interest, uint64_t target,
                                                    const Digest32& commitment) {
  const OrgSensingNodeLink& node = *node_;
  auto verdict = node.host->verify_delivery(commitment, interest, target);
  if (verdict.kind == DeliveryVerdict::Kind::kRefused) {
    count_refusal(DeclineReason::kNoOrgAttestation, std::nullopt);
    return std::nullopt;
  }
  const bool attested_verdict = verdict.kind == DeliveryVerdict::Kind::kAttested;
  const Digest32 digest = interest.digest();
  const SensingRouteKey key = SensingRouteKey::org_scoped(target, commitment, digest);
  const Duration requested = requested_interval(node.sensing_lease);

  // This early look at the row only decides whether the attestation lock is needed, because that
  // lock must come before the route lock. The row's flag is read again by prepare under the route
  // lock.
  bool attested_path = attested_verdict;
  if (!attested_path) {
    auto row = node.table->row(key);
    attested_path = row && row->attested;
  }
  std::unique_lock<std::mutex> attestation_lock;
  if (attested_path) attestation_lock = std::unique_lock(node.withdrawals->attestation_lock());
  std::unique_lock route_lock(node.withdrawals->route_lock());

  auto handle = std::make_shared<const SensingInterest>(interest);
  // Nothing is inserted yet: prepare yields a registrant id and the change that joining would
  // cause. An early return below leaves the row as it was, though the id is spent.
  auto prepared = node.table->prepare(key, requested, handle);
  if (!prepared) {
    route_lock.unlock();
    count_refusal(DeclineReason::kRouteTableRefused, prepared.error());
    return std::nullopt;
  }
  // An existing row keeps its own flag and only a new row takes it from the verdict. An attested
  // verdict joining an unattested row therefore sends no attestation, while an attested row
  // refuses a joiner without one.
  const bool row_attested = prepared->row_present ? prepared->attested : attested_verdict;
  AttestationRef attestation;
  if (row_attested) {
    if (!attested_verdict) {
      route_lock.unlock();
      count_refusal(DeclineReason::kNoOrgAttestation, std::nullopt);
      return std::nullopt;
    }
    attestation = verdict.attestation;
  }

  auto answer = node.hooks->route(true, target, prepared->change, attestation, attested_path);
  if (auto* decline = std::get_if<RouteDecline>(&answer)) {
    std::optional<std::vector<RouteAnnouncement>> local;
    // A declined interval change can still be announced locally, using the interval the row had
    // before. The list is built under the route lock and sent after it is released.
    if (decline->local_delivery && prepared->change.kind == RouteRowChange::Kind::kIntervalChanged) {
      local = node.hooks->local_delivery(key, prepared->change.handle, prepared->row_interval_before, attestation,
                                         attested_path);
    }
    route_lock.unlock();
    if (local && !local->empty()) node.hooks->fanout(std::move(*local), attestation);
    if (attestation_lock.owns_lock()) attestation_lock.unlock();
    count_refusal(decline->reason, std::nullopt);
    return std::nullopt;
  }
  auto announcements = std::move(std::get<std::vector<RouteAnnouncement>>(answer));
  // For a row that already exists this is the creator of that row, not a new one.
  const uint64_t creator = node.table->insert(key, prepared->registrant, requested, handle, row_attested);
  route_lock.unlock();
  // Sent without the route lock but, on an attested path, still under the attestation lock, so the
  // fan-outs of two such leases cannot interleave.
  if (!announcements.empty()) node.hooks->fanout(std::move(announcements), attestation);
  if (attestation_lock.owns_lock()) attestation_lock.unlock();
  node.counters->leases_started.fetch_add(1, std::memory_order_relaxed);

  AudienceLease lease;
  lease.row_key = SensingRowKey{interest.name, digest, target};
  lease.route_key = key;
  lease.registration = RouteRegistration{key, prepared->registrant};
  lease.target = target;
  lease.creator = creator;
  // The lease was already counted as started, so a refused refresh adds to that counter as well as
  // to the refusals. Both locks are free here, as withdraw_lease works through the object that
  // owns them.
  if (!node.host->install_sensing_interest(lease, creator, refresh_period(node.sensing_lease), attested_path)) {
    node.counters->refresh_refusals.fetch_add(1, std::memory_order_relaxed);
    withdraw_lease(node, lease);
    return std::nullopt;
  }
  return lease;
}

// The error exits all come before any lease is touched, so a failed adoption leaves the previous
// record and its leases in force.
std::expected<std::shared_ptr<const CapabilitySensing>, OrgSensingError> OrgSensing::adopt_capability(
    std::string_view name) {
  const OrgSensingNodeLink& node = *node_;
  const Digest32 capability = capability_id_of(name);
  std::lock_guard adoption(adoption_mu_);

  std::optional<AuthorityView> settled;
  std::vector<uint64_t> targets;
  // The targets count only if the fingerprint is the same after collecting them as before. A
  // change in between discards them and allows one more attempt; a missing view ends the adoption
  // at once.
  for (int attempt = 0; attempt < 2 && !settled; ++attempt) {
    auto view = node.host->load_authority_view();
    if (!view) return std::unexpected(OrgSensingError::kNoAuthority);
    const uint64_t now = node.host->wall_clock_secs();
    auto holders = node.host->grant_holders(capability, now);
    std::vector<uint64_t> found;
    if (!holders.empty()) {
      std::sort(holders.begin(), holders.end());
      auto member = [&](const identity::EntityId& e) { return std::binary_search(holders.begin(), holders.end(), e); };
      for (const auto& [peer, entity] : node.host->peer_identities()) {
        if (member(entity)) found.push_back(peer);
      }
      if (member(node.host->own_entity_id())) found.push_back(node.host->own_node_id());
      // The order matters three times: unique needs equal ids side by side, the cut below keeps
      // the lowest ids, and the lease check later uses binary search. With the same holders, a
      // repeated adoption therefore picks the same targets and can keep its leases.
      std::sort(found.begin(), found.end());
      found.erase(std::unique(found.begin(), found.end()), found.end());
      if (found.size() > kMaxTargets) {
        node.counters->targets_truncated.fetch_add(1, std::memory_order_relaxed);
        found.resize(kMaxTargets);
      }
    }
    auto current = node.host->current_fingerprint();
    if (current && same_authority(view->fingerprint, *current)) {
      settled = std::move(*view);
      targets = std::move(found);
    }
  }
  if (!settled) {
    node.counters->adoptions_unsettled.fetch_add(1, std::memory_order_relaxed);
    return std::unexpected(OrgSensingError::kNoAuthority);
  }
  const Digest32 commitment = org_audience_root(settled->org);

  std::shared_ptr<const CapabilitySensing> previous;
  {
    // Only a new capability is held to the limit. The lock may be dropped before publishing
    // because the map grows only in this method, and adoption_mu_ lets one adoption run at a time.
    std::lock_guard lock(registrations_mu_);
    auto it = registrations_.find(capability);
    if (it != registrations_.end()) {
      previous = it->second;
    } else if (registrations_.size() >= kMaxCapabilities) {
      node.counters->capacity_refusals.fetch_add(1, std::memory_order_relaxed);
      return std::unexpected(OrgSensingError::kFamilyAtCapacity);
    }
  }

  std::vector<AudienceLease> kept;
  std::vector<AudienceLease> to_withdraw;
  uint64_t stale = 0;
  uint64_t readdressed = 0;
  if (previous) {
    for (const auto& lease : previous->leases) {
      // A stale lease is dropped without a withdrawal, since its registrant no longer stands on
      // that row. A current one is kept only if both the audience root and the target still match.
      if (!lease_current(*node.table, lease)) {
        ++stale;
      } else if (lease.route_key.first == commitment &&
                 std::binary_search(targets.begin(), targets.end(), lease.target)) {
        kept.push_back(lease);
      } else {
        if (lease.route_key.first != commitment) ++readdressed;
        to_withdraw.push_back(lease);
      }
    }
  }
  node.counters->leases_stale.fetch_add(stale, std::memory_order_relaxed);
  node.counters->leases_readdressed.fetch_add(readdressed, std::memory_order_relaxed);

  // New leases are appended to the same vector, so the search stops at the old ones. Targets are
  // unique, which means a fresh lease cannot cover a later target.
  const size_t previously_kept = kept.size();
  for (uint64_t target : targets) {
    const bool covered = std::any_of(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(previously_kept),
                                     [&](const AudienceLease& l) { return l.target == target; });
    if (covered) continue;
    SensingInterest interest;
    interest.name = std::string(name);
    interest.interval = interval_;
    interest.selector = TargetSelector::single(target);
    interest.owner_root = commitment;
    // A refused target stays in the record's target list without a lease, and the next adoption
    // tries it again.
    if (auto lease = take_lease(interest, target, commitment)) kept.push_back(std::move(*lease));
  }

  auto record = std::make_shared<CapabilitySensing>();
  record->fingerprint = settled->fingerprint;
  record->leases = std::move(kept);
  record->node = node_;
  record->targets = std::make_shared<const std::vector<uint64_t>>(std::move(targets));
  record->generation = g_record_generation.fetch_add(1, std::memory_order_relaxed);
  record->commitment = commitment;
  record->name = std::string(name);
  std::shared_ptr<const CapabilitySensing> published = std::move(record);
  {
    std::lock_guard lock(registrations_mu_);
    registrations_[capability] = published;
  }
  // Withdrawing after publication means a lookup made meanwhile finds the new list and not one
  // whose leases are disappearing.
  for (const auto& lease : to_withdraw) withdraw_lease(node, lease);
  return published;
}

}  // namespace orv::sensing
