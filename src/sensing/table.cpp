/*
 * Keeps the subscriptions of each row together with a count of rows per target, and works out how
 * each mutation moves the row's shortest live interval. Every path that adds or erases an entry
 * must adjust target_rows_ as well, or the quota check in upsert drifts. Mutations end in refresh,
 * which compares against the interval cached in the row, while the const interval queries
 * recompute from the entries at the time they are given. A row is erased once its last entry goes,
 * and its floor goes with it.
 */
#include "sensing/table.h"

namespace orv::sensing {

namespace {

// Takes the minimum over entries that expire strictly after now and whose target passes `include`;
// nullopt when none does. With 2 s ending at 5 and 5 s ending at 10, the answer is 2 s at time 4
// and 5 s at time 5.
template <class Pred>
std::optional<Duration> min_live(const SensingRow& row, Instant now, Pred&& include) {
  std::optional<Duration> best;
  for (const auto& [target, e] : row.entries) {
    if (!(e.expires_at > now) || !include(target)) continue;
    if (!best || e.interval < *best) best = e.interval;
  }
  return best;
}

}  // namespace

// The pointer stays valid when other rows are added, because unordered_map never moves its
// elements, but it dangles once this row is erased.
const SensingRow* SensingTable::find_row(const SensingRowKey& key) const {
  auto it = rows_.find(key);
  return it == rows_.end() ? nullptr : &it->second;
}

SensingRow* SensingTable::find_row(const SensingRowKey& key) {
  auto it = rows_.find(key);
  return it == rows_.end() ? nullptr : &it->second;
}

uint64_t SensingTable::rows_of(const SensingTarget& target) const {
  auto it = target_rows_.find(target);
  return it == target_rows_.end() ? 0 : it->second;
}

// Recomputes the cached interval and reports the move since the last refresh. Entries that ran out
// in the meantime are left out too, so the change can be larger than the caller's own edit
// explains.
IntervalChange SensingTable::refresh(SensingRow& row, Instant now) {
  auto fresh = min_live(row, now, [](const SensingTarget&) { return true; });
  auto before = row.effective_interval;
  row.effective_interval = fresh;
  // With no earlier interval there is nothing to clear, so a row that still has no live entry
  // counts as unchanged.
  if (!before) return fresh ? IntervalChange::changed(*fresh) : IntervalChange::unchanged();
  if (!fresh) return IntervalChange::cleared();
  return *before == *fresh ? IntervalChange::unchanged() : IntervalChange::changed(*fresh);
}

void SensingTable::decrement(const SensingTarget& target) {
  auto it = target_rows_.find(target);
  if (it == target_rows_.end()) return;
  // A count of 1 is erased, not stored as 0, so targets without rows take no space and rows_of
  // answers 0 for them.
  if (it->second <= 1) {
    target_rows_.erase(it);
  } else {
    --it->second;
  }
}

// Checks the floor, then the quota, and only then writes. A refused call leaves rows, entries and
// counts as they were.
UpsertOutcome SensingTable::upsert(const SensingRowKey& key, const SensingTarget& target, Duration interval,
                                   Duration lease, const Digest32& owner_root, Instant now) {
  auto it = rows_.find(key);
  // Strictly below: an interval equal to the floor is accepted. A row that does not exist yet has
  // no floor.
  if (it != rows_.end() && it->second.floor && interval < *it->second.floor) {
    return {UpsertOutcome::Kind::kBelowFloor, {}, *it->second.floor, false};
  }
  // Only a target new to this row uses up quota, so a target at its limit can still renew the rows
  // it has.
  bool is_new = it == rows_.end() || !it->second.entries.contains(target);
  if (is_new && rows_of(target) >= rows_per_target_) return {UpsertOutcome::Kind::kQuotaExceeded, {}, {}, false};
  // Created after both checks, so a refusal never leaves an empty row behind.
  if (it == rows_.end()) it = rows_.emplace(key, SensingRow{}).first;
  SensingRow& row = it->second;
  // Replaces the old entry whole, so a renewal may also lengthen the interval. The lease runs from
  // now, and a huge one is capped where it would otherwise wrap into the past.
  row.entries.insert_or_assign(target, SensingEntry{owner_root, interval, lease, saturating_add(now, lease)});
  if (is_new) ++target_rows_[target];
  return {UpsertOutcome::Kind::kAccepted, refresh(row, now), {}, is_new};
}

std::optional<Duration> SensingTable::effective_interval(const SensingRowKey& key, Instant now) const {
  const SensingRow* row = find_row(key);
  if (!row) return std::nullopt;
  return min_live(*row, now, [](const SensingTarget&) { return true; });
}

// The same minimum over local kinds only; nullopt also when the row has live entries but none of
// them is local.
std::optional<Duration> SensingTable::local_effective_interval(const SensingRowKey& key, Instant now) const {
  const SensingRow* row = find_row(key);
  if (!row) return std::nullopt;
  return min_live(*row, now, [](const SensingTarget& t) { return t.is_local_kind(); });
}

std::vector<SensingTarget> SensingTable::live_targets(const SensingRowKey& key, Instant now) const {
  std::vector<SensingTarget> out;
  const SensingRow* row = find_row(key);
  if (!row) return out;
  for (const auto& [target, e] : row->entries) {
    if (e.expires_at > now) out.push_back(target);
  }
  return out;
}

// Returns a copy, including an entry whose lease is over but which has not been expired yet.
std::optional<SensingEntry> SensingTable::entry(const SensingRowKey& key, const SensingTarget& target) const {
  const SensingRow* row = find_row(key);
  if (!row) return std::nullopt;
  auto it = row->entries.find(target);
  if (it == row->entries.end()) return std::nullopt;
  return it->second;
}

std::pair<std::vector<SensingTarget>, IntervalChange> SensingTable::set_floor(const SensingRowKey& key,
                                                                              Duration floor, Instant now) {
  auto it = rows_.find(key);
  // A floor lives inside its row, so without a row nothing is remembered.
  if (it == rows_.end()) return {{}, IntervalChange::unchanged()};
  SensingRow& row = it->second;
  row.floor = floor;
  std::vector<SensingTarget> removed;
  // Collects first and erases afterwards, since erasing inside this loop would invalidate its
  // iterator.
  for (const auto& [target, e] : row.entries) {
    if (e.interval < floor) removed.push_back(target);
  }
  for (const auto& t : removed) {
    row.entries.erase(t);
    decrement(t);
  }
  // Must run before the row is erased, as it writes to the row and needs it to report kCleared.
  // With entries at 1 s and 5 s, a floor of 3 s removes the first and reports a change to 5 s.
  IntervalChange change = refresh(row, now);
  if (row.entries.empty()) rows_.erase(it);
  return {std::move(removed), change};
}

RowChanges SensingTable::remove_from(const std::vector<SensingRowKey>& keys, const SensingTarget& target,
                                     Instant now) {
  RowChanges out;
  for (const auto& key : keys) {
    auto it = rows_.find(key);
    if (it == rows_.end()) continue;
    SensingRow& row = it->second;
    if (row.entries.erase(target) == 0) continue;
    decrement(target);
    IntervalChange change = refresh(row, now);
    if (row.entries.empty()) rows_.erase(it);
    // A removal that leaves the minimum alone is not reported, so an empty result does not mean
    // that nothing was removed.
    if (change.kind != IntervalChange::Kind::kUnchanged) out.emplace_back(key, change);
  }
  return out;
}

// Without `target_node` the digest alone selects the rows. Keys are copied out first because
// remove_from may erase rows from the map walked here.
RowChanges SensingTable::remove_target(const Digest32& interest_digest, std::optional<uint64_t> target_node,
                                       const SensingTarget& target, Instant now) {
  std::vector<SensingRowKey> keys;
  for (const auto& [key, row] : rows_) {
    if (key.interest_digest != interest_digest) continue;
    if (target_node && key.target_node != *target_node) continue;
    if (row.entries.contains(target)) keys.push_back(key);
  }
  return remove_from(keys, target, now);
}

RowChanges SensingTable::remove_peer(uint64_t node_id, Instant now) {
  SensingTarget target = SensingTarget::peer(node_id);
  std::vector<SensingRowKey> keys;
  for (const auto& [key, row] : rows_) {
    if (row.entries.contains(target)) keys.push_back(key);
  }
  return remove_from(keys, target, now);
}

RowChanges SensingTable::expire(Instant now) {
  std::vector<SensingRowKey> keys;
  for (const auto& [key, row] : rows_) {
    for (const auto& [target, e] : row.entries) {
      if (!(e.expires_at > now)) {
        keys.push_back(key);
        break;
      }
    }
  }
  RowChanges out;
  for (const auto& key : keys) {
    // Always found: each key was collected once above, and this loop erases no row but its own.
    auto it = rows_.find(key);
    SensingRow& row = it->second;
    std::vector<SensingTarget> gone;
    for (const auto& [target, e] : row.entries) {
      if (!(e.expires_at > now)) gone.push_back(target);
    }
    for (const auto& t : gone) {
      row.entries.erase(t);
      decrement(t);
    }
    IntervalChange change = refresh(row, now);
    if (row.entries.empty()) rows_.erase(it);
    if (change.kind != IntervalChange::Kind::kUnchanged) out.emplace_back(key, change);
  }
  return out;
}

// Lifts the floor only. Entries that set_floor removed do not come back; their targets have to
// upsert again.
void SensingTable::clear_floors(uint64_t target_node) {
  for (auto& [key, row] : rows_) {
    if (key.target_node == target_node) row.floor.reset();
  }
}

std::vector<SensingTarget> SensingTable::drop_row(const SensingRowKey& key) {
  std::vector<SensingTarget> out;
  auto it = rows_.find(key);
  if (it == rows_.end()) return out;
  for (const auto& [target, e] : it->second.entries) {
    out.push_back(target);
    // Touches only target_rows_, so the entries being walked stay intact. Expired entries are
    // counted as well and must be released here too.
    decrement(target);
  }
  rows_.erase(it);
  return out;
}

}  // namespace orv::sensing
