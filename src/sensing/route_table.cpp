#include "sensing/route_table.h"

#include <algorithm>

namespace orv::sensing {

RouteRowChange SensingRouteTable::add_registrant(const RouteRegistration& reg, Duration interval,
                                                 std::shared_ptr<const SensingInterest> handle, bool attested) {
  std::lock_guard g(lock_);
  auto it = rows_.find(reg.key);
  if (it == rows_.end()) {
    SensingRouteRow row{interval, std::move(handle), {{reg.registrant, interval}}, reg.registrant, attested};
    it = rows_.emplace(reg.key, std::move(row)).first;
    return {RouteRowChange::Kind::kCreated, it->second.handle, interval};
  }
  SensingRouteRow& row = it->second;
  row.registrants.insert_or_assign(reg.registrant, interval);
  Duration shortest = interval;
  for (const auto& [id, d] : row.registrants) shortest = std::min(shortest, d);
  if (shortest != row.row_interval) {
    row.row_interval = shortest;
    return {RouteRowChange::Kind::kIntervalChanged, row.handle, shortest};
  }
  return {};
}

// Removal and its preview share one walk; `apply` decides whether the table
// changes.
RouteRowChange SensingRouteTable::removal(const RouteRegistration& reg, bool apply) {
  auto it = rows_.find(reg.key);
  if (it == rows_.end()) return {};
  SensingRouteRow& row = it->second;
  if (!row.registrants.contains(reg.registrant)) return {};
  if (row.registrants.size() == 1) {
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
  return const_cast<SensingRouteTable*>(this)->removal(reg, false);
}

std::optional<uint64_t> SensingRouteTable::registrant_owner(const RouteRegistration& reg) const {
  std::lock_guard g(lock_);
  auto it = rows_.find(reg.key);
  if (it == rows_.end() || !it->second.registrants.contains(reg.registrant)) return std::nullopt;
  return it->second.creator;
}

std::optional<SensingRouteRow> SensingRouteTable::row(const SensingRouteKey& key) const {
  std::lock_guard g(lock_);
  auto it = rows_.find(key);
  if (it == rows_.end()) return std::nullopt;
  return it->second;
}

size_t SensingRouteTable::size() const {
  std::lock_guard g(lock_);
  return rows_.size();
}

}  // namespace orv::sensing
