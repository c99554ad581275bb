/*
 * Keeps the served services in one map under a mutex, with two atomic counters beside it that
 * readers can poll without the lock. Each change to the map is made first and the change counter
 * moved after the lock is released.
 */
#include "mesh/rpc/service_table.h"

namespace orv::mesh {

void ServiceTable::register_service(std::string_view service, uint64_t handler_id, uint8_t audience) {
  bool changed = true;
  {
    std::lock_guard lock(mu_);
    auto it = map_.find(service);
    if (it == map_.end()) {
      map_.emplace(std::string(service), Entry{handler_id, audience});
    } else {
      const uint8_t old = it->second.audience;
      // Going from class 0 to 2 moves both counters, from 2 to 0 only the change counter, and a
      // new handler under the same class neither.
      if (audience != 0 && audience != old) generation_.fetch_add(1, std::memory_order_acq_rel);
      it->second = Entry{handler_id, audience};
      changed = audience != old;
    }
  }
  if (changed) changes_.fetch_add(1, std::memory_order_acq_rel);
}

bool ServiceTable::unregister_service(std::string_view service, uint64_t handler_id) {
  {
    std::lock_guard lock(mu_);
    auto it = map_.find(service);
    // An owner whose registration was since replaced cannot withdraw its successor.
    if (it == map_.end() || it->second.handler_id != handler_id) return false;
    map_.erase(it);
    generation_.fetch_add(1, std::memory_order_acq_rel);
  }
  changes_.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

std::optional<ServiceTable::Entry> ServiceTable::get(std::string_view service) const {
  std::lock_guard lock(mu_);
  auto it = map_.find(service);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::pair<std::string, uint8_t>> ServiceTable::services() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, uint8_t>> out;
  out.reserve(map_.size());
  for (const auto& [name, e] : map_) out.emplace_back(name, e.audience);
  return out;
}

}  // namespace orv::mesh
