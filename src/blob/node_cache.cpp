/*
 * A byte-budgeted cache that keeps entries in a list, newest use first, with an index of iterators
 * into it; one mutex guards both along with the counters.
 */
#include "blob/node_cache.h"

#include "blob/stripe.h"

namespace orv::blob {

std::optional<std::vector<uint8_t>> NodeCache::lookup(const Hash& hash) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = index_.find(hash);
  if (it == index_.end()) {
    misses_ = saturating_add(misses_, 1);
    return std::nullopt;
  }
  // Splicing moves the node without invalidating its iterator, so the index needs no update.
  lru_.splice(lru_.begin(), lru_, it->second);
  hits_ = saturating_add(hits_, 1);
  return it->second->second;
}

void NodeCache::insert(const Hash& hash, const std::vector<uint8_t>& bytes) {
  if (budget_ == 0 || bytes.size() > budget_) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = index_.find(hash); it != index_.end()) {
    bytes_ -= it->second->second.size();
    lru_.erase(it->second);
    index_.erase(it);
  }
  lru_.emplace_front(hash, bytes);
  index_[hash] = lru_.begin();
  bytes_ = saturating_add(bytes_, bytes.size());
  // With a budget of 10 and entries of 4 (oldest) and 5, adding 3 gives 12, so the 4 goes and 8
  // remain.
  while (bytes_ > budget_ && !lru_.empty()) {
    bytes_ -= lru_.back().second.size();
    index_.erase(lru_.back().first);
    lru_.pop_back();
  }
}

NodeCacheStats NodeCache::stats() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {hits_, misses_, bytes_, lru_.size()};
}

}  // namespace orv::blob
