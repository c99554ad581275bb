// Per-channel replication metrics: two lag gauges and seven counters that the
// runtime, its handler and the coordinator update, the manager's map of them
// by channel name (the first 1024 names get their own record, later ones
// share "__overflow__"), and their rendering as Prometheus text.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orv::redex {

struct ReplicationMetrics {
  // In a lag field: no value yet. Writers store at most kMaxLag.
  static constexpr uint64_t kNoLag = ~uint64_t{0};
  static constexpr uint64_t kMaxLag = ~uint64_t{0} - 1;

  std::atomic<uint64_t> lag_leader_us{kNoLag};
  std::atomic<uint64_t> lag_replica_us{kNoLag};
  std::atomic<uint64_t> sync_bytes_total{0};
  std::atomic<uint64_t> leader_changes_total{0};
  std::atomic<uint64_t> under_capacity_total{0};
  std::atomic<uint64_t> skip_ahead_total{0};
  std::atomic<uint64_t> election_thrash_total{0};
  std::atomic<uint64_t> witness_withdrawals_total{0};
  std::atomic<uint64_t> announce_divergence_total{0};

  static void add(std::atomic<uint64_t>& counter, uint64_t n = 1) { counter.fetch_add(n, std::memory_order_relaxed); }
};

// A duration in nanoseconds as a lag value in microseconds, capped so it
// never reads as "no value".
uint64_t lag_us_from_ns(uint64_t ns) noexcept;

class ReplicationMetricsMap {
 public:
  static constexpr size_t kMaxNamed = 1024;
  static constexpr std::string_view kOverflowName = "__overflow__";

  // The record of `name`: shared when it exists, else new; the 1025th and
  // later names share the overflow record.
  std::shared_ptr<ReplicationMetrics> record_for(const std::string& name);
  size_t size() const;

  // Every record in Prometheus text exposition format, rows sorted by name.
  std::string prometheus_text() const;

 private:
  static constexpr size_t kShards = 16;
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, std::shared_ptr<ReplicationMetrics>> records;
  };
  Shard& shard_of(std::string_view name);
  std::array<Shard, kShards> shards_;
};

// "1.5", "0", "2", "0.000001": fixed with six decimals, trailing zeros and a
// bare point removed.
std::string format_lag_seconds(double seconds);

}  // namespace orv::redex
