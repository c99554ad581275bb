// A channel's open configuration: storage, flushing, retention, replication
// and sizing, with the defaults every caller starts from and the validation
// of the replication part.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/error.h"

namespace orv::redex {

using Duration = std::chrono::nanoseconds;

// When appends to a persistent channel are flushed to stable storage.
struct FsyncNever {
  bool operator==(const FsyncNever&) const = default;
};
struct FsyncEveryN {
  uint64_t n = 1;  // 0 acts as 1
  bool operator==(const FsyncEveryN&) const = default;
};
struct FsyncInterval {
  Duration interval{0};  // zero: no background flush at all
  bool operator==(const FsyncInterval&) const = default;
};
struct FsyncIntervalOrBytes {
  uint64_t max_bytes = 0;
  Duration interval{0};
  bool operator==(const FsyncIntervalOrBytes&) const = default;
};
using FsyncPolicy = std::variant<FsyncNever, FsyncEveryN, FsyncInterval, FsyncIntervalOrBytes>;

// "Never", "EveryN(5)", "Interval(250ms)", "IntervalOrBytes(4096, 1s)".
std::string describe(const FsyncPolicy& policy);

using NodeId = uint64_t;
// A node id as messages print it: 0x and lower-case digits, no leading
// zeros (0x0 for node 0).
std::string node_id_hex(NodeId id);

struct PlacementStandard {
  bool operator==(const PlacementStandard&) const = default;
};
struct PlacementPinned {
  std::vector<NodeId> nodes;
  bool operator==(const PlacementPinned&) const = default;
};
struct PlacementColocationStrict {
  bool operator==(const PlacementColocationStrict&) const = default;
};
using PlacementStrategy = std::variant<PlacementStandard, PlacementPinned, PlacementColocationStrict>;

enum class OnUnderCapacity : uint8_t { Withdraw, EvictOldest };
enum class BudgetClass : uint8_t { Normal = 0, Background = 1, Bypass = 2 };

struct RedexReplicationConfig {
  uint8_t factor = 3;
  uint64_t heartbeat_ms = 500;
  float replication_budget_fraction = 0.5f;
  float background_fraction = 0.3f;
  PlacementStrategy placement = PlacementStandard{};
  std::optional<NodeId> leader_pinned;
  OnUnderCapacity on_under_capacity = OnUnderCapacity::Withdraw;
  BudgetClass sync_class = BudgetClass::Normal;

  // Every field, the fractions with exact float equality (so NaN never equals).
  bool operator==(const RedexReplicationConfig&) const = default;

  // The first rule broken, as its message ("replication factor 0 below
  // minimum 1", ...), or nothing.
  Result<void, std::string> validate() const;
};

inline constexpr uint64_t kDefaultHeapCapacity = 64ull << 20;
inline constexpr uint64_t kDefaultTailCapacity = 1024;

struct RedexFileConfig {
  bool persistent = false;
  FsyncPolicy fsync_policy = FsyncNever{};
  std::optional<uint64_t> retention_max_events;
  std::optional<uint64_t> retention_max_bytes;
  std::optional<uint64_t> retention_max_age_ns;
  std::optional<RedexReplicationConfig> replication;
  // Reserved for the blob adapters; kept but not acted on by the log itself.
  std::optional<std::string> blob_adapter_id;
  uint64_t heap_capacity = kDefaultHeapCapacity;
  uint64_t tail_capacity = kDefaultTailCapacity;
  // The retention limits act only when a replica evicts its oldest events
  // to catch up, unless this is set: then a background pass drops the
  // oldest events once appends cross a limit. Only the greedy cache sets it
  // (its in-memory channels would otherwise grow with every event it
  // observes); no face does.
  bool trim_on_append = false;

  bool has_retention() const {
    return retention_max_events || retention_max_bytes || retention_max_age_ns;
  }
};

// Milliseconds as nanoseconds, saturating at the largest 64-bit value.
uint64_t ms_to_ns_saturating(uint64_t ms);
// An interval of `ms` milliseconds for a timer, capped at 100 years so that
// deadlines computed from it cannot overflow.
Duration interval_from_ms(uint64_t ms);

// A count of whole seconds or milliseconds as a duration, held at the
// longest one a duration can hold: multiplying out would wrap a large
// count into a short, zero or negative one.
Duration saturating_seconds(uint64_t s);
Duration saturating_millis(uint64_t ms);

// The shortest decimal text that reads back as the same 32-bit float,
// without exponent and without a fraction when integral: 0.5, 2, -0.25,
// NaN, inf, -inf.
std::string float_text(float v);

}  // namespace orv::redex
