// The blob side of the greedy cache: whether this node should pull a blob
// a cached event refers to ahead of demand (the verdict reads only the local
// node's tags and the publisher's), and the bounded record of which blobs
// each cached channel refers to, counted in a shared registry.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "behavior/capability_set.h"
#include "blob/blob_ref.h"

namespace orv::greedy {

enum class BlobPullVerdict : uint8_t {
  NoStorage = 0,
  GreedyDisabled = 1,
  ProximityZero = 2,
  Unhealthy = 3,
  ScopeMismatch = 4,
  Admit = 255,
};

BlobPullVerdict blob_pull_verdict(const behavior::CapabilitySet::TagSet& local,
                                  const behavior::CapabilitySet::TagSet& publisher);

using BlobHash = std::array<uint8_t, 32>;

// The hashes a reference names: a Small blob's hash, every chunk of a
// Manifest in order (repeats kept), a Tree's root.
std::vector<BlobHash> blob_hashes(const blob::BlobRef& ref);

struct BlobReferenceRecord {
  uint32_t count = 0;  // references from channel sets, saturating
  uint64_t first_seen_ms = 0;
  uint64_t last_seen_ms = 0;
};

// Blob hash -> live references, shared with whoever else counts them.
class BlobReferenceRegistry {
 public:
  void acquire(const BlobHash& h, uint64_t now_ms);
  // Count down by one (not below 0); nothing when there is no record.
  void release(const BlobHash& h, uint64_t now_ms);
  std::optional<BlobReferenceRecord> get(const BlobHash& h) const;
  size_t size() const;

 private:
  static constexpr size_t kShards = 16;
  struct HashOf {
    size_t operator()(const BlobHash& h) const noexcept;
  };
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<BlobHash, BlobReferenceRecord, HashOf> map;
  };
  Shard& shard_of(const BlobHash& h) const { return shards_[h[0] % kShards]; }
  mutable std::array<Shard, kShards> shards_;
};

inline constexpr size_t kChannelBlobSetLimit = 8192;

// One cached channel's blobs, oldest first.
struct ChannelBlobSet {
  std::deque<BlobHash> order;
  std::set<BlobHash> members;
};

}  // namespace orv::greedy
