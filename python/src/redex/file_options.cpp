/*
 * Turns the arguments of open_file into a parsed channel name and a channel configuration. Work
 * runs in two passes: convert reads each argument into a plain struct, then open_request judges
 * the values and fills the configuration, calling replication_part only when replication is on.
 * Optional fields carry the difference between a keyword left out and one given, which the later
 * checks rely on. Refused values leave through refuse as a RedexError, and nothing is opened here.
 */
#include "redex/file_options.h"

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "redex/error.h"

namespace orv::py::redex {
namespace {

namespace core = orv::redex;

// Positions of the arguments in kOpenFileSignature, so the two orders must match exactly:
// replication is 7 and replication_factor is 8 in both. A keyword added in the middle has to be
// added at the same place in each, or later values are read from the wrong argument.
enum Arg : std::size_t {
  kName,
  kPersistent,
  kFsyncEveryN,
  kFsyncIntervalMs,
  kRetentionMaxEvents,
  kRetentionMaxBytes,
  kRetentionMaxAgeMs,
  kReplication,
  kFactor,
  kHeartbeatMs,
  kPlacement,
  kPinnedNodes,
  kLeaderPinned,
  kOnUnderCapacity,
  kBudgetFraction,
};

// Two switches are plain bools because their default of False means the same as leaving them out.
// The other keywords stay optional, so that an explicit value can be told from none even when it
// equals the default.
struct Converted {
  std::string name;
  bool persistent = false;
  std::optional<uint64_t> fsync_every_n, fsync_interval_ms;
  std::optional<uint64_t> retention_max_events, retention_max_bytes, retention_max_age_ms;
  bool replication = false;
  std::optional<uint32_t> factor;
  std::optional<uint64_t> heartbeat_ms;
  std::optional<std::string> placement;
  std::optional<std::vector<uint64_t>> pinned_nodes;
  std::optional<uint64_t> leader_pinned;
  std::optional<std::string> on_under_capacity;
  std::optional<double> budget_fraction;
};

// Being noreturn, it lets the checks below read as guards: the code after a refuse call runs only
// for values that passed.
[[noreturn]] void refuse(std::string message) { throw error(Exc::RedexError, std::move(message)); }

// The reads follow the signature, which decides the error reported when several arguments are bad.
// All of them finish before any value is judged, so a heartbeat of the wrong type is reported
// ahead of a malformed channel name.
Converted convert(Args& a) {
  Converted c;
  c.name = a.get<std::string>(kName);
  c.persistent = a.get_or<bool>(kPersistent, false);
  c.fsync_every_n = a.get<std::optional<uint64_t>>(kFsyncEveryN);
  c.fsync_interval_ms = a.get<std::optional<uint64_t>>(kFsyncIntervalMs);
  c.retention_max_events = a.get<std::optional<uint64_t>>(kRetentionMaxEvents);
  c.retention_max_bytes = a.get<std::optional<uint64_t>>(kRetentionMaxBytes);
  c.retention_max_age_ms = a.get<std::optional<uint64_t>>(kRetentionMaxAgeMs);
  c.replication = a.get_or<bool>(kReplication, false);
  c.factor = a.get<std::optional<uint32_t>>(kFactor);
  c.heartbeat_ms = a.get<std::optional<uint64_t>>(kHeartbeatMs);
  c.placement = a.get<std::optional<std::string>>(kPlacement);
  c.pinned_nodes = a.get<std::optional<std::vector<uint64_t>>>(kPinnedNodes);
  c.leader_pinned = a.get<std::optional<uint64_t>>(kLeaderPinned);
  c.on_under_capacity = a.get<std::optional<std::string>>(kOnUnderCapacity);
  c.budget_fraction = a.get<std::optional<double>>(kBudgetFraction);
  return c;
}

// Fields whose keyword was not given keep the defaults of RedexReplicationConfig, except placement
// and the capacity policy, whose default names are written here.
core::RedexReplicationConfig replication_part(const Converted& c) {
  core::RedexReplicationConfig r;
  // No keyword maps to this field; replication_budget_fraction sets a different one.
  r.background_fraction = 0.3f;
  if (c.factor) {
    // Must come before the narrowing cast, which would keep only the low eight bits and turn 256
    // into 0.
    if (*c.factor > 255) refuse("replication_factor must fit in u8 (got " + std::to_string(*c.factor) + ")");
    r.factor = static_cast<uint8_t>(*c.factor);
  }
  if (c.heartbeat_ms) r.heartbeat_ms = *c.heartbeat_ms;
  std::string placement = c.placement.value_or("standard");
  if (placement == "standard") {
    r.placement = core::PlacementStandard{};
  } else if (placement == "colocation_strict") {
    r.placement = core::PlacementColocationStrict{};
  } else if (placement == "pinned") {
    if (!c.pinned_nodes) refuse("replication_pinned_nodes required when replication_placement = 'pinned'");
    if (c.pinned_nodes->empty()) {
      refuse("replication_pinned_nodes must be non-empty when replication_placement = 'pinned'");
    }
    // Checked only for pinned placement, where there is a list to compare with: nodes 1 and 2 with
    // leader 3 are refused by number. For the other placements the leader is copied into the
    // configuration below and left to validate().
    if (c.leader_pinned &&
        std::find(c.pinned_nodes->begin(), c.pinned_nodes->end(), *c.leader_pinned) == c.pinned_nodes->end()) {
      refuse("replication_leader_pinned " + std::to_string(*c.leader_pinned) + " is not in replication_pinned_nodes");
    }
    r.placement = core::PlacementPinned{*c.pinned_nodes};
  } else {
    refuse("unknown replication_placement " + core::debug_literal(placement) +
           "; expected 'standard', 'pinned', or 'colocation_strict'");
  }
  r.leader_pinned = c.leader_pinned;
  std::string policy = c.on_under_capacity.value_or("withdraw");
  if (policy == "withdraw") {
    r.on_under_capacity = core::OnUnderCapacity::Withdraw;
  } else if (policy == "evict_oldest") {
    r.on_under_capacity = core::OnUnderCapacity::EvictOldest;
  } else {
    refuse("unknown replication_on_under_capacity " + core::debug_literal(policy) +
           "; expected 'withdraw' or 'evict_oldest'");
  }
  if (c.budget_fraction) r.replication_budget_fraction = static_cast<float>(*c.budget_fraction);
  // Runs last because it judges the finished configuration, with the keyword values and the
  // defaults together.
  if (auto v = r.validate(); !v) refuse("replication config invalid: " + v.error());
  return r;
}

}  // namespace

// Checks go in a fixed order, name first, then fsync, then replication, and the first failure is
// the one the caller sees.
OpenRequest open_request(Args& a) {
  Converted c = convert(a);
  auto name = orv::wire::ChannelName::parse(c.name);
  if (!name) refuse(name.error().to_string());
  core::RedexFileConfig config;
  config.persistent = c.persistent;
  // Tested before the zero checks, so giving both as 0 reports the conflict and not the zero. With
  // neither given, the configuration keeps its default policy.
  if (c.fsync_every_n && c.fsync_interval_ms) refuse("fsync_every_n and fsync_interval_ms are mutually exclusive");
  if (c.fsync_every_n) {
    if (*c.fsync_every_n == 0) refuse("fsync_every_n must be > 0");
    config.fsync_policy = core::FsyncEveryN{*c.fsync_every_n};
  } else if (c.fsync_interval_ms) {
    if (*c.fsync_interval_ms == 0) refuse("fsync_interval_ms must be > 0");
    config.fsync_policy = core::FsyncInterval{core::interval_from_ms(*c.fsync_interval_ms)};
  }
  config.retention_max_events = c.retention_max_events;
  config.retention_max_bytes = c.retention_max_bytes;
  // A plain multiplication by 1,000,000 would wrap a uint64_t above 18,446,744,073,709 ms and turn
  // a very long age into a short one.
  if (c.retention_max_age_ms) config.retention_max_age_ns = core::ms_to_ns_saturating(*c.retention_max_age_ms);
  if (!c.replication) {
    struct Given {
      bool given;
      const char* keyword;
    } replication_keywords[] = {
        {c.factor.has_value(), "replication_factor"},
        {c.heartbeat_ms.has_value(), "replication_heartbeat_ms"},
        {c.placement.has_value(), "replication_placement"},
        {c.pinned_nodes.has_value(), "replication_pinned_nodes"},
        {c.leader_pinned.has_value(), "replication_leader_pinned"},
        {c.on_under_capacity.has_value(), "replication_on_under_capacity"},
        {c.budget_fraction.has_value(), "replication_budget_fraction"},
    };
    // A replication keyword without the switch is refused instead of being dropped, so a caller
    // cannot believe a channel is replicated when it is not. The table follows the signature, so
    // with both factor and placement given the message names replication_factor.
    for (const auto& k : replication_keywords) {
      if (k.given) {
        refuse(std::string("replication: ") + k.keyword +
               " specified without replication=True; set replication=True to opt the channel in, or remove the "
               "kwarg");
      }
    }
  } else {
    config.replication = replication_part(c);
  }
  return OpenRequest{std::move(*name), std::move(config)};
}

}  // namespace orv::py::redex
