/*
 * Keeps the sealed announcements this node could open, indexed by signer and by capability hash,
 * and decides which new ones get in. A record enters through apply_commit, which verifies and
 * opens it without the apply lock, then takes that lock, checks that its inputs still stand and
 * calls store. Store, purge and eviction change entries and indexes together under the registry
 * mutex and collect the touched hashes, which move the version counters once per operation. An
 * entry can outlive its body: what stays then is its key and version, which still turn away older
 * records.
 */
#include "org/audience_registry.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/crypto.h"
#include "org/capability_body.h"
#include "org/org_grants.h"

namespace orv::org {
namespace {

bool all_zero(const Digest32& d) {
  return std::all_of(d.begin(), d.end(), [](uint8_t b) { return b == 0; });
}

AudiencePart audience_of(const AudienceEntryKey& key) {
  AudiencePart p;
  std::memcpy(p.data(), key.data(), p.size());
  return p;
}

// The signer starts at offset 65, after 1 byte of kind, 32 of audience id and 32 of discovery id.
std::array<uint8_t, 32> signer_of(const AudienceEntryKey& key) {
  std::array<uint8_t, 32> s;
  std::memcpy(s.data(), key.data() + 65, 32);
  return s;
}

uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

// Byte 0 is the kind, 1 to 32 the audience id, 33 to 64 the discovery id and 65 to 96 the signer.
// Index and eviction code reads these parts back by offset, so a change of layout must reach those
// places too.
AudienceEntryKey audience_entry_key(AudienceKind kind, std::span<const uint8_t, 32> audience_id,
                                    const Digest32& discovery_id, const EntityId& signer) {
  AudienceEntryKey k;
  k[0] = static_cast<uint8_t>(kind);
  std::memcpy(k.data() + 1, audience_id.data(), 32);
  std::memcpy(k.data() + 33, discovery_id.data(), 32);
  std::memcpy(k.data() + 65, signer.data(), 32);
  return k;
}

// Collects hashes up to kMaxHashes; one more drops them and leaves All, meaning that anything may
// have changed. All then absorbs later merges until the accumulator is taken. Repeats count once,
// since the hashes form a set.
void ChangeAccumulator::merge(const std::set<Digest32>& changed) {
  if (changed.empty() || state == State::All) return;
  hashes.insert(changed.begin(), changed.end());
  if (hashes.size() > kMaxHashes) {
    state = State::All;
    hashes.clear();
  } else {
    state = State::Set;
  }
}

// Checks that the record's signer holds a valid membership of the expected org. Identity comes
// first and has its own code, and revocation is looked at only for a certificate that is otherwise
// valid. Without a floors map the revocation check is skipped.
uint8_t verify_for(const OrgScopedAnnouncement& record, const OrgId& expected_org, uint64_t now, uint64_t skew,
                   const FloorsMap* floors) {
  const OrgCert& cert = record.owner_cert;
  if (cert.member != record.signer || cert.org != expected_org) return kVerifyForNotSigner;
  if (skew > MAX_TOKEN_CLOCK_SKEW_SECS) return kVerifyForInvalid;
  if (!cert.verify_structure()) return kVerifyForInvalid;
  if (!check_clock(now, skew, cert.not_before, cert.not_after)) return kVerifyForInvalid;
  if (floors) {
    auto it = floors->find(floor_key(expected_org, record.signer));
    // A floor is the lowest generation still accepted: with a floor of 5, generation 4 is revoked
    // and 5 passes. A signer without a floor passes.
    if (it != floors->end() && cert.generation < it->second) return kVerifyForRevoked;
  }
  return kVerifyForOk;
}

// Takes a key out of all three indexes and records its hashes as changed. The hashes come from the
// signer index, not from the entry, so this works after the body was reset. The key must not refer
// into the indexes themselves, because it is used again after their nodes are erased.
void OrgAudienceRegistry::drop_indexes(const AudienceEntryKey& key, Changes& changes) {
  const bool owner = key[0] == static_cast<uint8_t>(AudienceKind::OwnerAudience);
  auto s = signers_.find(signer_of(key));
  if (s != signers_.end()) {
    auto e = s->second.find(key);
    if (e != s->second.end()) {
      for (const Digest32& h : *e->second) {
        changes.first.insert(h);
        if (owner) changes.second.insert(h);
        auto c = capabilities_.find(h);
        if (c != capabilities_.end()) {
          c->second.erase(key);
          if (c->second.empty()) capabilities_.erase(c);
        }
      }
      s->second.erase(e);
    }
    if (s->second.empty()) signers_.erase(s);
  }
  rows_.erase(key);
}

// Indexes a live entry; old index data for the key must have been dropped before. Null
// capabilities count as an empty list, so the signer index still lists the entry, while the row
// map holds only entries with at least one hash.
void OrgAudienceRegistry::add_indexes(const AudienceEntryKey& key, const AudienceEntry& entry, Changes& changes) {
  const bool owner = key[0] == static_cast<uint8_t>(AudienceKind::OwnerAudience);
  auto hashes = entry.capabilities ? entry.capabilities : std::make_shared<const std::vector<Digest32>>();
  for (const Digest32& h : *hashes) {
    changes.first.insert(h);
    if (owner) changes.second.insert(h);
    capabilities_[h].insert(key);
  }
  signers_[signer_of(key)][key] = hashes;
  if (!hashes->empty()) {
    rows_[key] = entry.expires_at;
  } else {
    rows_.erase(key);
  }
}

// Removes the entry whole and invalidates the iterator. Indexes are dropped only while a body is
// present, since whoever resets a body drops them at that moment. An audience count that reaches
// zero is erased, as check_invariants compares the counts exactly.
void OrgAudienceRegistry::remove_entry(std::map<AudienceEntryKey, AudienceEntry>::iterator it, Changes& changes) {
  if (it->second.body) drop_indexes(it->first, changes);
  auto a = per_audience_.find(audience_of(it->first));
  if (a != per_audience_.end() && --a->second == 0) per_audience_.erase(a);
  entries_.erase(it);
}

// Expiry has two stages, both inclusive of the given second. Say version 7 expired at 100 and was
// replaced by version 8 expiring at 60: at 60 the body and indexes go, but the key with version 8
// stays until 100, so version 7 cannot come back while it would still be valid.
void OrgAudienceRegistry::purge_locked(uint64_t now, Changes& changes) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    AudienceEntry& e = it->second;
    if (e.body && e.expires_at <= now) {
      e.body.reset();
      drop_indexes(it->first, changes);
    }
    if (e.retain_until <= now) {
      auto next = std::next(it);
      remove_entry(it, changes);
      it = next;
    } else {
      ++it;
    }
  }
}

