/*
 * Fills route slots in apply, which works in two phases around an unlocked call to the resolver.
 * Under mu_ the first phase invalidates what changed and takes a batch out of pending with each
 * entry's version. The resolver then prepares the batch and hands back a committer, and the second
 * phase stores the results whose epoch and version still match. Readers go through a published
 * copy of the map that shares its entries with the live one.
 */
#include "mesh/org/org_route_table.h"

#include <algorithm>
#include <cstring>

namespace orv::mesh {

using org::ApplyOutcome;
using org::RouteUpdate;

namespace {

class AudienceCommitter final : public OrgRouteCommitter {
 public:
  explicit AudienceCommitter(std::unique_ptr<org::AudienceGuard> guard) : guard_(std::move(guard)) {}
  bool run(const std::function<void()>& store) override { return guard_->run_if_current(store); }

 private:
  std::unique_ptr<org::AudienceGuard> guard_;
};

// Keeps nothing between prepare and commit; the batch's fingerprint is the only link. commit must
// get the work that prepare saw, since it rebuilds the rows from it to check them against that
// fingerprint.
class AudienceResolver final : public OrgRouteResolver {
 public:
  explicit AudienceResolver(std::shared_ptr<org::OrgAudienceProvider> provider) : provider_(std::move(provider)) {}

  Batch prepare(const std::vector<std::pair<OrgAudienceRow, uint64_t>>& work) override {
    const auto rows = rows_of(work);
    const auto snapshot = provider_->resolve(rows);
    Batch batch;
    batch.fingerprint = snapshot.fingerprint();
    for (const auto& [key, version] : work) {
      PreparedRoute prepared{key, version, nullptr, nullptr};
      auto found = snapshot.lookup(key);
      if (auto* r = std::get_if<org::RowResolution>(&found); r && !r->members->empty()) {
        auto record = std::make_shared<OrgRoute>();
        record->key = key;
        record->members = *r->members;
        // The earliest end wins, starting from UINT64_MAX: members expiring at 300 and 200 with a
        // grant valid until 250 give 200.
        for (const auto& m : record->members) record->expires_at = std::min(record->expires_at, m.expiry);
        if (r->grant) {
          record->expires_at = std::min(record->expires_at, r->grant->valid_until);
          prepared.companion = std::make_shared<const OrgRouteCompanion>(OrgRouteCompanion{*r->grant});
        }
        prepared.record = std::move(record);
      }
      batch.routes.push_back(std::move(prepared));
    }
    return batch;
  }

  std::unique_ptr<OrgRouteCommitter> commit(const std::vector<std::pair<OrgAudienceRow, uint64_t>>& work,
                                            const Batch& batch) override {
    auto guard = provider_->resolve_if_unchanged(rows_of(work), batch.fingerprint);
    if (!guard) return nullptr;
    return std::make_unique<AudienceCommitter>(std::move(guard));
  }

  // Asked after a refused or failed commit, so it goes by the provider's status at that moment. A
  // poisoned provider keeps the keys pending without a signal, since a signal on each refusal
  // could start the same failing apply over and over.
  uint8_t refusal() override {
    switch (provider_->status()) {
      case org::kProviderUsable: return kRefusalRequeueWake;
      case org::kProviderPoisoned: return kRefusalRequeueQuiet;
      default: return kRefusalDrop;
    }
  }

 private:
  static std::vector<OrgAudienceRow> rows_of(const std::vector<std::pair<OrgAudienceRow, uint64_t>>& work) {
    std::vector<OrgAudienceRow> rows;
    rows.reserve(work.size());
    for (const auto& w : work) rows.push_back(w.first);
    return rows;
  }

