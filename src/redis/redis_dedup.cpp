#include "redis/redis_dedup.h"

#include <algorithm>

#include "common/hash.h"
#include "common/random.h"

namespace orv::redis {

size_t RedisStreamDedup::KeyedHash::operator()(std::string_view s) const noexcept {
  return static_cast<size_t>(hash::siphash13(k0, k1, hash::as_bytes(s)));
}

RedisStreamDedup::RedisStreamDedup(size_t capacity)
    : capacity_(std::clamp<size_t>(capacity, 1, kMaxCapacity)),
      seen_(0, KeyedHash{random::u64(), random::u64()}) {
  // Room for every id up front: the set never rehashes and the ring never
  // moves an id while in use.
  order_.reserve(capacity_);
  seen_.reserve(capacity_);
}

bool RedisStreamDedup::is_duplicate(std::string_view dedup_id) {
  if (!seen_.empty() && seen_.contains(dedup_id)) return true;
  if (seen_.size() >= capacity_) {
    std::string& slot = order_[oldest_];
    seen_.erase(std::string_view(slot));
    slot.assign(dedup_id);
    seen_.insert(std::string_view(slot));
    oldest_ = (oldest_ + 1) % capacity_;
    return false;
  }
  order_.emplace_back(dedup_id);
  seen_.insert(std::string_view(order_.back()));
  return false;
}

void RedisStreamDedup::clear() {
  seen_.clear();
  order_.clear();
  oldest_ = 0;
}

}  // namespace orv::redis
