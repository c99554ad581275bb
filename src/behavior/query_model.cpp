/*
 * Turns JSON texts into the four query types and evaluates nothing. Each from_json goes through
 * read_query, which parses the text and calls the matching decode_json; CapacityQuery in turn
 * pulls in the decoders of TagMatcher and GroupBy for its parts. Tagged types look up their kind
 * in a name table and use the position as the enum value, then read the fields of that kind alone.
 * Faults are reported through the JSON node, so the decoders return nothing and simply stop or
 * leave defaults in place.
 */
#include "behavior/query_model.h"

#include "common/json_record.h"

namespace orv::behavior {

namespace {

using json::Presence;
using json::RecordReader;

// Wraps the enum so that an axis can be requested from a reader like any other field type; the
// overload below supplies the decoding. The callers unwrap value at once.
struct Axis {
  TagAxis value = TagAxis::Hardware;
};
void decode_json(const json::Node& n, Axis& out) {
  if (auto i = n.unit_variant(kTagAxisNames)) out.value = static_cast<TagAxis>(*i);
}

// The positions in these three tables are cast to the Kind enums of TagMatcher, GroupBy and
// Aggregation. A name added or moved here needs the same change in the enum, or texts would decode
// to the wrong kind.
constexpr std::string_view kMatcherKinds[] = {"exact", "prefix", "axis", "axis_key", "regex", "version_range"};
constexpr std::string_view kGroupKinds[] = {"class", "state", "region", "publisher", "tag_stem", "tag_value"};
constexpr std::string_view kAggregationKinds[] = {"count",           "distinct_publishers", "distinct_values",
                                                  "sum_numeric_tag", "min_numeric_tag",     "max_numeric_tag"};

}  // namespace

// Fills only the members that belong to the decoded kind; the others keep their defaults and carry
// no meaning, so readers of a TagMatcher have to look at kind first.
void decode_json(const json::Node& n, TagMatcher& out) {
  auto t = n.tagged("kind", "internally tagged enum TagMatcher", kMatcherKinds);
  if (!t) return;
  out.kind = static_cast<TagMatcher::Kind>(t->variant);
  switch (out.kind) {
    case TagMatcher::Kind::Exact: {
      RecordReader r(t->content, "struct variant TagMatcher::Exact", 1);
      out.value = r.required<std::string>("value");
      break;
    }
    case TagMatcher::Kind::Prefix: {
      RecordReader r(t->content, "struct variant TagMatcher::Prefix", 1);
      out.value = r.required<std::string>("value");
      break;
    }
    case TagMatcher::Kind::Axis: {
      RecordReader r(t->content, "struct variant TagMatcher::Axis", 1);
      out.axis = r.required<Axis>("axis").value;
      break;
    }
    case TagMatcher::Kind::AxisKey: {
      RecordReader r(t->content, "struct variant TagMatcher::AxisKey", 2);
      out.axis = r.required<Axis>("axis").value;
      out.key = r.required<std::string>("key");
      break;
    }
    case TagMatcher::Kind::Regex: {
      RecordReader r(t->content, "struct variant TagMatcher::Regex", 1);
      // Kept as plain text: the pattern isn't compiled here, so a malformed one doesn't fail at
      // this point.
      out.pattern = r.required<std::string>("pattern");
      break;
    }
    case TagMatcher::Kind::VersionRange: {
      RecordReader r(t->content, "struct variant TagMatcher::VersionRange", 3);
      // One string holds axis and key joined by a dot, unlike the AxisKey kind, which takes them
      // as two fields.
      out.axis_key = r.required<std::string>("axis_key");
      // Either bound may be missing, and an absent one stays an empty optional rather than an
      // empty string.
      out.min = r.optional<std::string>("min");
      out.max = r.optional<std::string>("max");
      break;
    }
  }
}

void decode_json(const json::Node& n, GroupBy& out) {
  auto t = n.tagged("kind", "internally tagged enum GroupBy", kGroupKinds);
  if (!t) return;
  out.kind = static_cast<GroupBy::Kind>(t->variant);
  switch (out.kind) {
    case GroupBy::Kind::TagStem: {
      RecordReader r(t->content, "struct variant GroupBy::TagStem", 1);
      out.prefix = r.required<std::string>("prefix");
      break;
    }
    case GroupBy::Kind::TagValue: {
      RecordReader r(t->content, "struct variant GroupBy::TagValue", 2);
      out.axis = r.required<Axis>("axis").value;
      out.key = r.required<std::string>("key");
      break;
    }
    // Class, State, Region and Publisher have no fields of their own, so the reader is built for
    // zero fields and nothing is taken from it.
    default: {
      RecordReader r(t->content, "unit variant GroupBy", 0);
      break;
    }
  }
}

void decode_json(const json::Node& n, Aggregation& out) {
  auto t = n.tagged("kind", "internally tagged enum Aggregation", kAggregationKinds);
  if (!t) return;
  out.kind = static_cast<Aggregation::Kind>(t->variant);
  switch (out.kind) {
    // The one aggregation that takes axis and key separately; the three numeric kinds below use
    // the joined axis_key.
    case Aggregation::Kind::DistinctValues: {
      RecordReader r(t->content, "struct variant Aggregation::DistinctValues", 2);
      out.axis = r.required<Axis>("axis").value;
      out.key = r.required<std::string>("key");
      break;
    }
    case Aggregation::Kind::SumNumericTag: {
      RecordReader r(t->content, "struct variant Aggregation::SumNumericTag", 1);
      out.axis_key = r.required<std::string>("axis_key");
      break;
    }
    case Aggregation::Kind::MinNumericTag: {
      RecordReader r(t->content, "struct variant Aggregation::MinNumericTag", 1);
      out.axis_key = r.required<std::string>("axis_key");
      break;
    }
    case Aggregation::Kind::MaxNumericTag: {
      RecordReader r(t->content, "struct variant Aggregation::MaxNumericTag", 1);
      out.axis_key = r.required<std::string>("axis_key");
      break;
    }
    // Count and DistinctPublishers, the two kinds without fields.
    default: {
      RecordReader r(t->content, "unit variant Aggregation", 0);
      break;
    }
  }
}

// Only group_by and limit must be present. The default of 0 in the struct doesn't make limit
// optional: a query for every row has to say 0 itself.
void decode_json(const json::Node& n, CapacityQuery& out) {
  RecordReader r(n, "struct CapacityQuery", 5);
  out.matcher = r.optional<TagMatcher>("matcher");
  out.group_by = r.required<GroupBy>("group_by");
  out.max_rtt_ms = r.optional<uint32_t>("max_rtt_ms");
  out.sum_axis_key = r.optional<std::string>("sum_axis_key");
  out.limit = r.required<json::Usize>("limit").value;
}

namespace {
// Every fault of a query text is reported with its line and column, also one
// inside the fields of a tagged record given as the whole text.
template <class T>
Result<T, json::Error> read_query(std::string_view text) {
  return json::read<T>(text, 128, json::TopLevelTagged::Positioned);
}
}  // namespace

// All four entry points share read_query, so depth limit and error positions are the same
// whichever type is asked for.
Result<TagMatcher, json::Error> TagMatcher::from_json(std::string_view text) { return read_query<TagMatcher>(text); }
Result<GroupBy, json::Error> GroupBy::from_json(std::string_view text) { return read_query<GroupBy>(text); }
Result<Aggregation, json::Error> Aggregation::from_json(std::string_view text) { return read_query<Aggregation>(text); }
Result<CapacityQuery, json::Error> CapacityQuery::from_json(std::string_view text) {
  return read_query<CapacityQuery>(text);
}

}  // namespace orv::behavior
