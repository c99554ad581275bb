/*
 * Keeps one entry per hashed name under a mutex to decide whether a refresh runs now, later or not
 * at all. A deferral from `request` carries a key and a generation, and `take_deferred` accepts
 * them only while that same deferral is pending.
 */
#include "sensing/refresh_debounce.h"

#include "common/hash.h"

namespace orv::sensing {

Digest32 OrgSensingRefreshTable::key_of(std::string_view name) {
  return hash::blake3(hash::Bytes(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
}

OrgSensingRefreshTable::Decision OrgSensingRefreshTable::request(std::string_view name, uint64_t now_ns) {
  Decision d;
  d.key = key_of(name);
  std::lock_guard lock(mu_);
  auto it = entries_.find(d.key);
  if (it == entries_.end()) {
    entries_.emplace(d.key, Entry{false, 0, now_ns, 0});
    d.kind = Decision::Kind::kRunNow;
  } else {
    Entry& e = it->second;
    // A last run stamped later than now counts as inside the window.
    const bool inside = now_ns < e.last_run || now_ns - e.last_run < kWindowNs;
    if (!inside) {
      e.last_run = now_ns;
      e.pending = false;  // a deferred refresh still waiting is cancelled
      d.kind = Decision::Kind::kRunNow;
    } else if (!e.pending) {
      e.pending = true;
      // A new number makes a task left over from a cancelled deferral fail in `take_deferred`,
      // even though the entry is pending again.
      ++e.generation;
      e.scheduled = e.generation;
      d.kind = Decision::Kind::kRunLater;
      d.generation = e.scheduled;
      // 10 ms after the last run leaves a delay of 90 ms; a last run later than now gives the full
      // 100 ms.
      const uint64_t elapsed = now_ns < e.last_run ? 0 : now_ns - e.last_run;
      d.delay_ns = kWindowNs - elapsed;
    }
  }
  // The entry just handled is pending or stamped now, so this sweep keeps it.
  if (entries_.size() > kSweepAbove) sweep_locked(now_ns);
  return d;
}

bool OrgSensingRefreshTable::take_deferred(const Digest32& key, uint64_t generation, uint64_t now_ns) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || !it->second.pending || it->second.scheduled != generation) return false;
  it->second.pending = false;
  it->second.last_run = now_ns;
  return true;
}

void OrgSensingRefreshTable::sweep_locked(uint64_t now_ns) {
  std::erase_if(entries_, [&](const auto& kv) {
    const Entry& e = kv.second;
    // Testing the order first keeps the unsigned subtraction from wrapping.
    return !e.pending && e.last_run <= now_ns && now_ns - e.last_run >= kWindowNs;
  });
}

size_t OrgSensingRefreshTable::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

bool OrgSensingRefreshTable::pending(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key_of(name));
  return it != entries_.end() && it->second.pending;
}

}  // namespace orv::sensing
