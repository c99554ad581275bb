/*
 * Keeps the route rows and the floors that producers set on them. Adding a registrant takes two
 * steps: one checks the limits and the floor and reports the change to expect, the other adds the
 * registrant, with the mutex released in between. Each row's interval is kept equal to the
 * shortest one its registrants asked for, so removals and withdrawals work it out again from those
 * that remain. Rows and floors share the one mutex, while ids and refusal counters are atomics.
 */
#include "sensing/route_table.h"

#include <algorithm>

namespace orv::sensing {

// Needs no mutex: a failed exchange reloads `v` and tries again. UINT64_MAX is never handed out
// and marks the end, so ids do not wrap around and repeat.
std::optional<uint64_t> SensingRouteTable::next_registrant_id() {
  uint64_t v = sequence_.load(std::memory_order_relaxed);
  while (v != UINT64_MAX) {
    if (sequence_.compare_exchange_weak(v, v + 1, std::memory_order_relaxed)) return v;
  }
  return std::nullopt;
}

Result<PreparedRegistrant, RouteTableRefusal> SensingRouteTable::prepare(
    const SensingRouteKey& key, Duration requested_interval, std::shared_ptr<const SensingInterest> handle) {
  std::lock_guard g(lock_);
  PreparedRegistrant out;
  auto it = rows_.find(key);
  if (it != rows_.end()) {
    if (it->second.registrants.size() >= kMaxRegistrants) {
      row_full_.fetch_add(1, std::memory_order_relaxed);
      return fail(RouteTableRefusal::kRowFull);
    }
  } else if (rows_.size() >= kMaxRows) {
    table_full_.fetch_add(1, std::memory_order_relaxed);
    return fail(RouteTableRefusal::kTableFull);
  }
  // Only a shorter interval is refused; one equal to the floor passes.
  if (auto f = floors_.find(key); f != floors_.end() && requested_interval < f->second.period) {
    return fail(RouteTableRefusal::kBelowFloor);
  }
  // Taken after the other checks, so a registration they refuse uses up no id.
  auto id = next_registrant_id();
  if (!id) {
    ids_exhausted_.fetch_add(1, std::memory_order_relaxed);
    return fail(RouteTableRefusal::kIdsExhausted);
  }
  out.registrant = *id;
  if (it != rows_.end()) {
    const SensingRouteRow& row = it->second;
    out.row_present = true;
    out.attested = row.attested;
    out.row_interval_before = row.row_interval;
    // Only a shorter interval changes what the row asks for: on a row at 5 s, a request for 2 s
    // reports a change to 2 s, and one for 8 s reports none.
    if (requested_interval < row.row_interval) {
      out.change = {RouteRowChange::Kind::kIntervalChanged, row.handle, requested_interval};
    }
  } else {
    out.change = {RouteRowChange::Kind::kCreated, std::move(handle), requested_interval};
  }
  return out;
}

uint64_t SensingRouteTable::insert(const SensingRouteKey& key, uint64_t registrant, Duration requested_interval,
                                   std::shared_ptr<const SensingInterest> handle, bool attested) {
  std::lock_guard g(lock_);
  // Looked up afresh, because the row may have come or gone since `prepare` let go of the mutex.
  // An existing row keeps its handle, creator and attested flag.
  auto it = rows_.find(key);
  if (it == rows_.end()) {
    rows_.emplace(key, SensingRouteRow{requested_interval, std::move(handle), {{registrant, requested_interval}},
                                       registrant, attested});
    return registrant;
  }
  SensingRouteRow& row = it->second;
  row.registrants.insert_or_assign(registrant, requested_interval);
  row.row_interval = std::min(row.row_interval, requested_interval);
  return row.creator;
}

// Removal and its preview share one walk; `apply` decides whether the table
// changes.
RouteRowChange SensingRouteTable::removal(const RouteRegistration& reg, bool apply) {
  // The caller must already hold the mutex, which cannot be locked twice by one thread.
  auto it = rows_.find(reg.key);
  if (it == rows_.end()) return {};
  SensingRouteRow& row = it->second;
  if (!row.registrants.contains(reg.registrant)) return {};
  if (row.registrants.size() == 1) {
    // The handle is copied out before the erase, after which `row` no longer refers to anything.
    RouteRowChange out{RouteRowChange::Kind::kRemoved, row.handle, {}};
    if (apply) rows_.erase(it);
    return out;
  }
  std::optional<Duration> shortest;
  for (const auto& [id, d] : row.registrants) {
    if (id == reg.registrant) continue;
    if (!shortest || d < *shortest) shortest = d;
  }
  if (apply) row.registrants.erase(reg.registrant);
  // At least two registrants were present, so `shortest` is set. With 2 s and 5 s, removing the
  // first raises the row to 5 s, while removing the second changes nothing.
  if (*shortest > row.row_interval) {
    if (apply) row.row_interval = *shortest;
    return {RouteRowChange::Kind::kIntervalChanged, row.handle, *shortest};
  }
  return {};
}

RouteRowChange SensingRouteTable::remove_registrant(const RouteRegistration& reg) {
  std::lock_guard g(lock_);
  return removal(reg, true);
}

RouteRowChange SensingRouteTable::preview_removal(const RouteRegistration& reg) const {
  std::lock_guard g(lock_);
  // The cast is sound because with `apply` false the walk writes nothing.
  return const_cast<SensingRouteTable*>(this)->removal(reg, false);
}

RouteFloorOutcome SensingRouteTable::withdraw_below(const SensingRouteKey& key, Duration period, Instant until) {
  std::lock_guard g(lock_);
  RouteFloorOutcome out;
  auto it = rows_.find(key);
  if (it == rows_.end()) return out;
  SensingRouteRow& row = it->second;
  if (auto f = floors_.find(key); f != floors_.end()) {
    // Period and end are raised separately, so a repeated withdrawal never loosens a floor: 2 s
    // until 100 and then 1 s until 200 become 2 s until 200.
    f->second = Floor{std::max(f->second.period, period), std::max(f->second.until, until)};
  } else if (floors_.size() < kMaxFloors) {
    floors_.emplace(key, Floor{period, until});
  }
  std::optional<Duration> shortest;
  for (const auto& [id, d] : row.registrants) {
    // Registrants at exactly `period` stay. With 1 s, 3 s and 5 s and a period of 3 s, the first
    // is removed and the row's new interval is 3 s.
    if (d < period) {
      out.removed.push_back(id);
    } else if (!shortest || d < *shortest) {
      shortest = d;
    }
  }
  if (out.removed.empty()) return out;
  std::sort(out.removed.begin(), out.removed.end());
  out.handle = row.handle;
  if (!shortest) {
    out.kind = RouteFloorOutcome::Kind::kGone;
    rows_.erase(it);
    return out;
  }
  // Erased only after the walk, since erasing the current element would break the loop above.
  for (uint64_t id : out.removed) row.registrants.erase(id);
  row.row_interval = *shortest;
  out.kind = RouteFloorOutcome::Kind::kChanged;
  out.interval = *shortest;
  return out;
}

void SensingRouteTable::clear_floors(uint64_t target) {
  std::lock_guard g(lock_);
  // Plain keys carry target 0, so clearing target 0 drops the floors of all plain keys.
  std::erase_if(floors_, [&](const auto& kv) { return kv.first.target == target; });
}

void SensingRouteTable::expire_floors(Instant now) {
  std::lock_guard g(lock_);
  // A floor ends at `until` itself. The other methods do not compare `until` with the time, so a
  // floor stays in force until this call drops it.
  std::erase_if(floors_, [&](const auto& kv) { return !(now < kv.second.until); });
}

std::optional<Duration> SensingRouteTable::floor(const SensingRouteKey& key) const {
  std::lock_guard g(lock_);
  auto it = floors_.find(key);
  if (it == floors_.end()) return std::nullopt;
  return it->second.period;
}

std::optional<uint64_t> SensingRouteTable::registrant_owner(const RouteRegistration& reg) const {
  std::lock_guard g(lock_);
  auto it = rows_.find(reg.key);
  if (it == rows_.end() || !it->second.registrants.contains(reg.registrant)) return std::nullopt;
  // The creator is recorded when the row is made and stays the same even after that registrant has
  // left.
  return it->second.creator;
}

std::optional<SensingRouteRow> SensingRouteTable::row(const SensingRouteKey& key) const {
  std::lock_guard g(lock_);
  auto it = rows_.find(key);
  if (it == rows_.end()) return std::nullopt;
  // Returns a copy, which the caller can read after the mutex is released.
  return it->second;
}

size_t SensingRouteTable::size() const {
  std::lock_guard g(lock_);
  return rows_.size();
}

}  // namespace orv::sensing
