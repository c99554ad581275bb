/*
 * Selects capability entries by their tags, splits them into labelled buckets and reduces each
 * bucket to numbers. A matcher is first turned into its compiled form, which is then tested
 * against an entry's tag list; entries that pass are given zero or more bucket labels. Aggregation
 * and ranking share this path and differ in what they accumulate per label. Both collect into a
 * hash map during the fold walk and sort the rows built from it, so the output order does not
 * depend on hashing.
 */
#include "behavior/capability_aggregation.h"

#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include "behavior/decimal.h"
#include "common/hex.h"
#include "common/json_record.h"

namespace orv::behavior {

// Regex is the one kind that fails here. A malformed axis key is not an error: it compiles to
// Never, so the query succeeds and selects nothing.
Result<CompiledTagMatcher, std::string> compile(const TagMatcher& m) {
  using K = CompiledTagMatcher::Kind;
  CompiledTagMatcher c;
  switch (m.kind) {
    case TagMatcher::Kind::Exact:
      c.kind = K::Exact;
      c.value = m.value;
      break;
    case TagMatcher::Kind::Prefix:
      c.kind = K::Prefix;
      c.value = m.value;
      break;
    case TagMatcher::Kind::Axis:
      c.kind = K::Axis;
      c.axis = m.axis;
      break;
    case TagMatcher::Kind::AxisKey:
      c.kind = K::AxisKey;
      c.axis = m.axis;
      c.key = m.key;
      break;
    case TagMatcher::Kind::VersionRange: {
      auto split = parse_tag_axis(m.axis_key);
      if (!split) {
        c.kind = K::Never;
        break;
      }
      c.kind = K::VersionRange;
      c.axis = split->first;
      // The key is copied into an owned string, so the compiled matcher does not depend on m
      // staying alive.
      c.key = std::string(split->second);
      // A bound that does not parse as a version is left open instead of failing: min "2.0" with
      // max "3.0.0" accepts everything up to 3.0.0.
      if (m.min) c.lower = SemVer::parse(*m.min);
      if (m.max) c.upper = SemVer::parse(*m.max);
      break;
    }
    case TagMatcher::Kind::Regex: {
      std::string msg = "TagMatcher::Regex { pattern: ";
      json::append_debug_quoted(msg, m.pattern);
      msg += " } cannot be evaluated: regular-expression matching is not built into this library; use one of the "
             "supported matcher kinds (Exact / Prefix / Axis / AxisKey / VersionRange).";
      return fail(std::move(msg));
    }
  }
  return c;
}

// Plain namespaced tags without a value give nullopt, as do tags of another axis or key. The
// result is a view, so callers that keep it past the tag's lifetime must copy it.
std::optional<std::string_view> tag_value_for_key(std::string_view text, TagAxis axis, std::string_view key) {
  const TagParts t = read_tag(text);
  if (t.kind != Tag::Kind::KeyValue || t.axis != axis || t.first != key) return std::nullopt;
  return t.second;
}

// One satisfying tag is enough. An empty prefix therefore accepts each entry that has at least one
// tag and rejects untagged ones.
bool CompiledTagMatcher::matches_any(std::span<const std::string> tags) const {
  using K = Kind;
  for (const std::string& text : tags) {
    switch (kind) {
      case K::Exact:
        if (text == value) return true;
        break;
      case K::Prefix:
        if (text.starts_with(value)) return true;
        break;
      case K::Axis:
      case K::AxisKey: {
        // The value plays no part here: hardware.gpu and hardware.gpu=1 both satisfy the key gpu.
        const TagParts t = read_tag(text);
        if (t.is_namespaced_or_kv() && t.axis == axis && (kind == K::Axis || t.first == key)) return true;
        break;
      }
      case K::VersionRange: {
        auto v = tag_value_for_key(text, axis, key);
        // This break leaves the switch, not the loop, so a later tag can still match. The same
        // holds for a value that is not a version.
        if (!v) break;
        auto ver = SemVer::parse(*v);
        if (ver && (!lower || *lower <= *ver) && (!upper || *ver <= *upper)) return true;
        break;
      }
      case K::Never: return false;
    }
  }
  return false;
}

namespace {

std::string hex_label(uint64_t v) { return hex::id(v); }

void sort_unique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  // std::unique drops only adjacent duplicates, so the sort has to come first.
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Calls f(value) for every numeric value of the entry's tags under the key.
template <class F>
void for_each_number(const CapabilityEntry& e, TagAxis axis, std::string_view key, F&& f) {
  for (const std::string& t : e.tags) {
    auto v = tag_value_for_key(t, axis, key);
    if (!v) continue;
    // Values that are not an unsigned 64-bit decimal are skipped without an error: of +4, -1, 4.5
    // and 1e3 only +4 reaches f, as 4.
    if (auto n = parse_decimal(*v, UINT64_MAX)) f(*n);
  }
}

}  // namespace

// The tag-based groupings can yield no label, which leaves the entry out of the result, or
// several, which counts it once in each of those buckets. The other groupings yield exactly one.
std::vector<std::string> group_bucket_label(const GroupBy& g, const CapabilityEntry& e, uint64_t publisher) {
  std::vector<std::string> labels;
  switch (g.kind) {
    case GroupBy::Kind::Class: labels.push_back(hex_label(e.class_id)); break;
    // The state's numeric value is the index, so the name table must keep the order of the enum.
    case GroupBy::Kind::State: labels.emplace_back(kEntryStateNames[static_cast<uint8_t>(e.state)]); break;
    // A region that is set but empty keeps its own label "", apart from "(none)" for an unset one.
    case GroupBy::Kind::Region: labels.push_back(e.region.value_or("(none)")); break;
    case GroupBy::Kind::Publisher: labels.push_back(hex_label(publisher)); break;
    case GroupBy::Kind::TagStem:
      for (const std::string& t : e.tags) {
        // With prefix P, the tag P gives (present), while P.x, P.x.y and P.x=1 all give x. Px is
        // skipped because a dot must follow the prefix, and P.. because nothing is left after the
        // cut.
        if (t == g.prefix) {
          labels.emplace_back("(present)");
        } else if (t.size() > g.prefix.size() && t.starts_with(g.prefix) && t[g.prefix.size()] == '.') {
          std::string_view rest = std::string_view(t).substr(g.prefix.size() + 1);
          rest = rest.substr(0, rest.find_first_of(".:="));
          if (!rest.empty()) labels.emplace_back(rest);
        }
      }
      // Without this an entry tagged both P.x and P.x.y would be counted twice in bucket x.
      sort_unique(labels);
      break;
    case GroupBy::Kind::TagValue:
      for (const std::string& t : e.tags) {
        if (auto v = tag_value_for_key(t, g.axis, g.key)) labels.emplace_back(*v);
      }
      sort_unique(labels);
      break;
  }
  return labels;
}

// The only error comes from compiling the matcher, so an unsupported one is reported even when the
// fold is empty.
Result<std::vector<AggregateBucket>, std::string> aggregate(const Fold& fold, const std::optional<TagMatcher>& matcher,
                                                            const GroupBy& group_by, const Aggregation& agg) {
  std::optional<CompiledTagMatcher> compiled;
  if (matcher) {
    auto c = compile(*matcher);
    if (!c) return fail(std::move(c.error()));
    compiled = std::move(*c);
  }
  std::optional<std::pair<TagAxis, std::string_view>> numeric_key;
  const bool numeric = agg.kind == Aggregation::Kind::SumNumericTag || agg.kind == Aggregation::Kind::MinNumericTag ||
                       agg.kind == Aggregation::Kind::MaxNumericTag;
  // Holds a view into agg.axis_key, which outlives the walk. If the key does not parse this stays
  // empty: the buckets still appear, with value 0.
  if (numeric) numeric_key = parse_tag_axis(agg.axis_key);

  // Running totals of one bucket. The extremes are optional so that the first number seeds them;
  // starting min at 0 would pin it there.
  struct Acc {
    uint64_t count = 0;
    std::unordered_set<uint64_t> publishers;
    std::unordered_set<std::string> values;
    uint64_t sum = 0;
    std::optional<uint64_t> min, max;
  };
  std::unordered_map<std::string, Acc> buckets;
  fold.read([&](const FoldEntries& entries) {
    for (const auto& [key, fe] : entries) {
      // The fold must hold capability entries, since std::get throws on another payload type.
      const auto& e = std::get<CapabilityEntry>(fe.payload);
      if (compiled && !compiled->matches_any(e.tags)) continue;
      for (std::string& label : group_bucket_label(group_by, e, fe.publisher)) {
        Acc& a = buckets[std::move(label)];
        a.count = saturating_add(a.count, uint64_t{1});
        // Only what the aggregation reports is collected.
        if (agg.kind == Aggregation::Kind::DistinctPublishers) a.publishers.insert(fe.publisher);
        if (agg.kind == Aggregation::Kind::DistinctValues) {
          for (const std::string& t : e.tags) {
            if (auto v = tag_value_for_key(t, agg.axis, agg.key)) a.values.emplace(*v);
          }
        }
        if (numeric_key) {
          // The numbers belong to the entry, not the label, so an entry in two buckets adds its
          // full amount to both.
          for_each_number(e, numeric_key->first, numeric_key->second, [&](uint64_t n) {
            a.sum = saturating_add(a.sum, n);
            a.min = a.min ? std::min(*a.min, n) : n;
            a.max = a.max ? std::max(*a.max, n) : n;
          });
        }
      }
    }
  });
  std::vector<AggregateBucket> rows;
  rows.reserve(buckets.size());
  for (auto& [label, a] : buckets) {
    uint64_t v = 0;
    switch (agg.kind) {
      case Aggregation::Kind::Count: v = a.count; break;
      case Aggregation::Kind::DistinctPublishers: v = a.publishers.size(); break;
      case Aggregation::Kind::DistinctValues: v = a.values.size(); break;
      case Aggregation::Kind::SumNumericTag: v = a.sum; break;
      // A bucket without a number reports 0, the same as one whose minimum really is 0.
      case Aggregation::Kind::MinNumericTag: v = a.min.value_or(0); break;
      case Aggregation::Kind::MaxNumericTag: v = a.max.value_or(0); break;
    }
    rows.push_back({label, v});
  }
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.bucket < b.bucket; });
  return rows;
}

