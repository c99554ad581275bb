// Per-(kind, key) counters that number the fold records a node publishes:
// each use hands out the next value (the first is 1) and stamps the wall
// clock, and a sweep forgets the counters idle for over an hour, so the
// table follows what the node publishes now instead of growing for ever.
// A forgotten counter starts again at 1; by then every record it numbered
// has long expired on every node.
//
// Concurrency: a sharded map; each use and each shard of a sweep holds that
// shard's write lock only.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>

#include "wire/sharded_map.h"

namespace orv::mesh {

inline constexpr uint64_t kSequenceIdleUs = 3'600'000'000ull;  // one hour

class SequenceCounters {
 public:
  // Saturates at the maximum instead of wrapping; a record numbered with it
  // is refused as stale wherever an older one is live.
  uint64_t next(uint16_t kind, uint64_t key, uint64_t now_us) {
    return map_.with_entry_locked(
        Key{kind, key}, [] { return Counter{}; },
        [&](Counter& c) {
          c.last_used_us = now_us;
          if (c.value != std::numeric_limits<uint64_t>::max()) ++c.value;
          return c.value;
        });
  }
  // Removes the counters last used before now - 1 h (none while the clock
  // reads less than an hour after 1970); returns how many went.
  size_t sweep(uint64_t now_us) {
    const uint64_t cutoff = now_us < kSequenceIdleUs ? 0 : now_us - kSequenceIdleUs;
    return map_.retain_not([&](const Key&, const Counter& c) { return c.last_used_us < cutoff; });
  }
  size_t size() const { return map_.size(); }

 private:
  struct Key {
    uint16_t kind = 0;
    uint64_t key = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept {
      return std::hash<uint64_t>()(k.key * 0x9E3779B97F4A7C15ull ^ k.kind);
    }
  };
  struct Counter {
    uint64_t value = 0;
    uint64_t last_used_us = 0;
  };
  wire::ShardedMap<Key, Counter, KeyHash> map_;
};

}  // namespace orv::mesh
