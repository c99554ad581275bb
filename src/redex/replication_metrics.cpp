/*
 * Keeps replication metrics per channel name in a sharded map and renders them as Prometheus text.
 * A lookup puts a new name in its shard first, then counts all shards, and takes the name out
 * again in favour of the shared overflow record when the limit is passed. Rendering copies the
 * values out under one shard lock at a time, then sorts and formats with no lock held. The counter
 * table drives both the copying and the output, so its order is the order of the families in the
 * text.
 */
#include "redex/replication_metrics.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "common/prometheus.h"

namespace orv::redex {
namespace {

// Ties a family's name and help to the member holding its value, so that one loop can serve all
// counters.
struct Family {
  std::string_view name;
  std::string_view help;
  std::atomic<uint64_t> ReplicationMetrics::*field;
};

constexpr std::string_view kLagName = "duzarirad_replication_lag_seconds";
constexpr std::string_view kLagHelp = "Replica's tail_seq lag behind leader, per role.";

// A row's counters are indexed by position in this table. A new counter needs an entry here to be
// rendered, and the expected text in the tests lists the same order.
const Family kCounters[] = {
    {"duzarirad_replication_sync_bytes_total", "Cumulative bytes shipped via SYNC_RESPONSE.",
     &ReplicationMetrics::sync_bytes_total},
    {"duzarirad_leader_changes_total", "Number of leader elections completed.",
     &ReplicationMetrics::leader_changes_total},
    {"duzarirad_replication_under_capacity_total", "Times the channel hit UnderCapacity policy.",
     &ReplicationMetrics::under_capacity_total},
    {"duzarirad_replication_skip_ahead_total", "Times a replica skipped instead of replaying a large gap.",
     &ReplicationMetrics::skip_ahead_total},
    {"duzarirad_replication_election_thrash_total",
     "Elections triggered within 30 s of the previous one (saturation indicator).",
     &ReplicationMetrics::election_thrash_total},
    {"duzarirad_replication_witness_withdrawals_total",
     "Times a peer replica issued a witness Zivo::withdraw_chain for a deposed leader's tag.",
     &ReplicationMetrics::witness_withdrawals_total},
    {"duzarirad_replication_announce_divergence_total",
     "Times a coordinator transitioned to Idle but its mesh-side withdraw_chain call failed; non-zero values mean "
     "the mesh may still advertise this node as a chain holder.",
     &ReplicationMetrics::announce_divergence_total},
};
constexpr size_t kCounterCount = std::size(kCounters);

// One channel's values copied out of the atomics. An empty lag means that no sample line is
// written for that role.
struct Row {
  std::string name;
  std::optional<double> leader_lag;
  std::optional<double> replica_lag;
  std::array<uint64_t, kCounterCount> counters{};
};

// Zero is a real value and is reported; only kNoLag gives nothing. 1'500'000 microseconds become
// 1.5.
std::optional<double> lag_seconds(const std::atomic<uint64_t>& field) {
  const uint64_t us = field.load(std::memory_order_relaxed);
  if (us == ReplicationMetrics::kNoLag) return std::nullopt;
  return double(us) / 1'000'000.0;
}

}  // namespace

// The division drops the remainder: 1'999 ns count as 1 microsecond and 999 ns as 0.
uint64_t lag_us_from_ns(uint64_t ns) noexcept { return std::min(ns / 1000, ReplicationMetrics::kMaxLag); }

std::string format_lag_seconds(double seconds) {
  // The largest finite double prints 309 digits, a point and six decimals, plus a sign at most, so
  // 400 bytes hold any result uncut.
  char buf[400];
  int n = std::snprintf(buf, sizeof buf, "%.6f", seconds);
  std::string text(buf, n > 0 ? size_t(n) : 0);
  // Zeros are stripped only from text with a point, and stripping stops at it: "10.000000" becomes
  // "10." and then "10", keeping the zero that belongs to the number.
  if (text.find('.') != std::string::npos) {
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
  }
  return text;
}

// A name maps to the same shard each time, so one shard's lock is enough to find, add or remove
// it.
ReplicationMetricsMap::Shard& ReplicationMetricsMap::shard_of(std::string_view name) {
  return shards_[std::hash<std::string_view>{}(name) % kShards];
}

// Shards are counted one after another, so the sum may mix moments while others insert. Takes
// every shard's lock in turn: the caller must hold none of them.
size_t ReplicationMetricsMap::size() const {
  size_t n = 0;
  for (const auto& s : shards_) {
    std::shared_lock lock(s.mu);
    n += s.records.size();
  }
  return n;
}

std::shared_ptr<ReplicationMetrics> ReplicationMetricsMap::record_for(const std::string& name) {
  Shard& shard = shard_of(name);
  {
    std::unique_lock lock(shard.mu);
    // Known names leave here, before any counting, so a full map does not move them to the
    // overflow record.
    if (auto it = shard.records.find(name); it != shard.records.end()) return it->second;
    shard.records.emplace(name, std::make_shared<ReplicationMetrics>());
  }
  // Runs after the shard lock is released because size() locks that shard again. The new name is
  // already counted: the 1024th gives 1024 and stays, the next gives 1025 and is taken out below.
  if (size() <= kMaxNamed) {
    std::shared_lock lock(shard.mu);
    return shard.records.at(name);
  }
  {
    std::unique_lock lock(shard.mu);
    shard.records.erase(name);
  }
  const std::string overflow(kOverflowName);
  Shard& os = shard_of(overflow);
  // The overflow name may hash to the shard just used, so that lock has to be released before this
  // one is taken.
  std::unique_lock lock(os.mu);
  auto& slot = os.records[overflow];
  if (!slot) slot = std::make_shared<ReplicationMetrics>();
  return slot;
}

std::string ReplicationMetricsMap::prometheus_text() const {
  std::vector<Row> rows;
  rows.reserve(size());
  for (const auto& s : shards_) {
    std::shared_lock lock(s.mu);
    for (const auto& [name, m] : s.records) {
      Row row{name, lag_seconds(m->lag_leader_us), lag_seconds(m->lag_replica_us), {}};
      for (size_t i = 0; i < kCounterCount; ++i) row.counters[i] = (m.get()->*kCounters[i].field).load();
      rows.push_back(std::move(row));
    }
  }
  // Hash maps and shards give no useful order; sorting by name keeps the output stable between
  // calls.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.name < b.name; });

  std::string out;
  out.reserve(2048);
  auto line = [&out](std::initializer_list<std::string_view> parts) {
    for (auto p : parts) out += p;
    out += '\n';
  };
  line({"# HELP ", kLagName, " ", kLagHelp});
  line({"# TYPE ", kLagName, " gauge"});
  for (const auto& row : rows) {
    const std::string label = escape_label_value(row.name);
    if (row.leader_lag) {
      // The views in the list point into temporaries such as the formatted lag, which live until
      // this call ends; line() copies them at once.
      line({kLagName, "{channel=\"", label, "\",role=\"leader\"} ", format_lag_seconds(*row.leader_lag)});
    }
    if (row.replica_lag) {
      line({kLagName, "{channel=\"", label, "\",role=\"replica\"} ", format_lag_seconds(*row.replica_lag)});
    }
  }
  // The text format wants all samples of a family together under its header, so families are the
  // outer loop and the rows are collected beforehand.
  for (size_t i = 0; i < kCounterCount; ++i) {
    const Family& f = kCounters[i];
    line({"# HELP ", f.name, " ", f.help});
    line({"# TYPE ", f.name, " counter"});
    for (const auto& row : rows) {
      line({f.name, "{channel=\"", escape_label_value(row.name), "\"} ", std::to_string(row.counters[i])});
    }
  }
  return out;
}

}  // namespace orv::redex