// Frees places until the map is below the cap, in key order, first from grant entries without a
// body and only then from live ones. Owner entries and grants present in the given map are spared,
// so the map can still be full afterwards. A null map spares no grant.
void OrgAudienceRegistry::evict_locked(size_t cap, const GrantAudienceMap* grants, Changes& changes) {
  for (bool with_body : {false, true}) {
    for (auto it = entries_.begin(); it != entries_.end() && entries_.size() >= cap;) {
      Digest32 grant_id;
      std::memcpy(grant_id.data(), it->first.data() + 1, 32);
      const bool evictable = it->first[0] == static_cast<uint8_t>(AudienceKind::GrantAudience) &&
                             it->second.body.has_value() == with_body && !(grants && grants->contains(grant_id));
      if (evictable) {
        auto next = std::next(it);
        remove_entry(it, changes);
        it = next;
      } else {
        ++it;
      }
    }
  }
}

// Stops at the maximum instead of wrapping, so a version never goes back to an old value here.
// From maximum minus 2 the counter moves on without the flag; from maximum minus 1 it reaches the
// maximum and sets it. Both counters share the one flag.
void OrgAudienceRegistry::advance(uint64_t& counter) {
  if (counter < std::numeric_limits<uint64_t>::max() - 1) {
    ++counter;
  } else {
    counter = std::numeric_limits<uint64_t>::max();
    saturated_ = true;
  }
}

