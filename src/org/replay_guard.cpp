/*
 * Decides whether a caller's call id is fresh and remembers it until its expiry, within limits per
 * caller, per external org, for external entries together and overall. Entries sit in nested maps,
 * by caller and then call id, and the counters must change with them under the one mutex. Dropping
 * or rewriting an entry doesn't search the expiry queue, so a queued item counts only while its
 * expiry equals the entry's. A check looks for the call id first, then goes through the limits,
 * purging expired entries before it refuses, and inserts last. AdmissionClock maps wall-clock
 * deadlines onto the monotonic scale.
 */
#include "org/replay_guard.h"

namespace orv::org {

Result<std::unique_ptr<AdmissionReplayGuard>, std::string> AdmissionReplayGuard::create(
    const AdmissionReplayConfig& c) {
  auto invalid = [](std::string why) { return fail("invalid AdmissionReplayConfig: " + why); };
  if (c.max_entries == 0) return invalid("replay max_entries must be > 0");
  if (c.max_entries_per_caller == 0) return invalid("replay max_entries_per_caller must be > 0");
  // Strictly less, so a single caller can't fill the whole table.
  if (c.max_entries_per_caller >= c.max_entries) {
    return invalid("replay max_entries_per_caller (" + std::to_string(c.max_entries_per_caller) +
                   ") must be < max_entries (" + std::to_string(c.max_entries) + ")");
  }
  if (c.max_entries_per_external_org == 0) return invalid("replay max_entries_per_external_org must be > 0");
  if (c.owner_reserved_entries >= c.max_entries) {
    return invalid("replay owner_reserved_entries (" + std::to_string(c.owner_reserved_entries) +
                   ") must be < max_entries (" + std::to_string(c.max_entries) +
                   "); a reserve at or above the global cap leaves external callers nothing");
  }
  // Can't wrap, because the reserve was just checked to be below max_entries. The defaults give
  // 65536 - 16384 = 49152.
  const uint64_t pool = c.max_entries - c.owner_reserved_entries;
  if (c.max_entries_per_external_org > pool) {
    return invalid("replay max_entries_per_external_org (" + std::to_string(c.max_entries_per_external_org) +
                   ") must be <= the external pool (" + std::to_string(pool) +
                   " = max_entries - owner_reserved_entries)");
  }
  // The constructor is private, so std::make_unique couldn't call it.
  return std::unique_ptr<AdmissionReplayGuard>(new AdmissionReplayGuard(c));
}

// Call this before erasing the entry, since it reads the entry's org. Dropping an org at zero
// keeps orgs_ to those that still have entries.
void AdmissionReplayGuard::remove_counts(const Entry& e) {
  --entries_;
  if (!e.external) return;
  --external_entries_;
  auto it = orgs_.find(e.acting_org.bytes);
  if (it != orgs_.end() && --it->second == 0) orgs_.erase(it);
}

// Leaves the caller's map in callers_ even when it ends up empty, because check_and_record goes on
// using its iterator to it.
void AdmissionReplayGuard::purge_caller(const EntityId&, CallerMap& map, uint64_t now) {
  for (auto it = map.begin(); it != map.end();) {
    // An entry is expired at its expiry instant itself, matching the live test in
    // check_and_record: expiry 100 is live at 99 and gone at 100.
    if (it->second.expiry <= now) {
      remove_counts(it->second);
      it = map.erase(it);
    } else {
      ++it;
    }
  }
}

void AdmissionReplayGuard::purge_all(uint64_t now) {
  while (!queue_.empty() && queue_.top().expiry <= now) {
    // Copied because pop destroys the item that top refers to.
    Queued q = queue_.top();
    queue_.pop();
    auto c = callers_.find(q.caller.bytes);
    if (c == callers_.end()) continue;
    auto e = c->second.find(q.call_id);
    // A queued item whose entry was purged or rewritten since is stale.
    if (e == c->second.end() || e->second.expiry != q.expiry) continue;
    remove_counts(e->second);
    c->second.erase(e);
    if (c->second.empty()) callers_.erase(c);
  }
}

// Rewritten and caller-purged entries leave stale queue items behind (a
// caller held at its limit purges its own expired entries on every call); drop
// them once they outnumber the live entries, keeping the queue bounded.
void AdmissionReplayGuard::compact_queue() {
  // The constant spares small tables constant rebuilding: with 10 live entries, the 85th queued
  // item triggers one.
  if (queue_.size() <= 2 * entries_ + 64) return;
  std::vector<Queued> live;
  live.reserve(entries_);
  while (!queue_.empty()) {
    Queued q = queue_.top();
    queue_.pop();
    auto c = callers_.find(q.caller.bytes);
    if (c == callers_.end()) continue;
    auto e = c->second.find(q.call_id);
    if (e != c->second.end() && e->second.expiry == q.expiry) live.push_back(q);
  }
  queue_ = decltype(queue_)(std::greater<Queued>(), std::move(live));
}

ReplayCheck AdmissionReplayGuard::check_and_record(const EntityId& caller, const OrgId& acting_org,
                                                   const OrgId& provider_org, uint64_t call_id,
                                                   const Digest32& replay_key, uint64_t expiry, uint64_t now) {
  std::lock_guard lock(mu_);
  const bool external = acting_org != provider_org;
  auto caller_it = callers_.find(caller.bytes);
  if (caller_it != callers_.end()) {
    auto e = caller_it->second.find(call_id);
    if (e != caller_it->second.end()) {
      // A live entry is left as it was, whichever answer is given; the same proof is a replay,
      // another proof under the same id is a reuse.
      if (e->second.expiry > now) return e->second.replay_key == replay_key ? ReplayCheck::Replayed : ReplayCheck::CallIdReused;
      // Same org and same side mean that no count changes, so the expired entry is rewritten in
      // place without consulting the limits. Its old queue item goes stale once the expiry
      // differs.
      if (e->second.acting_org == acting_org && e->second.external == external) {
        e->second.expiry = expiry;
        e->second.replay_key = replay_key;
        queue_.push(Queued{expiry, caller, call_id});
        compact_queue();
        return ReplayCheck::Fresh;
      }
      // The expired entry was counted under another org or side. Purging it undoes those counts
      // and frees the call id; otherwise the emplace below would insert nothing while the counters
      // rose. The iterator e is invalid from here on.
      purge_caller(caller, caller_it->second, now);
    }
    if (caller_it->second.size() >= config_.max_entries_per_caller) {
      // Only this caller's entries count towards this limit, so purging its own map is enough.
      purge_caller(caller, caller_it->second, now);
      if (caller_it->second.size() >= config_.max_entries_per_caller) {
        per_caller_full_.fetch_add(1, std::memory_order_relaxed);
        return ReplayCheck::PerCallerFull;
      }
    }
  }
  if (external) {
    // A lambda, so that the count is looked up afresh after purge_all, which may have erased the
    // org.
    auto org_count = [&] {
      auto it = orgs_.find(acting_org.bytes);
      return it == orgs_.end() ? uint64_t{0} : it->second;
    };
    if (org_count() >= config_.max_entries_per_external_org) {
      purge_all(now);
      if (org_count() >= config_.max_entries_per_external_org) {
        per_org_full_.fetch_add(1, std::memory_order_relaxed);
        return ReplayCheck::PerOrgFull;
      }
    }
    // Callers of the provider's own org skip this block. With the defaults, external entries stop
    // at 49152, and the other 16384 places stay out of their reach.
    const uint64_t pool = config_.max_entries - config_.owner_reserved_entries;
    if (external_entries_ >= pool) {
      purge_all(now);
      if (external_entries_ >= pool) {
        external_pool_full_.fetch_add(1, std::memory_order_relaxed);
        return ReplayCheck::ExternalPoolFull;
      }
    }
  }
  if (entries_ >= config_.max_entries) {
    purge_all(now);
    if (entries_ >= config_.max_entries) {
      global_full_.fetch_add(1, std::memory_order_relaxed);
      return ReplayCheck::GlobalFull;
    }
  }
  // Looks the caller up again instead of using caller_it, because purge_all may have erased that
  // caller's emptied map.
  callers_[caller.bytes].emplace(call_id, Entry{expiry, replay_key, acting_org, external});
  ++entries_;
  if (external) {
    ++external_entries_;
    ++orgs_[acting_org.bytes];
  }
  queue_.push(Queued{expiry, caller, call_id});
  // Runs after the entry is stored and counted, so a rebuild keeps the item just pushed.
  compact_queue();
  return ReplayCheck::Fresh;
}

uint64_t AdmissionReplayGuard::entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

uint64_t AdmissionReplayGuard::external_entries() const {
  std::lock_guard lock(mu_);
  return external_entries_;
}

size_t AdmissionReplayGuard::queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

// With an anchor of wall 1000 and mono 50, wall 1300 gives 350, and wall 900 gives 50.
uint64_t AdmissionClock::deadline(uint64_t wall_ns) const {
  uint64_t elapsed = wall_ns > wall_ ? wall_ns - wall_ : 0;
  // Instants are nanoseconds in 64 bits here, so a far deadline from a
  // request could pass the end of their range: it stays at the end.
  if (elapsed > UINT64_MAX - mono_) return UINT64_MAX;
  return mono_ + elapsed;
}

}  // namespace orv::org
