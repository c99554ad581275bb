// The small JSON vocabulary in which applications question the local
// capability fold: which entries (TagMatcher), how to bucket them (GroupBy),
// what to report per bucket (Aggregation), and the capacity view's bundled
// query (CapacityQuery). Read only; their evaluation is in
// capability_aggregation.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "behavior/tag.h"
#include "common/json.h"

namespace orv::json {
class Node;
}

namespace orv::behavior {

struct TagMatcher {
  enum class Kind : uint8_t { Exact, Prefix, Axis, AxisKey, Regex, VersionRange };
  Kind kind = Kind::Exact;
  std::string value;     // Exact, Prefix
  TagAxis axis = TagAxis::Hardware;  // Axis, AxisKey
  std::string key;       // AxisKey
  std::string pattern;   // Regex
  std::string axis_key;  // VersionRange: "axis.key"
  std::optional<std::string> min, max;  // VersionRange

  static Result<TagMatcher, json::Error> from_json(std::string_view text);
};

struct GroupBy {
  enum class Kind : uint8_t { Class, State, Region, Publisher, TagStem, TagValue };
  Kind kind = Kind::Class;
  std::string prefix;  // TagStem
  TagAxis axis = TagAxis::Hardware;  // TagValue
  std::string key;                   // TagValue

  static Result<GroupBy, json::Error> from_json(std::string_view text);
};

struct Aggregation {
  enum class Kind : uint8_t { Count, DistinctPublishers, DistinctValues, SumNumericTag, MinNumericTag, MaxNumericTag };
  Kind kind = Kind::Count;
  TagAxis axis = TagAxis::Hardware;  // DistinctValues
  std::string key;                   // DistinctValues
  std::string axis_key;              // the numeric kinds: "axis.key"

  static Result<Aggregation, json::Error> from_json(std::string_view text);
};

struct CapacityQuery {
  std::optional<TagMatcher> matcher;
  GroupBy group_by;
  std::optional<uint32_t> max_rtt_ms;
  std::optional<std::string> sum_axis_key;
  uint64_t limit = 0;  // 0: every row

  static Result<CapacityQuery, json::Error> from_json(std::string_view text);
};

void decode_json(const json::Node& n, TagMatcher& out);
void decode_json(const json::Node& n, GroupBy& out);
void decode_json(const json::Node& n, Aggregation& out);
void decode_json(const json::Node& n, CapacityQuery& out);

}  // namespace orv::behavior
