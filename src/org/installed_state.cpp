/*
 * Reads the installed owner state and revocation view to decide whether the node's own certificate
 * may be announced, to fingerprint the installation, and to answer which audience leases are
 * active. The slots are loaded as shared pointers, so an object in use outlives its replacement.
 * The lease index stands apart from them under its own mutex.
 */
#include "org/installed_state.h"

namespace orv::org {

std::optional<OrgCert> verify_owner_cert(const OrgAuthoritySlots& slots, const OrgOwnerState& owner_state,
                                         uint64_t now_secs) {
  if (!slots.emit_owner_cert.load(std::memory_order_acquire)) return std::nullopt;
  const OrgCert& cert = owner_state.owner_cert();
  const uint64_t skew = owner_state.skew_secs();
  if (skew > MAX_TOKEN_CLOCK_SKEW_SECS) return std::nullopt;
  if (!cert.verify_structure()) return std::nullopt;
  if (!check_clock(now_secs, skew, cert.not_before, cert.not_after)) return std::nullopt;
  // Without an installed view the certificate passes on its own checks. With one, a generation
  // equal to the floor is still accepted: floor 3 admits generation 3, floor 4 refuses it.
  if (auto view = slots.revocation_view.load()) {
    auto snapshot = view->core->read();
    if (snapshot.poisoned) return std::nullopt;
    uint32_t floor = floor_of(*snapshot.floors, cert.org, cert.member);
    if (cert.generation < floor) return std::nullopt;
  }
  return cert;
}

AuthorityFingerprint AuthorityFingerprint::capture(OrgAuthoritySlots& slots) {
  std::lock_guard lock(slots.snapshot_lock);
  AuthorityFingerprint f;
  auto owner = slots.owner_state.load();
  // With either slot empty the default fingerprint is returned, so the counter and the other slot
  // are left out and two such captures compare equal.
  if (!owner) return f;
  auto view = slots.revocation_view.load();
  if (!view) return f;
  auto snapshot = view->core->read();
  f.state = snapshot.poisoned ? 0 : 1;
  f.floors_version = snapshot.floors_version;
  f.owner_state = owner.get();
  f.revocation_view = view.get();
  f.change_counter = slots.change_counter.load(std::memory_order_acquire);
  f.poisoned = view->core->registry_poisoned();
  return f;
}

std::pair<bool, uint64_t> AudienceLeaseIndex::lookup(const AudienceKey& key, uint64_t lease_id) const {
  std::lock_guard lock(mu_);
  if (entries_.empty()) return {false, 0};
  auto it = entries_.find(key);
  // An entry can exist without leases, because `set_version` creates one and `remove_lease` leaves
  // one behind; it counts as inactive.
  if (it == entries_.end() || it->second.leases.empty()) return {false, 0};
  if (!it->second.leases.contains(lease_id)) return {false, 0};
  return {true, it->second.version};
}

void AudienceLeaseIndex::set_version(const AudienceKey& key, uint64_t version) {
  std::lock_guard lock(mu_);
  entries_[key].version = version;
}

void AudienceLeaseIndex::add_lease(const AudienceKey& key, uint64_t lease_id, std::array<uint8_t, 16> data) {
  std::lock_guard lock(mu_);
  entries_[key].leases.insert_or_assign(lease_id, data);
}

void AudienceLeaseIndex::remove_lease(const AudienceKey& key, uint64_t lease_id) {
  std::lock_guard lock(mu_);
  // The entry stays after its last lease goes, so its version is still there when a lease is added
  // again.
  if (auto it = entries_.find(key); it != entries_.end()) it->second.leases.erase(lease_id);
}

}  // namespace orv::org
