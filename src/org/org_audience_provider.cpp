/*
 * Answers which members offer a capability to an audience by joining four sources: the
 * announcement registry, the installed grants, the revocation floors and the clock. resolve reads
 * them in turn and returns a snapshot with a fingerprint of the versions it saw.
 * resolve_if_unchanged rebuilds that fingerprint while holding the status, change-watch and stamp
 * mutexes, and hands those locks to the caller in a guard only on an exact match. The guard then
 * checks the floors once more, when the action runs. registry and clock must be set in the
 * sources, while slots, grant_audiences and changes may be null.
 */
#include "org/org_audience_provider.h"

#include <algorithm>
#include <cstring>

#include "org/revocation_state_file.h"

namespace orv::org {
namespace {

constexpr uint8_t kOwnerKind = static_cast<uint8_t>(AudienceKind::OwnerAudience);
constexpr uint8_t kGrantKind = static_cast<uint8_t>(AudienceKind::GrantAudience);

// Clamps instead of wrapping: UINT64_MAX - 100 plus 300 gives UINT64_MAX, so a grant with a huge
// not_after doesn't end up with a tiny end time.
uint64_t sat_sum(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

std::array<uint8_t, 64> row_audience(const OrgAudienceRow& row) {
  std::array<uint8_t, 64> a;
  std::memcpy(a.data(), row.data() + 1, 64);
  return a;
}

Digest32 bytes32(const uint8_t* p) {
  Digest32 d;
  std::memcpy(d.data(), p, 32);
  return d;
}

// Registry keys start with the same 65 bytes as a row, the kind and then 64 audience bytes, but
// carry the member id from byte 65 where a row has its capability.
bool entry_matches_audience(const AudienceEntryKey& key, uint8_t kind, const std::array<uint8_t, 64>& audience) {
  return key[0] == kind && std::memcmp(key.data() + 1, audience.data(), 64) == 0;
}

// A generation equal to the floor still passes: with a floor of 3, generation 3 stays and 2 is
// dropped. Without a floors map, or without a floor for this org and member, nothing is filtered.
bool above_floor(const FloorsMap* floors, const AudienceEntry& e, const EntityId& member) {
  if (!floors) return true;
  auto it = floors->find(floor_key(e.owner_org, member));
  return it == floors->end() || e.cert_generation >= it->second;
}

EntityId member_of_key(const AudienceEntryKey& key) {
  std::array<uint8_t, 32> m;
  std::memcpy(m.data(), key.data() + 65, 32);
  return EntityId(m);
}

// The entry's version becomes the rank, which is what reduce_members uses to choose between
// records of one member.
MemberRecord member_record(const AudienceEntryKey& key, const AudienceEntry& e) {
  return MemberRecord{member_of_key(key), e.owner_org, e.expires_at, e.version};
}

}  // namespace

OrgAudienceRow org_audience_row(uint8_t kind, std::span<const uint8_t, 32> audience_id, const Digest32& discovery_id,
                                const Digest32& capability) {
  OrgAudienceRow row{};
  row[0] = kind;
  std::memcpy(row.data() + 1, audience_id.data(), 32);
  std::memcpy(row.data() + 33, discovery_id.data(), 32);
  std::memcpy(row.data() + 65, capability.data(), 32);
  return row;
}

Digest32 row_capability(const OrgAudienceRow& row) { return bytes32(row.data() + 65); }

// Two kind 0 rows that differ only in audience bytes are equivalent here, so a map with this order
// holds them as one key. For other kinds the audience decides before the capability.
bool OrgAudienceRowLess::operator()(const OrgAudienceRow& a, const OrgAudienceRow& b) const {
  if (a[0] != b[0]) return a[0] < b[0];
  if (a[0] != 0) {
    if (int c = std::memcmp(a.data() + 1, b.data() + 1, 64); c != 0) return c < 0;
  }
  return std::memcmp(a.data() + 65, b.data() + 65, 32) < 0;
}

// std::unique keeps the first of each run of equal members, so the sort must put the highest rank
// first within a member. Ranks 3 and 7 for one member leave the record with rank 7.
std::vector<MemberRecord> reduce_members(std::vector<MemberRecord> members) {
  std::sort(members.begin(), members.end(), [](const MemberRecord& a, const MemberRecord& b) {
    if (a.member.bytes != b.member.bytes) return a.member.bytes < b.member.bytes;
    return a.rank > b.rank;
  });
  members.erase(std::unique(members.begin(), members.end(),
                            [](const MemberRecord& a, const MemberRecord& b) { return a.member == b.member; }),
                members.end());
  return members;
}

// A row that resolved to no members is still a RowResolution with an empty list; a miss means the
// row itself could not be resolved. The members are copied into a new vector, so the result shares
// no list with the snapshot, and the stamp, stored as 0 per row, is filled in here.
std::variant<RowResolution, RowMiss> AudienceSnapshot::lookup(const OrgAudienceRow& row) const {
  auto it = rows_.find(row);
  if (it == rows_.end()) return RowMiss{stamp_, row[0] == kGrantKind && snapshot_flag_};
  RowResolution out = it->second;
  out.stamp = stamp_;
  out.members = std::make_shared<const std::vector<MemberRecord>>(*it->second.members);
  return out;
}

// With no slots, view or core the result stays at version 0, unpoisoned and without floors, which
// filters no one. A poisoned read returns early and also leaves the version at 0, but sets poison,
// on which resolve refuses every row.
OrgAudienceProvider::Revocation OrgAudienceProvider::read_revocation() const {
  Revocation r;
  r.view = src_.slots ? src_.slots->revocation_view.load() : nullptr;
  if (!r.view || !r.view->core) return r;
  auto snap = r.view->core->read();
  if (snap.poisoned) {
    r.poison = 1;
    return r;
  }
  r.floors_version = snap.floors_version;
  r.floors = snap.floors;
  r.poison = r.view->core->registry_poisoned() ? 1 : 0;
  return r;
}

// Finds the usable grant behind each distinct grant audience. Both resolve and
// resolve_if_unchanged run it, so a grant that was replaced by one with another value, or has left
// its window in between, changes the fingerprint.
OrgAudienceProvider::GrantStep OrgAudienceProvider::grant_step(std::span<const OrgAudienceRow> rows,
                                                               uint64_t now) const {
  GrantStep step;
  auto map = src_.grant_audiences ? src_.grant_audiences->load() : nullptr;
  std::map<std::array<uint8_t, 64>, uint64_t> values;
  std::set<std::array<uint8_t, 64>> seen;
  for (const OrgAudienceRow& row : rows) {
    if (row[0] != kGrantKind) continue;
    const auto audience = row_audience(row);
    // Rows for several capabilities can share an audience. Its grant is checked once and adds one
    // value, however many rows name it.
    if (!seen.insert(audience).second) continue;
    if (!map) continue;
    const Digest32 grant_id = bytes32(row.data() + 1);
    const Digest32 discovery_id = bytes32(row.data() + 33);
    auto it = map->find(grant_id);
    if (it == map->end() || it->second.secret.discovery_id != discovery_id) continue;
    const OrgCapabilityGrant& grant = it->second.grant;
    if (!grant.verify_structure()) continue;
    // The window is widened by 300 s at both ends and is half open: not_before 1000 and not_after
    // 2000 accept now from 700 up to 2299. A not_before of 300 or less gives 0 instead of
    // wrapping.
    const uint64_t from = grant.not_before > kGrantToleranceSecs ? grant.not_before - kGrantToleranceSecs : 0;
    const uint64_t until = sat_sum(grant.not_after, kGrantToleranceSecs);
    if (from > now || now >= until) continue;
    step.resolved.emplace(audience, ResolvedGrant{grant_id, discovery_id, it->second.value, grant.signature, until});
    values.emplace(audience, it->second.value);
  }
  // Walking the map yields the values in audience order, so the order of the rows has no effect on
  // the fingerprint.
  for (const auto& [audience, value] : values) step.values.push_back(value);
  return step;
}

AudienceSnapshot OrgAudienceProvider::resolve(std::span<const OrgAudienceRow> rows) {
  AudienceSnapshot snap;
  uint64_t counter = 0;
  bool closed = false;
  {
    // The counter is read before the other sources. A status change that lands later in this call
    // leaves the old count in the fingerprint, and resolve_if_unchanged then rejects it.
    std::lock_guard lock(status_mu_);
    counter = change_counter_;
    closed = closed_;
  }
  const Revocation rev = read_revocation();
  {
    std::lock_guard lock(stamp_mu_);
    snap.stamp_ = stamp_;
    snap.snapshot_flag_ = stamp_ == kSnapshotStampMarker;
  }
  const uint64_t now = now_secs();
  const GrantStep grants = grant_step(rows, now);

  uint64_t unresolved = 0;
  const auto [first_version, saturated] = src_.registry->read_locked([&](const OrgAudienceRegistry::LockedView& v) {
    // When closed, saturated or poisoned, every row counts as unresolved and rows_ stays empty, so
    // each lookup is a miss.
    if (closed || v.saturated || rev.poison != 0) {
      unresolved = rows.size();
      return std::pair{v.first_version, v.saturated};
    }
    const FloorsMap* floors = rev.floors.get();
    for (const OrgAudienceRow& row : rows) {
      const auto audience = row_audience(row);
      std::optional<ResolvedGrant> grant;
      if (row[0] == kGrantKind) {
        auto g = grants.resolved.find(audience);
        if (g == grants.resolved.end()) {
          ++unresolved;
          continue;
        }
        grant = g->second;
      } else if (row[0] != kOwnerKind) {
        ++unresolved;
        continue;
      }
      std::vector<MemberRecord> members;
      auto index = v.capabilities.find(row_capability(row));
      // An unknown capability is no failure: the row is stored with an empty member list and
      // doesn't count as unresolved.
      if (index != v.capabilities.end()) {
        for (const AudienceEntryKey& key : index->second) {
          if (!entry_matches_audience(key, row[0], audience)) continue;
          auto e = v.entries.find(key);
          if (e == v.entries.end() || !e->second.body) continue;
          const AudienceEntry& entry = e->second;
          const EntityId member = member_of_key(key);
          if (now >= entry.expires_at || !above_floor(floors, entry, member)) continue;
          // An entry counts for a grant audience only if it carries the signature of the grant
          // installed now, so entries made under a different grant for the same id drop out.
          if (grant && entry.grant_signature != grant->signature) continue;
          members.push_back(member_record(key, entry));
        }
      }
      snap.rows_.insert_or_assign(
          row, RowResolution{std::make_shared<const std::vector<MemberRecord>>(reduce_members(std::move(members))),
                             grant, 0});
    }
    return std::pair{v.first_version, v.saturated};
  });
  unresolved_.fetch_add(unresolved, std::memory_order_relaxed);

  // The layout is six fixed words and then one value per resolved grant audience; a single grant
  // of value 9 ends it with 1, 9. resolve_if_unchanged must build the same order.
  snap.fingerprint_ = {first_version, counter,         rev.floors_version, rev.poison,
                       uint64_t(closed || saturated), grants.values.size()};
  snap.fingerprint_.insert(snap.fingerprint_.end(), grants.values.begin(), grants.values.end());
  return snap;
}

std::unique_ptr<AudienceGuard> OrgAudienceProvider::resolve_if_unchanged(std::span<const OrgAudienceRow> rows,
                                                                         std::span<const uint64_t> expected) {
  auto guard = std::make_unique<AudienceGuard>();
  // The locks are taken in the order status, change-watch, stamp, and any code that holds more
  // than one must keep to it. They live in the guard, so returning nullptr releases them. While a
  // guard exists its thread must not call resolve, status, close, note_change or set_stamp, which
  // lock the same mutexes, and the guard must not outlive the provider.
  guard->status_lock_ = std::unique_lock(status_mu_);
  if (src_.changes) guard->watch_lock_ = std::unique_lock(src_.changes->publish_lock());
  guard->stamp_lock_ = std::unique_lock(stamp_mu_);
  const Revocation rev = read_revocation();
  const auto [first_version, saturated] = src_.registry->read_locked(
      [](const OrgAudienceRegistry::LockedView& v) { return std::pair{v.first_version, v.saturated}; });
  if (closed_ || saturated) return nullptr;
  const GrantStep grants = grant_step(rows, now_secs());
  // The fifth word is fixed at 0, so a fingerprint taken while closed or saturated, where resolve
  // wrote 1, never matches.
  std::vector<uint64_t> fingerprint = {first_version, change_counter_, rev.floors_version, rev.poison, 0,
                                       grants.values.size()};
  fingerprint.insert(fingerprint.end(), grants.values.begin(), grants.values.end());
  if (!std::equal(fingerprint.begin(), fingerprint.end(), expected.begin(), expected.end())) return nullptr;
  guard->view_ = rev.view;
  guard->floors_version_ = rev.floors_version;
  guard->poison_ = rev.poison;
  const uint64_t words[4] = {first_version, change_counter_, rev.floors_version, rev.poison};
  std::memcpy(guard->stamp_.data(), words, 32);
  return guard;
}

// The provider's locks don't hold the floors, so the version and poison are compared again here.
// Without a revocation view there is nothing to compare and the action runs at once.
bool AudienceGuard::run_if_current(const std::function<void()>& action) {
  // The change is made while the floors it was resolved against stay put.
  if (view_ && view_->core) return view_->core->run_if_floors_at(floors_version_, poison_, action);
  action();
  return true;
}

// Closed or saturated wins over poisoned when both hold.
uint8_t OrgAudienceProvider::status() const {
  bool closed = false;
  {
    std::lock_guard lock(status_mu_);
    closed = closed_;
  }
  if (closed || src_.registry->saturated()) return kProviderClosed;
  auto view = src_.slots ? src_.slots->revocation_view.load() : nullptr;
  if (view && view->core && view->core->poisoned_flag()) return kProviderPoisoned;
  return kProviderUsable;
}

// Moving the counter as well makes fingerprints taken before the close stop matching.
void OrgAudienceProvider::close() {
  std::lock_guard lock(status_mu_);
  closed_ = true;
  ++change_counter_;
}

void OrgAudienceProvider::note_change() {
  std::lock_guard lock(status_mu_);
  ++change_counter_;
}

void OrgAudienceProvider::set_stamp(uint64_t stamp) {
  std::lock_guard lock(stamp_mu_);
  stamp_ = stamp;
}

}  // namespace orv::org
