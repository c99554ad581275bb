/*
 * Keeps, under one mutex, the rows an org's audience holds per key, with the audiences, interests,
 * continuity records and delivery entries derived from them. Installing a row writes the table
 * first and then the derived maps; removal, expiry and withdrawal also change the table first and
 * then settle those maps against it. Several keys can share one audience, since it is filed by
 * name and digest while the key adds the producer. Methods ending in _locked expect the caller to
 * hold the mutex, which is not recursive.
 */
#include "sensing/org_audience_sensing.h"

#include <algorithm>

namespace orv::sensing {

void OrgAudienceSensing::set_authority(const std::optional<Digest32>& audience_root) {
  std::lock_guard lock(mu_);
  // Passing the installed root again keeps the rows, as does passing none. A wipe keeps the old
  // multiplier, which is read into the temporary before the assignment overwrites the state.
  if (audience_root && authority_ && *audience_root != *authority_) {
    // Rows filed under another org's commitment serve nobody now.
    state_ = SensingState(kRowsPerTarget, state_.continuity_multiplier);
    audiences_.clear();
    interests_.clear();
  }
  if (audience_root) authority_ = audience_root;
  else authority_.reset();
}

std::optional<Digest32> OrgAudienceSensing::authority() const {
  std::lock_guard lock(mu_);
  return authority_;
}

// The checks and the table's upsert come before the first write to the audience maps, so a refused
// row leaves no audience, interest or continuity record behind.
UpsertOutcome OrgAudienceSensing::install_audience(const SensingRowKey& key, const SensingInterest& interest,
                                                   const SensingTarget& row, Duration interval, Duration lease,
                                                   Instant now) {
  std::lock_guard lock(mu_);
  if (!authority_ || interest.owner_root != *authority_) return {UpsertOutcome::Kind::kQuotaExceeded, {}, {}, false};
  const NameSubject id{key.name, key.interest_digest};
  // The cap counts (name, digest) pairs, not rows: with 4096 on file a new pair is refused, while
  // another producer or a refresh for a known pair still reaches the table.
  if (!audiences_.contains(id) && audiences_.size() >= kMaxAudiences)
    return {UpsertOutcome::Kind::kQuotaExceeded, {}, {}, false};
  auto outcome = state_.table.upsert(key, row, interval, lease, interest.owner_root, now);
  if (!outcome.accepted()) return outcome;
  auto& audience = audiences_[id];
  audience.record.audience_root = interest.owner_root;
  audience.members.insert(key.target_node);
  interests_.insert_or_assign(id, interest);
  // The record follows the smallest interval the table reports for the key, not this row's own:
  // with a 1 s row on file, adding a 5 s row leaves it at 1 s.
  const Duration smallest = state_.table.effective_interval(key, now).value_or(interval);
  auto record = state_.records.find(key);
  if (record == state_.records.end()) {
    state_.records.emplace(key, ContinuityRecord{std::nullopt, ContinuityState::fresh(smallest, state_.continuity_multiplier, now)});
  } else if (record->second.state.interval != smallest) {
    record->second.state.set_interval(smallest);
  }
  // An existing entry is left alone, so refreshing a row keeps what its delivery entry has
  // recorded.
  state_.deliveries.try_emplace({key, row}, DeliveryEntry{std::nullopt, now, false, std::nullopt});
  return outcome;
}

bool OrgAudienceSensing::member_has_live_rows_locked(const NameSubject& id, Instant now) const {
  auto it = audiences_.find(id);
  if (it == audiences_.end()) return false;
  for (uint64_t member : it->second.members) {
    if (!state_.table.live_targets(SensingRowKey{id.first, id.second, member}, now).empty()) return true;
  }
  return false;
}

void OrgAudienceSensing::settle_locked(const RowChanges& changes, Instant now) {
  for (const auto& [key, change] : changes) {
    // Delivery entries of rows that went go with them.
    std::erase_if(state_.deliveries, [&](const auto& kv) {
      if (!(kv.first.first == key)) return false;
      // An entry stays only while its row expires strictly after now: a row that ends at 10 s is
      // already gone at 10 s.
      auto entry = state_.table.entry(key, kv.first.second);
      return !entry || !(entry->expires_at > now);
    });
    if (change.kind == IntervalChange::Kind::kChanged) {
      if (auto r = state_.records.find(key); r != state_.records.end()) r->second.state.set_interval(change.interval);
      continue;
    }
    if (change.kind != IntervalChange::Kind::kCleared) continue;
    state_.forget_row(key);
    const NameSubject id{key.name, key.interest_digest};
    if (auto it = audiences_.find(id); it != audiences_.end()) {
      // The producer leaves the member set before the check, so the audience survives only through
      // another member's live rows.
      it->second.members.erase(key.target_node);
      if (!member_has_live_rows_locked(id, now)) {
        audiences_.erase(it);
        interests_.erase(id);
      }
    }
  }
}

RowChanges OrgAudienceSensing::remove_rows(const Digest32& subject, std::optional<uint64_t> origin,
                                           const SensingTarget& row, Instant now) {
  std::lock_guard lock(mu_);
  auto changes = state_.table.remove_target(subject, origin, row, now);
  settle_locked(changes, now);
  return changes;
}

RowChanges OrgAudienceSensing::remove_peer(uint64_t peer, Instant now) {
  std::lock_guard lock(mu_);
  auto changes = state_.table.remove_peer(peer, now);
  settle_locked(changes, now);
  return changes;
}

RowChanges OrgAudienceSensing::expire(Instant now) {
  std::lock_guard lock(mu_);
  auto changes = state_.table.expire(now);
  settle_locked(changes, now);
  // A target whose row lapsed is owed nothing more, whether or not its
  // key's smallest interval moved with it.
  std::erase_if(state_.deliveries, [&](const auto& kv) {
    auto entry = state_.table.entry(kv.first.first, kv.first.second);
    return !entry || !(entry->expires_at > now);
  });
  // A key whose producer stayed silent past its window has a broken
  // stream, and its row says so.
  for (auto& [key, record] : state_.records) {
    auto& s = record.state;
    // A deadline equal to now counts as missed. With a multiplier of 3 and a 1 s interval, a
    // sample at 1 s holds until 4 s: expiry at 3 s leaves the phase alone, expiry at 10 s breaks
    // it.
    if (s.phase != ContinuityPhase::kBroken && !(s.deadline > now)) {
      s.phase = ContinuityPhase::kBroken;
      s.transition = kTransitionBroken;
    }
    // Copied for every record, newly broken or not, so each row found agrees with its record after
    // an expiry.
    if (auto* row = state_.table.find_row(key)) row->continuity_phase = static_cast<uint8_t>(s.phase);
  }
  return changes;
}

std::vector<DeliveryItem> OrgAudienceSensing::route_sample(Instant now, const SensingSample& sample, bool continuous) {
  std::lock_guard lock(mu_);
  if (!authority_ || sample.owner_root != *authority_) return {};
  return SensingDelivery::route_sample(state_, now, sample, continuous);
}

OrgWithdrawal OrgAudienceSensing::withdraw(const SensingRowKey& key, Duration period, Instant now) {
  OrgWithdrawal out;
  std::lock_guard lock(mu_);
  if (!authority_) return out;
  out.authority = true;
  const NameSubject id{key.name, key.interest_digest};
  // Copied before the floor is set, because the clearing branch below may erase the entry the
  // caller is to be told about.
  if (auto it = audiences_.find(id); it != audiences_.end()) out.audience = it->second.record;
  // With rows of 1 s, 2 s and 5 s, a period of 3 s removes the first two and the outcome is a
  // change to 5 s. A period of 10 s would remove all three and clear the key.
  auto [removed, change] = state_.table.set_floor(key, period, now);
  out.removed = std::move(removed);
  out.outcome = change;
  if (change.kind != IntervalChange::Kind::kCleared) {
    // Entries whose row went or lapsed are owed nothing more.
    std::erase_if(state_.deliveries, [&](const auto& kv) {
      auto entry = state_.table.entry(kv.first.first, kv.first.second);
      return !entry || !(entry->expires_at > now);
    });
    if (auto smallest = state_.table.effective_interval(key, now)) {
      if (auto r = state_.records.find(key); r != state_.records.end()) r->second.state.set_interval(*smallest);
    }
  } else {
    state_.forget_row(key);
    // The key's own rows are already gone from the table, so the check is right even with this
    // producer still listed; it is unlisted only if the audience stays.
    if (auto it = audiences_.find(id); it != audiences_.end()) {
      // The audience stays while another of its members still serves rows.
      if (!member_has_live_rows_locked(id, now)) audiences_.erase(it);
      else it->second.members.erase(key.target_node);
    }
  }
  // The interest is handed out even when this withdrawal ends the audience, so the copy has to
  // come before the erase.
  if (auto it = interests_.find(id); it != interests_.end()) {
    out.interest = it->second;
    if (!audiences_.contains(id)) interests_.erase(it);
  }
  return out;
}

void OrgAudienceSensing::clear_floors(uint64_t origin) {
  std::lock_guard lock(mu_);
  if (!authority_) return;
  state_.table.clear_floors(origin);
}

std::optional<Duration> OrgAudienceSensing::min_live_interval(const SensingRowKey& key, Instant now) const {
  std::lock_guard lock(mu_);
  return state_.table.effective_interval(key, now);
}

std::vector<SensingTarget> OrgAudienceSensing::live_rows(const SensingRowKey& key, Instant now) const {
  std::lock_guard lock(mu_);
  return state_.table.live_targets(key, now);
}

std::optional<Duration> OrgAudienceSensing::floor(const SensingRowKey& key) const {
  std::lock_guard lock(mu_);
  // The pointer leads into the guarded table, so the floor is copied out under the lock. None
  // means either no row for the key or no floor set on it.
  const auto* row = state_.table.find_row(key);
  return row ? row->floor : std::nullopt;
}

std::optional<AudienceRecord> OrgAudienceSensing::audience(const std::string& name, const Digest32& subject) const {
  std::lock_guard lock(mu_);
  auto it = audiences_.find({name, subject});
  if (it == audiences_.end()) return std::nullopt;
  return it->second.record;
}

std::set<uint64_t> OrgAudienceSensing::members(const std::string& name, const Digest32& subject) const {
  std::lock_guard lock(mu_);
  auto it = audiences_.find({name, subject});
  return it == audiences_.end() ? std::set<uint64_t>{} : it->second.members;
}

std::optional<SensingInterest> OrgAudienceSensing::interest(const std::string& name, const Digest32& subject) const {
  std::lock_guard lock(mu_);
  auto it = interests_.find({name, subject});
  if (it == interests_.end()) return std::nullopt;
  return it->second;
}

bool OrgAudienceSensing::has_continuity(const SensingRowKey& key) const {
  std::lock_guard lock(mu_);
  return state_.records.contains(key);
}

std::optional<ContinuityPhase> OrgAudienceSensing::continuity_phase(const SensingRowKey& key) const {
  std::lock_guard lock(mu_);
  auto it = state_.records.find(key);
  if (it == state_.records.end()) return std::nullopt;
  return it->second.state.phase;
}

std::optional<Duration> OrgAudienceSensing::tracker_interval(const SensingRowKey& key) const {
  std::lock_guard lock(mu_);
  auto it = state_.records.find(key);
  if (it == state_.records.end()) return std::nullopt;
  return it->second.state.interval;
}

size_t OrgAudienceSensing::delivery_entries(const SensingRowKey& key) const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(
      std::count_if(state_.deliveries.begin(), state_.deliveries.end(), [&](const auto& kv) { return kv.first.first == key; }));
}

std::vector<SensingRowKey> OrgAudienceSensing::keys_of(const SensingTarget& row) const {
  std::lock_guard lock(mu_);
  std::vector<SensingRowKey> out;
  // No time is consulted here, so a row that has lapsed still counts until it is removed from the
  // table.
  for (const auto& [key, r] : state_.table.rows())
    if (r.entries.contains(row)) out.push_back(key);
  return out;
}

std::vector<SensingRowKey> OrgAudienceSensing::keys() const {
  std::lock_guard lock(mu_);
  std::vector<SensingRowKey> out;
  for (const auto& [key, r] : state_.table.rows()) out.push_back(key);
  return out;
}

}  // namespace orv::sensing