// Called with the mutex held, once per operation: each counter moves by one however many hashes
// changed, and not at all if none did. The second counter follows owner audiences alone.
void OrgAudienceRegistry::publish_changes(const Changes& changes) {
  if (!changes.first.empty()) {
    advance(first_version_);
    first_changes_.merge(changes.first);
  }
  if (!changes.second.empty()) {
    advance(second_version_);
    second_changes_.merge(changes.second);
  }
}

OrgAudienceRegistry::Outcome OrgAudienceRegistry::store(const AudienceEntryKey& key, AudienceEntry entry,
                                                        uint64_t now, const GrantAudienceMap* grants) {
  std::lock_guard lock(mu_);
  if (entry.capabilities && entry.capabilities->size() > kMaxEntryCapabilities) return Outcome::TooManyCapabilities;
  Changes changes;
  Outcome outcome;
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    // Only a strictly newer version replaces, so the same record delivered twice is stale. An
    // entry that has lost its body still takes part in this comparison.
    if (entry.version > it->second.version) {
      if (it->second.body) drop_indexes(key, changes);
      AudienceEntry& held = it->second;
      held.body = std::move(entry.body);
      held.owner_org = entry.owner_org;
      held.cert_generation = entry.cert_generation;
      held.granted = entry.granted;
      held.grant_signature = entry.grant_signature;
      held.capabilities = std::move(entry.capabilities);
      held.version = entry.version;
      held.expires_at = entry.expires_at;
      // Never shortened by a replacement, so the key outlasts every version it has held.
      held.retain_until = std::max(held.retain_until, entry.expires_at);
      add_indexes(key, held, changes);
      outcome = Outcome::Replaced;
    } else {
      outcome = Outcome::Stale;
    }
  } else {
    // The incoming key's kind picks the cap, but the cap is compared with the size of the whole
    // map.
    const size_t cap = key[0] == static_cast<uint8_t>(AudienceKind::OwnerAudience) ? kOwnerAudienceCap
                                                                                   : kGrantAudienceCap;
    const AudiencePart audience = audience_of(key);
    // Looked up anew at each call, because a purge can lower the count or erase it.
    auto count = [&] {
      auto a = per_audience_.find(audience);
      return a == per_audience_.end() ? size_t{0} : a->second;
    };
    outcome = Outcome::Inserted;
    if (entries_.size() >= cap) {
      purge_locked(now, changes);
      if (entries_.size() >= cap) evict_locked(cap, grants, changes);
      if (entries_.size() >= cap) outcome = Outcome::Full;
    }
    // A full audience gets room only from the purge; nothing is evicted for it.
    if (outcome != Outcome::Full && count() >= kPerAudienceCap) {
      purge_locked(now, changes);
      if (count() >= kPerAudienceCap) outcome = Outcome::Full;
    }
    if (outcome == Outcome::Inserted) {
      entry.retain_until = entry.expires_at;
      auto [at, inserted] = entries_.emplace(key, std::move(entry));
      ++per_audience_[audience];
      add_indexes(key, at->second, changes);
    }
  }
  // Also needed when nothing was stored: a purge or eviction on the way to Full may have removed
  // indexed entries.
  publish_changes(changes);
  return outcome;
}

void OrgAudienceRegistry::purge(uint64_t now) { (void)expire_due(now); }

// Both generations are read under the same lock as the purge, so their difference is this purge's
// alone. Removing entries that had no hashes indexed leaves them equal.
OrgAudienceRegistry::Generations OrgAudienceRegistry::expire_due(uint64_t now) {
  std::lock_guard lock(mu_);
  const uint64_t before = first_version_;
  Changes changes;
  purge_locked(now, changes);
  publish_changes(changes);
  return {before, first_version_};
}

