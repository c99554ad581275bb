/*
 * Keeps the greedy cache's numbers, per channel and for the whole node, and renders them as
 * Prometheus text. Channel names are spread by hash over shards, each with its own reader-writer
 * lock, and the stats are atomics behind shared pointers, so a caller that holds one can update it
 * without a lock. Rendering works in two steps: collect() copies the live values into a snapshot,
 * and prometheus_text() formats that copy without touching shared state.
 */
#include "greedy/metrics.h"

#include <algorithm>
#include <functional>

namespace orv::greedy {

GreedyMetrics::GreedyMetrics() = default;

// The choice depends only on the name, so lookup and insertion of one name meet in the same shard
// and under the same lock.
GreedyMetrics::Shard& GreedyMetrics::shard_of(const std::string& name) const {
  return shards_[std::hash<std::string>{}(name) % kShards];
}

// Returns null for an unknown name and creates nothing. The shared lock ends on return, but the
// returned pointer keeps the stats alive.
std::shared_ptr<GreedyChannelStats> GreedyMetrics::find(const std::string& name) const {
  Shard& s = shard_of(name);
  std::shared_lock lock(s.mu);
  auto it = s.map.find(name);
  return it == s.map.end() ? nullptr : it->second;
}

// Known names take the quick path under a shared lock. New ones queue on insert_mu_, which makes
// the limit check and the count increase one step; otherwise two threads could both pass the check
// at 1023 and overshoot the limit.
std::shared_ptr<GreedyChannelStats> GreedyMetrics::channel_stats(const std::string& name) {
  if (auto hit = find(name)) return hit;
  std::lock_guard insert(insert_mu_);
  // Looks again because another thread may have added the name while this one waited for the
  // mutex.
  if (auto hit = find(name)) return hit;
  // With 1024 names tracked, a new name is replaced by the shared overflow name. That entry raises
  // the count to 1025 and later new names find it already there, so the map stops growing. The
  // conditional yields a temporary string, which the const reference keeps alive to the end of the
  // function.
  const std::string& key = count_.load() >= kMaxTrackedChannels ? std::string(kOverflowChannel) : name;
  Shard& s = shard_of(key);
  std::unique_lock lock(s.mu);
  auto [it, inserted] = s.map.try_emplace(key, nullptr);
  if (inserted) {
    // The null placeholder is filled before the shard's lock is released, so find() cannot return
    // it for a name that exists.
    it->second = std::make_shared<GreedyChannelStats>();
    count_.fetch_add(1);
  }
  return it->second;
}

size_t GreedyMetrics::tracked() const { return count_.load(); }

// Shards are locked one after another and the counters read one by one, so the result is not a
// single instant: an update made meanwhile may show in one number and not in another.
GreedyMetricsSnapshot GreedyMetrics::collect() const {
  GreedyMetricsSnapshot snap;
  snap.rows.reserve(count_.load());
  for (const Shard& s : shards_) {
    std::shared_lock lock(s.mu);
    for (const auto& [name, st] : s.map) {
      snap.rows.push_back(GreedyChannelRow{name, st->cache_hits.load(std::memory_order_relaxed),
                                           st->serve_count.load(std::memory_order_relaxed),
                                           st->evictions.load(std::memory_order_relaxed),
                                           st->bytes_resident.load(std::memory_order_relaxed)});
    }
  }
  // Shards and hash order would give an arbitrary sequence. Sorting by name keeps the text the
  // same for the same values.
  std::sort(snap.rows.begin(), snap.rows.end(),
            [](const GreedyChannelRow& a, const GreedyChannelRow& b) { return a.channel < b.channel; });
  for (size_t i = 0; i < kCounterCount; ++i) snap.counters[i] = counters_.values[i].load(std::memory_order_relaxed);
  snap.prefetches_dropped = counters_.prefetches_dropped.load(std::memory_order_relaxed);
  return snap;
}

namespace {

// Escapes the three characters the Prometheus text format reserves in label values. Working
// character by character in one pass keeps the added backslashes from being escaped again.
void append_label_value(std::string& out, std::string_view v) {
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

// HELP and TYPE must come once, before the samples of their family, so callers write this header
// first and then loop over the rows.
void family(std::string& out, std::string_view name, std::string_view help, std::string_view type) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// Only the value is escaped. Name and label go out as they are, so they must be plain metric
// identifiers.
void labelled(std::string& out, std::string_view name, std::string_view label, std::string_view value, uint64_t v) {
  out.append(name).append("{").append(label).append("=\"");
  append_label_value(out, value);
  out.append("\"} ").append(std::to_string(v)).append("\n");
}

void plain(std::string& out, std::string_view name, uint64_t v) {
  out.append(name).append(" ").append(std::to_string(v)).append("\n");
}

}  // namespace

std::string prometheus_text(const GreedyMetricsSnapshot& s) {
  std::string out;
  const auto& c = s.counters;
  struct PerChannel {
    std::string_view name, help;
    // A pointer to a row member lets one loop print all three counter families.
    uint64_t GreedyChannelRow::*field;
  };
  static constexpr PerChannel kFamilies[] = {
      {"duzarirad_greedy_cache_hits_total",
       "Cumulative greedy-cache hits \xE2\x80\x94 substrate read resolved to a cached holder.",
       &GreedyChannelRow::cache_hits},
      {"duzarirad_greedy_serve_count_total", "Cumulative reads served from this node's greedy cache.",
       &GreedyChannelRow::serve_count},
      {"duzarirad_greedy_evictions_total", "Cumulative greedy-cache evictions under cluster-cap pressure.",
       &GreedyChannelRow::evictions},
  };
  for (const auto& f : kFamilies) {
    family(out, f.name, f.help, "counter");
    for (const auto& row : s.rows) labelled(out, f.name, "channel", row.channel, row.*(f.field));
  }
  family(out, "duzarirad_greedy_bytes_resident", "Current bytes resident in the channel's cache.", "gauge");
  for (const auto& row : s.rows) labelled(out, "duzarirad_greedy_bytes_resident", "channel", row.channel, row.bytes_resident);

  family(out, "duzarirad_greedy_admit_rejected_total",
         "Cumulative greedy-cache admission rejections, split by axis.", "counter");
  static constexpr std::string_view kAxes[] = {"scope", "intent", "colocation", "capacity", "bandwidth"};
  // Slots 0 to 4 in the order of kAxes. The names and the slots are tied only by position, so
  // reordering one without the other would mislabel the counts.
  for (size_t i = 0; i < 5; ++i) labelled(out, "duzarirad_greedy_admit_rejected_total", "reason", kAxes[i], c[i]);

  family(out, "duzarirad_greedy_io_budget_used_bytes",
         "Bytes consumed from the greedy I/O token bucket since the last refill.", "gauge");
  // A gauge, although it shares the slot array with the counters: its value can go down.
  plain(out, "duzarirad_greedy_io_budget_used_bytes", c[5]);

  family(out, "duzarirad_greedy_observer_dropped_total",
         "Cumulative events dropped at the observe_event hot path, split by reason.", "counter");
  labelled(out, "duzarirad_greedy_observer_dropped_total", "reason", "overloaded", c[6]);

  family(out, "duzarirad_greedy_gravity_heat_unattributed_total",
         "Cumulative gravity note_read bumps skipped because origin_hash was zero (publisher didn't stamp identity).",
         "counter");
  plain(out, "duzarirad_greedy_gravity_heat_unattributed_total", c[7]);

  family(out, "duzarirad_greedy_blob_pulls_admitted_total",
         "Cumulative G-1 blob-pull verdicts that returned Admit.", "counter");
  plain(out, "duzarirad_greedy_blob_pulls_admitted_total", c[8]);

  family(out, "duzarirad_greedy_blob_pulls_rejected_total", "Cumulative G-1 blob-pull rejections, split by reason.",
         "counter");
  static constexpr std::string_view kVerdicts[] = {"no_storage", "greedy_disabled", "proximity_zero", "unhealthy",
                                                   "scope_mismatch"};
  // These reasons start at slot 9, so i = 1 prints slot 10 as greedy_disabled.
  for (size_t i = 0; i < 5; ++i) labelled(out, "duzarirad_greedy_blob_pulls_rejected_total", "reason", kVerdicts[i], c[9 + i]);

  family(out, "duzarirad_greedy_blob_prefetches_total",
         "Cumulative BlobAdapter::prefetch invocations from the G-1 admit path, split by outcome.", "counter");
  labelled(out, "duzarirad_greedy_blob_prefetches_total", "outcome", "ok", c[14]);
  labelled(out, "duzarirad_greedy_blob_prefetches_total", "outcome", "err", c[15]);
  // Admitted pulls that found every prefetch slot busy and were not started.
  labelled(out, "duzarirad_greedy_blob_prefetches_total", "outcome", "dropped", s.prefetches_dropped);
  return out;
}

}  // namespace orv::greedy
