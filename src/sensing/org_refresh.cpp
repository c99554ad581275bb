/*
 * Carries a moved authority generation through to the cached memberships. A bump yields a value
 * that refresh applies: older entries are emptied, their keys queued, and waiters woken under a
 * separate mutex after the cache's own is released. Generations stop at the largest value instead
 * of wrapping, because stamps are compared by order.
 */
#include "sensing/org_refresh.h"

#include <algorithm>
#include <limits>

namespace orv::sensing {

namespace {
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
}

GenerationBump AuthorityGeneration::bump() {
  // The counter stays put here; only the first such call reports kJustExhausted, so refresh clears
  // the whole cache once.
  if (value_ == kMax) {
    const bool was = exhausted_;
    exhausted_ = true;
    return {was ? GenerationBump::Kind::kAlreadyExhausted : GenerationBump::Kind::kJustExhausted, 0};
  }
  ++value_;
  return {GenerationBump::Kind::kAdvanced, value_};
}

void VerifiedCache::put(const MembershipKey& key, std::shared_ptr<const VerifiedMembership> verified,
                        std::shared_ptr<const void> companion) {
  std::lock_guard lock(mu_);
  auto& slot = slots_[key];
  if (!slot) slot = std::make_shared<Slots>();
  slot->verified.store(std::move(verified));
  slot->companion.store(std::move(companion));
  // A fresh result settles any re-verification still queued for this key.
  pending_.erase(key);
}

std::shared_ptr<const VerifiedMembership> VerifiedCache::verified(const MembershipKey& key) const {
  std::shared_ptr<Slots> slot;
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(key);
    if (it == slots_.end()) return nullptr;
    slot = it->second;
  }
  return slot->verified.load();
}

void VerifiedCache::refresh(const GenerationBump& bump) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    uint64_t evicted = 0;
    switch (bump.kind) {
      case GenerationBump::Kind::kAdvanced:
        for (auto& [key, slot] : slots_) {
          auto current = slot->verified.load();
          // A bump to 2 drops a stamp of 1 and keeps 2 or higher; an entry may already carry a
          // later generation than this bump.
          if (!current || current->generation >= bump.generation) continue;
          // Writers of the slots hold the mutex: the slot is still occupied.
          slot->verified.store(nullptr);
          slot->companion.store(nullptr);
          pending_.insert(key);
          ++evicted;
        }
        // Keys left from an earlier bump count too, so a wake can come without a new eviction.
        wake = !pending_.empty();
        break;
      case GenerationBump::Kind::kJustExhausted:
        for (auto& [key, slot] : slots_) {
          if (slot->verified.load()) ++evicted;
          slot->verified.store(nullptr);
          slot->companion.store(nullptr);
        }
        pending_.clear();
        break;
      case GenerationBump::Kind::kAlreadyExhausted:
        return;
    }
    evictions_->fetch_add(evicted, std::memory_order_relaxed);
  }
  if (!wake) return;
  {
    std::lock_guard lock(wake_mu_);
    ++wakes_;
  }
  woken_.notify_all();
}

uint64_t VerifiedCache::wakes() const {
  std::lock_guard lock(wake_mu_);
  return wakes_;
}

uint64_t VerifiedCache::wait_woken(uint64_t seen, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(wake_mu_);
  // Comparing counts means a wake that came before the wait began is not lost.
  woken_.wait_for(lock, timeout, [&] { return wakes_ > seen; });
  return wakes_;
}

std::set<MembershipKey> VerifiedCache::take_pending() {
  std::lock_guard lock(mu_);
  return std::exchange(pending_, {});
}

size_t VerifiedCache::pending_size() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

void CapabilityChangeLog::merge(std::span<const Digest32> ids) {
  if (all_) return;
  for (const auto& id : ids) {
    if (std::find(ids_.begin(), ids_.end(), id) != ids_.end()) continue;
    // Reached only by an id not yet listed: with 256 held, the 257th distinct one turns the log
    // into "everything".
    if (ids_.size() == kMaxIds) {
      all_ = true;
      ids_.clear();
      ids_.shrink_to_fit();
      return;
    }
    ids_.push_back(id);
  }
}

void advance_generation(uint64_t& generation, bool& exhausted) {
  // From 2^64-3 the step is ordinary; from 2^64-2 it lands on the maximum and marks exhaustion.
  if (generation >= kMax - 1) {
    generation = kMax;
    exhausted = true;
  } else {
    ++generation;
  }
}

}  // namespace orv::sensing