size_t OrgAudienceRegistry::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::optional<AudienceEntry> OrgAudienceRegistry::entry(const AudienceEntryKey& key) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::vector<AudienceEntryKey> OrgAudienceRegistry::keys_with_capability(const Digest32& capability) const {
  std::lock_guard lock(mu_);
  auto it = capabilities_.find(capability);
  if (it == capabilities_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

std::map<AudienceEntryKey, uint64_t> OrgAudienceRegistry::rows() const {
  std::lock_guard lock(mu_);
  return rows_;
}

std::map<AudienceEntryKey, std::vector<Digest32>> OrgAudienceRegistry::signer_entries(const EntityId& signer) const {
  std::lock_guard lock(mu_);
  std::map<AudienceEntryKey, std::vector<Digest32>> out;
  auto it = signers_.find(signer.bytes);
  if (it == signers_.end()) return out;
  for (const auto& [key, hashes] : it->second) out.emplace(key, *hashes);
  return out;
}

uint64_t OrgAudienceRegistry::first_version() const {
  std::lock_guard lock(mu_);
  return first_version_;
}

uint64_t OrgAudienceRegistry::second_version() const {
  std::lock_guard lock(mu_);
  return second_version_;
}

// Earliest second at which purge_locked has something to do: the body's expiry for a live entry,
// the end of retention for one without a body. Purging at that second removes it, so a caller that
// purges and asks again moves forward. It scans all entries, and an empty registry gives no
// deadline.
std::optional<uint64_t> OrgAudienceRegistry::next_deadline() const {
  std::lock_guard lock(mu_);
  std::optional<uint64_t> out;
  for (const auto& [key, e] : entries_) {
    const uint64_t at = e.body ? std::min(e.expires_at, e.retain_until) : e.retain_until;
    if (!out || at < *out) out = at;
  }
  return out;
}

bool OrgAudienceRegistry::saturated() const {
  std::lock_guard lock(mu_);
  return saturated_;
}

// Hands over what has gathered and starts afresh under one lock, so no change is lost or delivered
// twice.
ChangeAccumulator OrgAudienceRegistry::take_first_changes() {
  std::lock_guard lock(mu_);
  return std::exchange(first_changes_, ChangeAccumulator{});
}

// Hashes merged after this are ignored until the next take, which reports All.
void OrgAudienceRegistry::mark_all_first_changed() {
  std::lock_guard lock(mu_);
  first_changes_.state = ChangeAccumulator::State::All;
  first_changes_.hashes.clear();
}

ChangeAccumulator OrgAudienceRegistry::take_second_changes() {
  std::lock_guard lock(mu_);
  return std::exchange(second_changes_, ChangeAccumulator{});
}

void OrgAudienceRegistry::set_versions(uint64_t first, uint64_t second) {
  std::lock_guard lock(mu_);
  first_version_ = first;
  second_version_ = second;
}

// Compares entries and indexes in both directions and returns the first disagreement, or an empty
// string when there is none. It walks everything under the mutex.
std::string OrgAudienceRegistry::check_invariants() const {
  std::lock_guard lock(mu_);
  std::map<AudiencePart, size_t> counts;
  size_t live = 0;
  for (const auto& [key, e] : entries_) {
    ++counts[audience_of(key)];
    if (e.retain_until < e.expires_at) return "retain_until below expires_at";
    auto s = signers_.find(signer_of(key));
    const bool indexed = s != signers_.end() && s->second.contains(key);
    if (indexed != e.body.has_value()) return "signer index disagrees with the bodies";
    if (!e.body) continue;
    ++live;
    const auto& hashes = *s->second.at(key);
    if (e.capabilities ? hashes != *e.capabilities : !hashes.empty()) return "signer index holds other hashes";
    if (!std::is_sorted(hashes.begin(), hashes.end()) ||
        std::adjacent_find(hashes.begin(), hashes.end()) != hashes.end()) {
      return "hashes not sorted and distinct";
    }
    for (const Digest32& h : hashes) {
      auto c = capabilities_.find(h);
      if (c == capabilities_.end() || !c->second.contains(key)) return "capability index misses a hash";
    }
    auto row = rows_.find(key);
    if (hashes.empty() != (row == rows_.end())) return "row map disagrees with the hashes";
    if (row != rows_.end() && row->second != e.expires_at) return "row holds another expiry";
  }
  if (counts != per_audience_) return "per-audience counts disagree";
  size_t signer_keys = 0;
  for (const auto& [signer, keys] : signers_) {
    if (keys.empty()) return "empty signer entry";
    signer_keys += keys.size();
  }
  // Every live entry was found in the signer index above, so a differing total means the index has
  // keys with no live entry.
  if (signer_keys != live) return "signer index holds removed entries";
  for (const auto& [hash, keys] : capabilities_) {
    if (keys.empty()) return "empty capability entry";
    for (const auto& key : keys) {
      auto e = entries_.find(key);
      if (e == entries_.end() || !e->second.body || !e->second.capabilities ||
          !std::binary_search(e->second.capabilities->begin(), e->second.capabilities->end(), hash)) {
        return "capability index holds a stale key";
      }
    }
  }
  for (const auto& [key, expires] : rows_) {
    auto e = entries_.find(key);
    if (e == entries_.end() || !e->second.body) return "row for a dead entry";
  }
  if (first_changes_.state == ChangeAccumulator::State::Set && first_changes_.hashes.size() > ChangeAccumulator::kMaxHashes) {
    return "accumulator over its bound";
  }
  return {};
}

bool apply_commit(const OrgAudienceNodeState& node, const OrgScopedAnnouncement& record) {
  using Outcome = OrgAudienceRegistry::Outcome;
  // The loaded pointers are kept to the end: they hold the verified state alive and are compared
  // again before the store.
  auto owner = node.slots->owner_state.load();
  if (!owner) return false;
  auto view = node.slots->revocation_view.load();
  std::shared_ptr<const FloorsMap> floors;
  uint64_t floors_version = 0;
  if (view) {
    if (view->core->registry_poisoned()) return true;
    auto snapshot = view->core->read();
    if (snapshot.poisoned) return false;
    floors = std::move(snapshot.floors);
    floors_version = snapshot.floors_version;
  }
  const uint64_t now = node.clock->wall_ns() / 1'000'000'000ULL;
  const uint64_t skew = owner->skew_secs();
  // An all-zero grant id selects the owner path; any other id must name an installed grant with
  // the same discovery id, or the record is ignored without counting as rejected.
  const bool owner_audience = all_zero(record.grant_id);
  // Owns the map that the raw pointer below points into.
  std::shared_ptr<const GrantAudienceMap> grants;
  const InstalledGrantAudience* installed = nullptr;
  if (!owner_audience) {
    grants = node.grant_audiences->load();
    if (!grants) return false;
    auto it = grants->find(record.grant_id);
    if (it == grants->end() || it->second.secret.discovery_id != record.discovery_id) return false;
    installed = &it->second;
  }
  auto reject = [&] {
    node.stats->rejected.fetch_add(1, std::memory_order_relaxed);
    return false;
  };
  // The node's own membership is checked first: once it falls below its floor, no record is
  // accepted, whoever signed it.
  if (floors) {
    auto own = floors->find(floor_key(owner->owner_org(), node.self));
    if (own != floors->end() && owner->owner_cert().generation < own->second) return reject();
  }
  uint64_t expires = 0;
  std::optional<std::vector<uint8_t>> body;
  if (owner_audience) {
    if (record.owner_org != owner->owner_org()) return reject();
    if (record.discovery_id != owner->audience.discovery_id) return reject();
    if (verify_for(record, owner->owner_org(), now, skew, floors.get()) != kVerifyForOk) return reject();
    // The entry lives no longer than its shortest-lived source. The skew extends only the
    // admission check: with an expiry of 100 and a skew of 30, a record passes at 129 and is
    // rejected at 130.
    expires = std::min(record.owner_cert.not_after, record.expires_at);
    if (sat_add(expires, skew) <= now) return reject();
    body = record.open(owner->audience.sealing_key);
    if (!body) return reject();
  } else {
    // Secret, grant and record must agree on the ids, and the commitment ties the sealing key to
    // the grant, so a key installed under the wrong grant is refused before it opens anything.
    const GrantAudienceSecret& secret = installed->secret;
    const OrgCapabilityGrant& grant = installed->grant;
    if (secret.grant_id != grant.grant_id) return reject();
    if (!grant.discovery_binding) return reject();
    if (grant.discovery_binding->discovery_id != secret.discovery_id) return reject();
    if (!crypto::ct_equal(audience_commitment(secret.sealing_key.span()), grant.discovery_binding->commitment)) {
      return reject();
    }
    if (record.discovery_id != secret.discovery_id || record.grant_id != grant.grant_id) return reject();
    if (!grant.verify_structure() || !grant.verify_at(now, skew)) return reject();
    if (grant.grantee_org != owner->owner_org() || !(grant.rights & DISCOVER)) return reject();
    if (record.owner_org != grant.issuer_org) return reject();
    // A grant for any node of an org must name the issuer itself; any other grant must name this
    // record's signer. That the signer belongs to the issuer's org is checked by verify_for below.
    const bool covers = grant.target.kind == GrantTarget::Kind::AnyNodeOwnedBy
                            ? grant.target.id == grant.issuer_org.bytes
                            : grant.target.id == record.signer.bytes;
    if (!covers) return reject();
    if (verify_for(record, grant.issuer_org, now, skew, floors.get()) != kVerifyForOk) return reject();
    expires = std::min({record.owner_cert.not_after, record.expires_at, grant.not_after});
    if (sat_add(expires, skew) <= now) return reject();
    body = record.open(secret.sealing_key);
    if (!body || check_grant_body(*body, grant.capability) != kGrantBodyOk) return reject();
  }

  // A body that does not decode leaves the list empty: the entry is still stored and holds its
  // version, but no capability leads to it. Sorting and removing repeats is required, since
  // check_invariants searches the list by bisection.
  auto hashes = std::make_shared<std::vector<Digest32>>();
  if (auto set = decode_body(*body)) {
    *hashes = capability_hashes(*set);
    std::sort(hashes->begin(), hashes->end());
    hashes->erase(std::unique(hashes->begin(), hashes->end()), hashes->end());
  }
  const AudienceKind kind = owner_audience ? AudienceKind::OwnerAudience : AudienceKind::GrantAudience;
  const auto key = audience_entry_key(kind, owner_audience ? owner->owner_org().span() : std::span(record.grant_id),
                                      record.discovery_id, record.signer);
  AudienceEntry entry;
  entry.body = std::move(body);
  entry.owner_org = record.owner_org;
  entry.cert_generation = record.owner_cert.generation;
  entry.granted = !owner_audience;
  if (!owner_audience) entry.grant_signature = installed->grant.signature;
  entry.capabilities = std::move(hashes);
  entry.version = record.version;
  entry.expires_at = expires;
  entry.retain_until = expires;

  // Verification ran without this lock, so its inputs may have been replaced meanwhile. Comparing
  // pointers is enough because the old objects are still held here and their addresses cannot be
  // reused.
  std::lock_guard apply(*node.apply_lock);
  bool current = node.slots->owner_state.load() == owner && node.slots->revocation_view.load() == view;
  if (current && view) {
    auto snapshot = view->core->read();
    // The view can stay the same object while its floors move, hence the separate version check.
    current = !snapshot.poisoned && snapshot.floors_version == floors_version && !view->core->registry_poisoned();
  }
  if (current && !owner_audience) current = node.grant_audiences->load() == grants;
  if (!current) {
    node.stats->raced.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // Eviction spares the grants installed now, whatever audience this record
  // is for: an owner record must not push out a grant audience still in use.
  std::shared_ptr<const GrantAudienceMap> installed_now =
      owner_audience && node.grant_audiences ? node.grant_audiences->load() : grants;
  const uint64_t before = node.registry->first_version();
  Outcome outcome = node.registry->store(key, std::move(entry), now, installed_now.get());
  const uint64_t after = node.registry->first_version();
  if (after != before && node.watch) node.watch->publish(after);
  switch (outcome) {
    case Outcome::Inserted: node.stats->inserted.fetch_add(1, std::memory_order_relaxed); break;
    case Outcome::Replaced: node.stats->replaced.fetch_add(1, std::memory_order_relaxed); break;
    case Outcome::Stale: node.stats->stale.fetch_add(1, std::memory_order_relaxed); break;
    case Outcome::Full: node.stats->full.fetch_add(1, std::memory_order_relaxed); break;
    case Outcome::TooManyCapabilities: node.stats->too_many_capabilities.fetch_add(1, std::memory_order_relaxed); break;
  }
  return outcome == Outcome::Full;
}

}  // namespace orv::org