Result<std::vector<CapacityBucket>, std::string> capacity_ranking(const Fold& fold, const CapacityQuery& q,
                                                                  const RttLookup& rtt) {
  std::optional<CompiledTagMatcher> compiled;
  if (q.matcher) {
    auto c = compile(*q.matcher);
    if (!c) return fail(std::move(c.error()));
    compiled = std::move(*c);
  }
  std::optional<std::pair<TagAxis, std::string_view>> sum_key;
  // Stays empty when no key is given or it does not parse, and then summed_capacity is absent from
  // the rows.
  if (q.sum_axis_key) sum_key = parse_tag_axis(*q.sum_axis_key);

  std::unordered_map<std::string, CapacityBucket> buckets;
  fold.read([&](const FoldEntries& entries) {
    for (const auto& [key, fe] : entries) {
      const auto& e = std::get<CapabilityEntry>(fe.payload);
      // Skipped before labelling, so a bucket holding only faulty entries does not appear at all.
      if (e.state == EntryState::Faulty) continue;
      if (compiled && !compiled->matches_any(e.tags)) continue;
      if (q.max_rtt_ms) {
        auto it = rtt.find(fe.publisher);
        // With a ceiling set, a publisher of unknown RTT is left out, while one exactly at the
        // ceiling stays.
        if (it == rtt.end() || it->second > *q.max_rtt_ms) continue;
      }
      std::vector<std::string> labels = group_bucket_label(q.group_by, e, fe.publisher);
      if (labels.empty()) continue;
      // Summed once per entry, then added to each of its labels.
      uint64_t capacity = 0;
      if (sum_key) {
        for_each_number(e, sum_key->first, sum_key->second, [&](uint64_t n) { capacity = saturating_add(capacity, n); });
      }
      for (std::string& label : labels) {
        CapacityBucket& b = buckets[label];
        switch (e.state) {
          case EntryState::Idle: b.idle = saturating_add(b.idle, uint64_t{1}); break;
          case EntryState::Busy: b.busy = saturating_add(b.busy, uint64_t{1}); break;
          case EntryState::Reserved: b.reserved = saturating_add(b.reserved, uint64_t{1}); break;
          case EntryState::Faulty: break;
        }
        // Turns an absent sum into a number even when the entry adds 0, so with a valid key each
        // row carries a sum.
        if (sum_key) b.summed_capacity = saturating_add(b.summed_capacity.value_or(0), capacity);
      }
    }
  });
  std::vector<CapacityBucket> rows;
  rows.reserve(buckets.size());
  for (auto& [label, b] : buckets) {
    b.bucket = label;
    // Busy and reserved entries count as available too: 1 idle and 1 busy give 2.
    b.available = saturating_add(saturating_add(b.idle, b.busy), b.reserved);
    rows.push_back(std::move(b));
  }
  // Labels are unique map keys, so the tie-break gives a total order and the cut below keeps the
  // same rows on each run.
  std::sort(rows.begin(), rows.end(), [](const CapacityBucket& a, const CapacityBucket& b) {
    return a.available != b.available ? a.available > b.available : a.bucket < b.bucket;
  });
  if (q.limit > 0 && rows.size() > q.limit) rows.resize(q.limit);
  return rows;
}

}  // namespace orv::behavior
