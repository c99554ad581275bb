// Consumer-side deduplication of stream entries by their "dedup_id".
//
// A batch can reach a stream twice (a write that timed out may still have
// been applied when it is sent again), and every entry carries its producer's
// deduplication id. RedisStreamDedup remembers the most recent `capacity`
// first-seen ids and forgets the oldest first-seen one when full; seeing an id
// again does not refresh it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace orv::redis {

class RedisStreamDedup {
 public:
  static constexpr size_t kMaxCapacity = 16'777'216;
  // What the faces ask for when the caller names no capacity.
  static constexpr size_t kDefaultCapacity = 4096;

  // 0 becomes 1 and anything above kMaxCapacity becomes kMaxCapacity.
  explicit RedisStreamDedup(size_t capacity);

  // True when `dedup_id` was seen before (skip the entry). False when it is
  // new; it is then remembered, evicting the oldest remembered id when full.
  // Ids compare byte for byte.
  bool is_duplicate(std::string_view dedup_id);
  // Forgets every id; the capacity stays.
  void clear();

  size_t len() const noexcept { return seen_.size(); }
  size_t capacity() const noexcept { return capacity_; }
  bool is_empty() const noexcept { return seen_.empty(); }

 private:
  // Randomly keyed per instance, so ids chosen by whoever writes the stream
  // cannot be crafted to collide.
  struct KeyedHash {
    uint64_t k0, k1;
    size_t operator()(std::string_view s) const noexcept;
  };

  size_t capacity_;
  // A ring of the remembered ids, oldest at `oldest_` once full. Its room is
  // reserved at creation, so a slot never moves and the set can refer to the
  // id it holds.
  std::vector<std::string> order_;
  size_t oldest_ = 0;
  std::unordered_set<std::string_view, KeyedHash> seen_;
};

// The same behind a mutex held for each whole operation, so concurrent callers
// see each id as new exactly once. For the faces, which share one helper
// between threads.
class SharedRedisStreamDedup {
 public:
  explicit SharedRedisStreamDedup(size_t capacity) : d_(capacity) {}

  bool is_duplicate(std::string_view dedup_id) {
    std::lock_guard lock(mu_);
    return d_.is_duplicate(dedup_id);
  }
  void clear() {
    std::lock_guard lock(mu_);
    d_.clear();
  }
  size_t len() const {
    std::lock_guard lock(mu_);
    return d_.len();
  }
  size_t capacity() const {
    std::lock_guard lock(mu_);
    return d_.capacity();
  }
  bool is_empty() const {
    std::lock_guard lock(mu_);
    return d_.is_empty();
  }

 private:
  mutable std::mutex mu_;
  RedisStreamDedup d_;
};

}  // namespace orv::redis
