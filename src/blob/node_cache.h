// Encoded tree nodes kept by hash in least-recently-used order within a
// byte budget, so the upper nodes that every range read passes through are
// not fetched again. One mutex around all of it, held only for a lookup or
// an insert with its evictions.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "blob/blob_error.h"

namespace orv::blob {

struct NodeCacheStats {
  uint64_t hits = 0, misses = 0, bytes = 0, entries = 0;
  friend bool operator==(const NodeCacheStats&, const NodeCacheStats&) = default;
};

class NodeCache {
 public:
  explicit NodeCache(uint64_t budget) : budget_(budget) {}

  // A copy of the bytes on a hit (the entry becomes most recent); counts the
  // hit or the miss.
  std::optional<std::vector<uint8_t>> lookup(const Hash& hash);
  // Keeps the node unless the budget is 0 or the node is larger than it,
  // then evicts the oldest entries until the budget holds.
  void insert(const Hash& hash, const std::vector<uint8_t>& bytes);
  NodeCacheStats stats() const;

 private:
  using Entry = std::pair<Hash, std::vector<uint8_t>>;
  const uint64_t budget_;
  mutable std::mutex mu_;
  std::list<Entry> lru_;  // most recent first
  std::map<Hash, std::list<Entry>::iterator> index_;
  uint64_t bytes_ = 0, hits_ = 0, misses_ = 0;
};

}  // namespace orv::blob
