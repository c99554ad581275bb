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
  // Room for every id up front, so the set never rehashes while in use.
  seen_.reserve(capacity_);
}

bool RedisStreamDedup::is_duplicate(std::string_view dedup_id) {
  if (!seen_.empty() && seen_.contains(dedup_id)) return true;
  if (order_.size() >= capacity_) {
    seen_.erase(std::string_view(order_.front()));
    order_.pop_front();
  }
  order_.emplace_back(dedup_id);
  seen_.insert(std::string_view(order_.back()));
  return false;
}

void RedisStreamDedup::clear() {
  seen_.clear();
  order_.clear();
}

}  // namespace orv::redis
