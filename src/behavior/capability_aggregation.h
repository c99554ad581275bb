// Two read-only views over the local capability fold: aggregation (entries
// selected by a matcher, split into buckets, one number per bucket) and
// capacity ranking (non-faulty entries counted per bucket by state, ranked
// by availability). Both compile their matcher before taking the fold's
// shared lock, walk the fold once under it, and sort after releasing it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "behavior/fold.h"
#include "behavior/query_model.h"
#include "behavior/semver.h"

namespace orv::behavior {

struct CompiledTagMatcher {
  enum class Kind : uint8_t { Exact, Prefix, Axis, AxisKey, VersionRange, Never };
  Kind kind = Kind::Never;
  std::string value;
  TagAxis axis = TagAxis::Hardware;
  std::string key;
  std::optional<SemVer> lower, upper;  // inclusive; absent: open

  // Whether some tag of the list satisfies it; an empty list never does.
  bool matches_any(std::span<const std::string> tags) const;
};

// A Regex matcher cannot be compiled: the message names the pattern and the
// usable kinds.
Result<CompiledTagMatcher, std::string> compile(const TagMatcher& matcher);

// The value of a namespaced key-value tag with this axis and key.
std::optional<std::string_view> tag_value_for_key(std::string_view tag, TagAxis axis, std::string_view key);

// The bucket labels of one entry (possibly none).
std::vector<std::string> group_bucket_label(const GroupBy& group_by, const CapabilityEntry& entry, uint64_t publisher);

struct AggregateBucket {
  std::string bucket;
  uint64_t value = 0;
  friend bool operator==(const AggregateBucket&, const AggregateBucket&) = default;
};

struct CapacityBucket {
  std::string bucket;
  uint64_t idle = 0, busy = 0, reserved = 0, available = 0;
  std::optional<uint64_t> summed_capacity;
  friend bool operator==(const CapacityBucket&, const CapacityBucket&) = default;
};

using RttLookup = std::unordered_map<uint64_t, uint32_t>;

// Rows in ascending byte order of the label. Counts and sums saturate.
Result<std::vector<AggregateBucket>, std::string> aggregate(const Fold& capability_fold,
                                                            const std::optional<TagMatcher>& matcher,
                                                            const GroupBy& group_by, const Aggregation& agg);

// Rows by availability, largest first, then label; at most query.limit rows
// when it is not 0.
Result<std::vector<CapacityBucket>, std::string> capacity_ranking(const Fold& capability_fold,
                                                                  const CapacityQuery& query, const RttLookup& rtt);

}  // namespace orv::behavior
