/*
 * Turns configuration values into message text, converts time units without overflow and checks a
 * replication configuration. The converters clamp an oversized count, while validate() stops at
 * the first broken rule and builds its message with the same id and float formatters.
 */
#include "redex/config.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string_view>

#include "common/decimal.h"
#include "common/hex.h"

namespace orv::redex {
namespace {

// Picks the largest of s, ms and ns that divides the count exactly, so nothing is rounded: 1500 ms
// stays "1500ms", 2000 ms becomes "2s", and zero gives "0s".
std::string duration_text(Duration d) {
  auto ns = d.count();
  if (ns % 1'000'000'000 == 0) return std::to_string(ns / 1'000'000'000) + "s";
  if (ns % 1'000'000 == 0) return std::to_string(ns / 1'000'000) + "ms";
  return std::to_string(ns) + "ns";
}

}  // namespace

std::string node_id_hex(NodeId id) { return hex::id(id); }

std::string describe(const FsyncPolicy& policy) {
  if (std::holds_alternative<FsyncNever>(policy)) return "Never";
  if (auto* e = std::get_if<FsyncEveryN>(&policy)) return "EveryN(" + std::to_string(e->n) + ")";
  if (auto* i = std::get_if<FsyncInterval>(&policy)) return "Interval(" + duration_text(i->interval) + ")";
  const auto& b = std::get<FsyncIntervalOrBytes>(policy);
  return "IntervalOrBytes(" + std::to_string(b.max_bytes) + ", " + duration_text(b.interval) + ")";
}

std::string float_text(float v) { return orv::plain_decimal(v); }

uint64_t ms_to_ns_saturating(uint64_t ms) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Tested before multiplying, because the unsigned product would wrap silently.
  return ms > kMax / 1'000'000 ? kMax : ms * 1'000'000;
}

Duration interval_from_ms(uint64_t ms) {
  // 100 years is about 3.15e18 ns, well under the 9.22e18 a Duration holds, which leaves room to
  // add a current time.
  constexpr uint64_t kCapMs = 100ull * 365 * 24 * 3600 * 1000;
  return std::chrono::milliseconds(static_cast<int64_t>(std::min(ms, kCapMs)));
}

Duration saturating_seconds(uint64_t s) {
  // Rounded down to 9223372036 s, so the conversion to nanoseconds still fits.
  constexpr uint64_t kMax = uint64_t(std::numeric_limits<Duration::rep>::max()) / 1'000'000'000;
  return std::chrono::seconds(static_cast<int64_t>(std::min(s, kMax)));
}

Duration saturating_millis(uint64_t ms) {
  constexpr uint64_t kMax = uint64_t(std::numeric_limits<Duration::rep>::max()) / 1'000'000;
  return std::chrono::milliseconds(static_cast<int64_t>(std::min(ms, kMax)));
}

Result<void, std::string> RedexReplicationConfig::validate() const {
  if (factor == 0) return fail(std::string("replication factor 0 below minimum 1"));
  if (factor > 16) return fail("replication factor " + std::to_string(factor) + " above maximum 16");
  if (heartbeat_ms < 100) return fail("heartbeat_ms " + std::to_string(heartbeat_ms) + " below minimum 100 ms");
  if (heartbeat_ms > 300000) return fail("heartbeat_ms " + std::to_string(heartbeat_ms) + " above maximum 300000 ms");
  float rb = replication_budget_fraction;
  // NaN fails every comparison, so the range tests alone would let it through.
  if (!std::isfinite(rb) || rb <= 0.0f || rb > 1.0f) {
    return fail("replication_budget_fraction " + float_text(rb) + " outside (0.0, 1.0] or non-finite");
  }
  float bg = background_fraction;
  if (!std::isfinite(bg) || bg < 0.0f || bg >= 1.0f) {
    return fail("background_fraction " + float_text(bg) + " outside [0.0, 1.0) or non-finite");
  }
  const auto* pinned = std::get_if<PlacementPinned>(&placement);
  // The remaining rules concern the node list, so leader_pinned is compared only under pinned
  // placement.
  if (pinned == nullptr) return {};
  size_t n = pinned->nodes.size();
  if (n == 0) return fail(std::string("PlacementStrategy::Pinned must list at least one NodeId"));
  if (n > 16) return fail("PlacementStrategy::Pinned has " + std::to_string(n) + " nodes; ceiling is 16");
  // Sorting a copy keeps the configured order and puts equal ids side by side: {7, 3, 7} becomes
  // {3, 7, 7}, reported as 0x7.
  std::vector<NodeId> sorted = pinned->nodes;
  std::sort(sorted.begin(), sorted.end());
  for (size_t i = 0; i + 1 < sorted.size(); ++i) {
    if (sorted[i] == sorted[i + 1]) {
      return fail("PlacementStrategy::Pinned contains duplicate NodeId " + node_id_hex(sorted[i]));
    }
  }
  if (leader_pinned && std::find(sorted.begin(), sorted.end(), *leader_pinned) == sorted.end()) {
    return fail("leader_pinned " + node_id_hex(*leader_pinned) + " is not in the PlacementStrategy::Pinned set");
  }
  return {};
}

}  // namespace orv::redex
