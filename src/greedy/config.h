// The greedy cache's configuration: caps, the I/O budget, the admission
// modes and their checks; the fixed table of workload intents; the scope
// keywords and the tags by which a node describes its own greedy role.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "behavior/capability_set.h"
#include "behavior/predicate.h"
#include "common/error.h"

namespace orv::greedy {

using Nanos = std::chrono::nanoseconds;

enum class IntentMatch : uint8_t { Disabled = 0, AnyOfLocalCapabilities = 1, Strict = 2 };
enum class ColocationPolicy : uint8_t { Ignore = 0, SoftPreference = 1, StrictRequired = 2 };

// Exact, case-sensitive names: "disabled", "any_of_local_capabilities",
// "strict"; "ignore", "soft_preference", "strict_required".
std::optional<IntentMatch> parse_intent_match(std::string_view text);
std::optional<ColocationPolicy> parse_colocation_policy(std::string_view text);
// The refusals of a name outside those lists, the name quoted.
std::string unknown_intent_match_text(std::string_view given);
std::string unknown_colocation_policy_text(std::string_view given);

// A text between double quotes with `"`, `\` escaped and bytes below 0x20
// and 0x7F written as \xNN.
std::string quoted(std::string_view text);

// Workload class -> requirements that must all hold on a tag list; ordered
// by class name.
using IntentTable = std::map<std::string, std::vector<behavior::PlannedPredicate>>;

// The semaphore of admission tasks cannot count this many permits.
inline constexpr uint64_t kMaxObserverInflightCap = (uint64_t{1} << 61) - 1;
inline constexpr uint64_t kMinPerChannelCapBytes = 1048576;
inline constexpr uint64_t kDefaultNicPeakBytesPerS = 125000000;

struct GreedyConfigError {
  std::string message;
};

struct GreedyConfig {
  uint64_t total_cap_bytes = 10737418240ULL;
  uint64_t per_channel_cap_bytes = 104857600ULL;
  float bandwidth_budget_fraction = 0.25f;
  std::optional<uint64_t> nic_peak_bytes_per_s;
  uint64_t observer_inflight_cap = 1024;
  Nanos proximity_max_rtt = std::chrono::milliseconds(200);
  std::vector<std::string> scopes;
  IntentMatch intent_match = IntentMatch::AnyOfLocalCapabilities;
  ColocationPolicy colocation_policy = ColocationPolicy::SoftPreference;

  // "ml-training", "inference", "cpu-bound", "sensor-telemetry".
  static IntentTable default_intent_table();
  // The checks of enable, in the order their errors are reported.
  Result<void, GreedyConfigError> validate() const;
  // Bytes per second the cache may spend: the NIC peak (125000000 when
  // absent or 0) times the fraction.
  double io_budget() const;
};

enum class GreedyScope : uint8_t { Node = 0, Zone = 1, Region = 2, Mesh = 3 };
// ASCII case is ignored; anything else (the empty text too) is no scope.
std::optional<GreedyScope> parse_greedy_scope(std::string_view text);

struct GreedyLocalTags {
  bool enabled = false;
  GreedyScope scope = GreedyScope::Mesh;
  uint8_t proximity = 0;
};
// From the namespaced duzarirad tags duzarirad.greedy.enabled,
// duzarirad.greedy.scope=<scope> and duzarirad.greedy.proximity=<0..255>.
GreedyLocalTags greedy_local_tags(const behavior::CapabilitySet::TagSet& tags);

}  // namespace orv::greedy
