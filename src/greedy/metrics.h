// The greedy cache's statistics: four counters per cached channel (at most
// 1024 names, the rest under "__overflow__") and the cumulative counters of
// admission, the observer and the blob path, rendered as Prometheus text.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace orv::greedy {

struct GreedyChannelStats {
  std::atomic<uint64_t> cache_hits{0};
  std::atomic<uint64_t> serve_count{0};
  std::atomic<uint64_t> evictions{0};
  std::atomic<uint64_t> bytes_resident{0};
};

enum class Counter : uint8_t {
  RejectedScope = 0,
  RejectedIntent = 1,
  RejectedColocation = 2,
  RejectedCapacity = 3,
  RejectedBandwidth = 4,
  IoBudgetUsedBytes = 5,
  ObserverDroppedOverloaded = 6,
  GravityHeatUnattributed = 7,
  BlobPullsAdmitted = 8,
  BlobPullsRejectedFirst = 9,  // 9..13 by verdict code
  BlobPrefetchesOk = 14,
  BlobPrefetchesErr = 15,
};
inline constexpr size_t kCounterCount = 16;

struct GreedyCounters {
  std::array<std::atomic<uint64_t>, kCounterCount> values{};
  // Prefetches not started because the bound of prefetches in flight was
  // reached (rendered as outcome "dropped").
  std::atomic<uint64_t> prefetches_dropped{0};

  void add(Counter c, uint64_t n = 1) noexcept { values[size_t(c)].fetch_add(n, std::memory_order_relaxed); }
  void add_index(size_t i, uint64_t n = 1) noexcept { values[i].fetch_add(n, std::memory_order_relaxed); }
  uint64_t get(Counter c) const noexcept { return values[size_t(c)].load(std::memory_order_relaxed); }
};

inline constexpr size_t kMaxTrackedChannels = 1024;
inline constexpr std::string_view kOverflowChannel = "__overflow__";

struct GreedyChannelRow {
  std::string channel;
  uint64_t cache_hits = 0, serve_count = 0, evictions = 0, bytes_resident = 0;
};

struct GreedyMetricsSnapshot {
  std::vector<GreedyChannelRow> rows;  // sorted by channel name, bytewise
  std::array<uint64_t, kCounterCount> counters{};
  uint64_t prefetches_dropped = 0;
};

class GreedyMetrics {
 public:
  GreedyMetrics();
  // The name's record; past 1024 names, the "__overflow__" record.
  std::shared_ptr<GreedyChannelStats> channel_stats(const std::string& name);
  // Without creating: the name's record if it is tracked.
  std::shared_ptr<GreedyChannelStats> find(const std::string& name) const;
  size_t tracked() const;
  GreedyCounters& counters() { return counters_; }
  const GreedyCounters& counters() const { return counters_; }
  GreedyMetricsSnapshot collect() const;

 private:
  static constexpr size_t kShards = 16;
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, std::shared_ptr<GreedyChannelStats>> map;
  };
  Shard& shard_of(const std::string& name) const;
  mutable std::array<Shard, kShards> shards_;
  std::mutex insert_mu_;  // new names only: keeps the count exact
  std::atomic<size_t> count_{0};
  GreedyCounters counters_;
};

std::string prometheus_text(const GreedyMetricsSnapshot& snapshot);

}  // namespace orv::greedy
