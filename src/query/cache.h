// The result cache: recent results by (query key, epoch), least recently
// used first out, bounded by entry count and by bytes (payload + 40 per
// row). One mutex guards every operation and is never held across an
// evaluation.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "query/plan.h"

namespace orv::query {

inline constexpr size_t kCacheMaxEntries = 1024;
inline constexpr uint64_t kCacheMaxBytes = 268435456;
inline constexpr uint64_t kCacheRowOverhead = 40;

// The canonical bytes of a query; nullopt when a text in it is not UTF-8.
std::optional<std::vector<uint8_t>> canonical_query_bytes(const MeshQuery& q);
// SipHash-1-3 under the zero key of the canonical bytes (length first).
std::optional<uint64_t> cache_key(const MeshQuery& q);

// The cost the cache charges for a result.
uint64_t result_cost(const Rows& rows);

struct CacheEntry {
  Rows rows;
  uint64_t inserted_at_ns = 0;
  CachePolicy policy;
  uint64_t size = 0;
};

class ZazuVuCache {
 public:
  explicit ZazuVuCache(std::shared_ptr<const Clock> clock = Clock::system(), size_t max_entries = kCacheMaxEntries,
                       uint64_t max_bytes = kCacheMaxBytes);

  std::optional<Rows> get(uint64_t key, uint64_t epoch);
  void put(uint64_t key, uint64_t epoch, CacheEntry entry);
  void clear();
  size_t len() const;
  bool is_empty() const { return len() == 0; }
  uint64_t total_bytes() const;


 private:
  static constexpr uint32_t kNil = UINT32_MAX;
  struct Slot {
    uint64_t key = 0, epoch = 0;
    CacheEntry entry;
    uint32_t prev = kNil, next = kNil;  // towards the head / the tail
  };
  struct PairHash {
    size_t operator()(const std::pair<uint64_t, uint64_t>& p) const noexcept;
  };

  void unlink(uint32_t i);
  void link_head(uint32_t i);
  void remove(uint32_t i);

  std::shared_ptr<const Clock> clock_;
  const size_t max_entries_;
  const uint64_t max_bytes_;
  mutable std::mutex mu_;
  std::unordered_map<std::pair<uint64_t, uint64_t>, uint32_t, PairHash> index_;
  std::vector<Slot> slots_;
  std::vector<uint32_t> free_;
  uint32_t head_ = kNil, tail_ = kNil;
  uint64_t total_ = 0;
};

}  // namespace orv::query
