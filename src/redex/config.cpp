#include "redex/config.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string_view>

#include "common/hex.h"

namespace orv::redex {
namespace {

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

std::string float_text(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // The shortest digits that read back as `v`, then placed without an
  // exponent. (The fixed form of to_chars picks, among forms of one length,
  // the exact binary value: 123456792 where the shortest digits give
  // 123456790.)
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::string_view ex = sci.substr(e + 1);
  const bool down = !ex.empty() && ex.front() == '-';
  if (!ex.empty() && (ex.front() == '-' || ex.front() == '+')) ex.remove_prefix(1);
  std::from_chars(ex.data(), ex.data() + ex.size(), exp);
  // Digits before the decimal point.
  const long point = (down ? -long(exp) : long(exp)) + 1;
  if (point <= 0) {
    out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return out;
}

uint64_t ms_to_ns_saturating(uint64_t ms) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  return ms > kMax / 1'000'000 ? kMax : ms * 1'000'000;
}

Duration interval_from_ms(uint64_t ms) {
  constexpr uint64_t kCapMs = 100ull * 365 * 24 * 3600 * 1000;
  return std::chrono::milliseconds(static_cast<int64_t>(std::min(ms, kCapMs)));
}

Duration saturating_seconds(uint64_t s) {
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
  if (!std::isfinite(rb) || rb <= 0.0f || rb > 1.0f) {
    return fail("replication_budget_fraction " + float_text(rb) + " outside (0.0, 1.0] or non-finite");
  }
  float bg = background_fraction;
  if (!std::isfinite(bg) || bg < 0.0f || bg >= 1.0f) {
    return fail("background_fraction " + float_text(bg) + " outside [0.0, 1.0) or non-finite");
  }
  const auto* pinned = std::get_if<PlacementPinned>(&placement);
  if (pinned == nullptr) return {};
  size_t n = pinned->nodes.size();
  if (n == 0) return fail(std::string("PlacementStrategy::Pinned must list at least one NodeId"));
  if (n > 16) return fail("PlacementStrategy::Pinned has " + std::to_string(n) + " nodes; ceiling is 16");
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