  std::shared_ptr<org::OrgAudienceProvider> provider_;
};

}  // namespace

std::shared_ptr<OrgRouteResolver> make_audience_resolver(std::shared_ptr<org::OrgAudienceProvider> provider) {
  return std::make_shared<AudienceResolver>(std::move(provider));
}

OrgRouteTable::OrgRouteTable(std::shared_ptr<OrgRouteResolver> resolver, std::shared_ptr<org::ChangeSignal> changed,
                             std::shared_ptr<OrgRouteStats> stats)
    : resolver_(std::move(resolver)), changed_(std::move(changed)), stats_(std::move(stats)) {
  // Readers use the published map without a null check, so an empty one has to stand here before
  // the first key.
  published_entries_.store(std::make_shared<const Entries>());
}

// Returns 1 only when a record was held, so emptying an empty slot is not counted. The companion
// is cleared first, so it never stands without its record.
size_t OrgRouteTable::invalidate_locked(const OrgAudienceRow& key, Entry& entry) {
  entry.companion.store(nullptr);
  const bool held = entry.record.load() != nullptr;
  entry.record.store(nullptr);
  // The counter serves the whole table and only grows, so an entry removed and created again
  // cannot match a version taken from the old one.
  entry.version = ++next_version_;
  pending_.insert(key);
  return held ? 1 : 0;
}

OrgRouteTable::Entry& OrgRouteTable::ensure_entry_locked(const OrgAudienceRow& key) {
  auto it = routes_.find(key);
  if (it != routes_.end()) return *it->second;
  auto entry = std::make_shared<Entry>();
  entry->version = ++next_version_;
  routes_.emplace(key, entry);
  publish_entries_locked();
  return *entry;
}

// Copies the whole map but shares the Entry objects, so a record stored later shows through older
// snapshots too. Only an added or removed key calls for a publish.
void OrgRouteTable::publish_entries_locked() { published_entries_.store(std::make_shared<const Entries>(routes_)); }

void OrgRouteTable::attach(uint64_t epoch) {
  bool pending = false;
  {
    std::lock_guard lock(mu_);
    epoch_ = epoch;
    primed_ = false;
    size_t count = 0;
    for (auto& [key, entry] : routes_) count += invalidate_locked(key, *entry);
    stats_->slots_invalidated.fetch_add(count, std::memory_order_relaxed);
    pending = !pending_.empty();
  }
  if (pending) changed_->raise();
}

// A late detach from an earlier owner leaves the newer one in place. The routes stay readable;
// apply is turned away until the next attach.
void OrgRouteTable::detach(uint64_t epoch) {
  std::lock_guard lock(mu_);
  if (epoch_ == epoch) epoch_.reset();
}

std::optional<uint64_t> OrgRouteTable::next_expiry() {
  std::lock_guard lock(mu_);
  std::optional<uint64_t> out;
  for (const auto& [key, entry] : routes_) {
    auto record = entry->record.load();
    if (!record || record->expires_at == UINT64_MAX) continue;
    if (!out || record->expires_at < *out) out = record->expires_at;
  }
  return out;
}

// The bound is inclusive, so a route that expires at 100 goes at expire(100). The keys become
// pending but no signal is raised here, unlike in attach.
size_t OrgRouteTable::expire(uint64_t now) {
  std::lock_guard lock(mu_);
  size_t count = 0;
  for (auto& [key, entry] : routes_) {
    auto record = entry->record.load();
    if (record && record->expires_at <= now) count += invalidate_locked(key, *entry);
  }
  stats_->slots_invalidated.fetch_add(count, std::memory_order_relaxed);
  return count;
}

// Pending means the batch was stored and more keys wait; 150 changed keys take three calls, with
// 64, 64 and 22 keys, and only the last returns Applied.
ApplyOutcome OrgRouteTable::apply(uint64_t epoch, const RouteUpdate& update) {
  std::vector<std::pair<OrgAudienceRow, uint64_t>> work;
  {
    std::unique_lock lock(mu_);
    if (epoch_ != epoch) {
      stats_->stale_calls.fetch_add(1, std::memory_order_relaxed);
      lock.unlock();
      changed_->raise();
      return ApplyOutcome::Failed;
    }
    size_t invalidated = 0;
    org::OrgRouteKeySet candidates;
    switch (update.kind) {
      case RouteUpdate::Kind::Changed:
        for (const auto& key : update.keys) {
          // The old route goes before the new one is resolved, so readers get null in between and
          // not an outdated member list.
          invalidated += invalidate_locked(key, ensure_entry_locked(key));
          candidates.insert(key);
        }
        break;
      case RouteUpdate::Kind::None: break;
      case RouteUpdate::Kind::Full:
        // Later Full updates only add unknown keys and leave standing routes alone.
        if (!primed_) {
          primed_ = true;
          for (auto& [key, entry] : routes_) invalidated += invalidate_locked(key, *entry);
        }
        for (const auto& key : update.keys) {
          if (!routes_.contains(key)) invalidated += invalidate_locked(key, ensure_entry_locked(key));
        }
        candidates = pending_;
        break;
    }
    if (update.include_pending) candidates.insert(pending_.begin(), pending_.end());
    stats_->slots_invalidated.fetch_add(invalidated, std::memory_order_relaxed);

    // The batch resumes just after the last key handed out, wrapping round.
    auto from = cursor_ ? candidates.upper_bound(*cursor_) : candidates.begin();
    std::vector<OrgAudienceRow> batch;
    for (auto it = from; it != candidates.end() && batch.size() < kBatch; ++it) batch.push_back(*it);
    for (auto it = candidates.begin(); it != from && batch.size() < kBatch; ++it) batch.push_back(*it);
    if (!batch.empty()) cursor_ = batch.back();
    for (const auto& key : batch) {
      // The key is now in flight and no longer queued, so a refusal or a failed commit below has
      // to put it back.
      pending_.erase(key);
      if (auto it = routes_.find(key); it != routes_.end()) work.emplace_back(key, it->second->version);
    }
  }

  // mu_ is not held here, so an attach, an expire or another apply can come in between. The second
  // phase checks the epoch and the versions again for that reason.
  const auto prepared = resolver_->prepare(work);
  auto committer = resolver_->commit(work, prepared);
  if (!committer) {
    const uint8_t verdict = resolver_->refusal();
    {
      std::lock_guard lock(mu_);
      if (verdict != kRefusalDrop) {
        for (const auto& [key, version] : work) {
          auto it = routes_.find(key);
          // Another version means the key was invalidated since, which queued it at that time.
          if (it != routes_.end() && it->second->version == version) pending_.insert(key);
        }
      }
      stats_->requeued.fetch_add(prepared.routes.size(), std::memory_order_relaxed);
    }
    if (verdict == kRefusalRequeueWake) changed_->raise();
    return ApplyOutcome::Failed;
  }

  bool stale = false;
  bool pending_left = false;
  bool committed = false;
  {
    // The committer is taken before mu_; calling commit under mu_ would reverse that order and
    // could deadlock.
    std::lock_guard lock(mu_);
    if (epoch_ != epoch) {
      stats_->stale_calls.fetch_add(1, std::memory_order_relaxed);
      stale = true;
      pending_left = !pending_.empty();
    } else {
      committed = committer->run([&] {
        bool removed = false;
        for (const auto& p : prepared.routes) {
          auto it = routes_.find(p.key);
          if (it == routes_.end()) continue;
          Entry& entry = *it->second;
          // This result is older than the last invalidation, so it is discarded and the key
          // resolved again, even if a later apply has filled the slot.
          if (entry.version != p.version) {
            pending_.insert(p.key);
            continue;
          }
          entry.companion.store(nullptr);
          entry.record.store(p.record);
          if (p.record) stats_->published.fetch_add(1, std::memory_order_relaxed);
          if (p.companion) {
            entry.companion.store(p.companion);
            stats_->companions.fetch_add(1, std::memory_order_relaxed);
          }
          // A key that resolves to nobody would otherwise stay for good
          // and the table would grow with every announcer that came and went.
          if (!p.record && !pending_.contains(p.key)) {
            // A pending key keeps its entry, because the first phase makes no work for a key
            // without one.
            routes_.erase(it);
            stats_->entries_removed.fetch_add(1, std::memory_order_relaxed);
            removed = true;
          }
        }
        if (removed) publish_entries_locked();
      });
      pending_left = !pending_.empty();
    }
  }
  if (stale) {
    if (pending_left) changed_->wake();
    return ApplyOutcome::Failed;
  }
  committer.reset();  // the resolver's locks go before anyone is woken
  if (!committed) {
    stats_->failed_commits.fetch_add(1, std::memory_order_relaxed);
    const uint8_t verdict = resolver_->refusal();
    if (verdict != kRefusalDrop) {
      // The batch's keys left pending in phase 1; without this they would
      // wait for the next change of their own.
      std::lock_guard lock(mu_);
      for (const auto& [key, version] : work) {
        auto it = routes_.find(key);
        if (it != routes_.end() && it->second->version == version) pending_.insert(key);
      }
    }
    if (verdict == kRefusalRequeueWake) changed_->raise();
    return ApplyOutcome::Failed;
  }
  if (pending_left) {
    changed_->raise();
    return ApplyOutcome::Pending;
  }
  return ApplyOutcome::Applied;
}

// Null stands both for an unknown key and for one that is not resolved at present.
std::shared_ptr<const OrgRoute> OrgRouteTable::route(const OrgAudienceRow& key) const {
  auto entries = published_entries_.load();
  auto it = entries->find(key);
  return it == entries->end() ? nullptr : it->second->record.load();
}

std::shared_ptr<const OrgRouteCompanion> OrgRouteTable::companion(const OrgAudienceRow& key) const {
  auto entries = published_entries_.load();
  auto it = entries->find(key);
  return it == entries->end() ? nullptr : it->second->companion.load();
}

std::vector<OrgAudienceRow> OrgRouteTable::keys_with_capability(const org::Digest32& capability) const {
  std::vector<OrgAudienceRow> out;
  // Held for the loop: a range over the load's result alone would drop the
  // snapshot at once, and a publish could free it under the loop.
  const auto entries = published_entries_.load();
  for (const auto& [key, entry] : *entries) {
    // The capability hash is bytes 65 to 96 of the key.
    if (std::memcmp(key.data() + 65, capability.data(), 32) == 0) out.push_back(key);
  }
  return out;
}

std::vector<OrgAudienceRow> OrgRouteTable::keys() const {
  std::vector<OrgAudienceRow> out;
  const auto entries = published_entries_.load();
  for (const auto& [key, entry] : *entries) out.push_back(key);
  return out;
}

std::optional<uint64_t> OrgRouteTable::current_epoch() const {
  std::lock_guard lock(mu_);
  return epoch_;
}

size_t OrgRouteTable::pending_count() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

size_t OrgRouteTable::entry_count() const {
  std::lock_guard lock(mu_);
  return routes_.size();
}

}  // namespace orv::mesh
