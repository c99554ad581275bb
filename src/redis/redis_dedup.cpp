#include "redis/redis_dedup.h"

#include <algorithm>

#include "common/hash.h"
#include "common/random.h"

namespace orv::redis {
namespace {

// Room reserved at creation. Beyond it the set grows as ids arrive, so a
// helper asked for the largest capacity does not pin hundreds of megabytes
// before it has seen anything.
constexpr size_t kUpfrontReserve = 65'536;

}  // namespace

size_t RedisStreamDedup::KeyedHash::operator()(std::string_view s) const noexcept {
  return static_cast<size_t>(hash::siphash13(k0, k1, hash::as_bytes(s)));
}

RedisStreamDedup::RedisStreamDedup(size_t capacity)
    : capacity_(std::clamp<size_t>(capacity, 1, kMaxCapacity)),
      seen_(0, KeyedHash{random::u64(), random::u64()}) {
  seen_.reserve(std::min(capacity_, kUpfrontReserve));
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
