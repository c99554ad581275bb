/*
 * Folds query rows into summary rows: count, sum or average, min, max or percentile, and distinct
 * count. Each operator fills a GroupTable, using group_of to find the accumulator for a row, then
 * passes the table to emit with a callback that turns an accumulator into an AggregateValue. With
 * no group_by, a single entry under the empty key takes everything. A Field group-by comes back
 * from group_of as an error and ends the operator without partial output.
 */
#include "query/aggregate.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <unordered_set>

#include "query/key_hash.h"
#include "query/row_fields.h"

namespace orv::query {

namespace {

// Serves both sum and average; the division waits until emit, so rows can be folded in one at a
// time.
struct NumericAcc {
  double sum = 0;
  uint64_t count = 0;
};

template <class Acc>
struct Group {
  // Stays unset for the ungrouped entry and is otherwise set once, when group_of creates the
  // group. It holds the typed key for the output row, while the map key holds only bytes.
  std::optional<GroupKey> key;
  Acc acc{};
};

// Key bytes order the groups; std::string compares as unsigned bytes with a
// prefix first.
template <class Acc>
using GroupTable = std::map<std::string, Group<Acc>>;

// Finds or creates the row's group; an error for a Field group-by.
template <class Acc>
QueryResult<Acc*> group_of(GroupTable<Acc>& table, const ResultRow& row, const std::optional<JoinKeyMode>& group_by) {
  // operator[] creates the entry on the first row and returns the same one afterwards. The pointer
  // stays good as the table grows, because std::map does not move its nodes.
  if (!group_by) return &table[std::string()].acc;
  // Runs before the key bytes are built, so a Field mode leaves here with an error and adds
  // nothing to the table.
  auto gk = group_key_for(row, *group_by);
  if (!gk) return fail(std::move(gk.error()));
  auto key = join_key_bytes(row, *group_by);
  auto [it, fresh] = table.try_emplace(std::move(*key));
  if (fresh) it->second.key = *gk;
  return &it->second.acc;
}

// One summary row per group, or one ungrouped row even for no input.
template <class Acc, class F>
QueryResult<Rows> emit(GroupTable<Acc>& table, const std::optional<JoinKeyMode>& group_by, F&& value_of) {
  Rows out;
  if (!group_by) {
    auto it = table.find(std::string());
    // A named object, not a temporary, because the reduction callback takes its accumulator by
    // non-const reference.
    Acc empty{};
    const AggregateValue v = value_of(it == table.end() ? empty : it->second.acc);
    out.push_back(ResultRow{0, 0, encode(AggregateRowPayload{std::nullopt, v})});
    return out;
  }
  for (auto& [key, g] : table) {
    out.push_back(ResultRow{0, 0, encode(AggregateRowPayload{g.key, value_of(g.acc)})});
  }
  return out;
}

uint64_t total_order_key(double d) {
  const auto bits = std::bit_cast<uint64_t>(d);
  return (bits >> 63) ? ~bits : bits | (uint64_t{1} << 63);
}

}  // namespace

QueryResult<GroupKey> group_key_for(const ResultRow& row, const JoinKeyMode& mode) {
  switch (mode.kind) {
    case JoinKeyMode::Kind::Origin: return GroupKey{GroupKey::Kind::Origin, row.origin, 0};
    case JoinKeyMode::Kind::Seq: return GroupKey{GroupKey::Kind::Seq, 0, row.seq};
    case JoinKeyMode::Kind::OriginSeq: return GroupKey{GroupKey::Kind::OriginSeq, row.origin, row.seq};
    case JoinKeyMode::Kind::Field: break;
  }
  return fail(MeshError::planner("JoinKeyMode::Field(" + mode.path +
                                 ") reached group_key_for; payload-keyed group_by is not supported"));
}

QueryResult<Rows> aggregate_count(Rows rows, const std::optional<JoinKeyMode>& group_by) {
  GroupTable<uint64_t> table;
  if (!group_by) {
    // The row count is already known, so no scan is needed; empty input stores 0.
    table[std::string()].acc = rows.size();
  } else {
    for (const auto& row : rows) {
      auto acc = group_of(table, row, group_by);
      if (!acc) return fail(std::move(acc.error()));
      // The count sticks at the maximum instead of wrapping to 0.
      if (**acc != UINT64_MAX) ++**acc;
    }
  }
  return emit(table, group_by, [](uint64_t n) { return AggregateValue{AggregateValue::Kind::Count, n, std::nullopt}; });
}

QueryResult<Rows> aggregate_numeric(Rows rows, std::string_view field, NumericKind op,
                                    const std::optional<JoinKeyMode>& group_by) {
  GroupTable<NumericAcc> table;
  for (const auto& row : rows) {
    auto v = extract_numeric(row, field);
    // Skipping before group_of means a group whose rows all lack a numeric value never appears in
    // the output.
    if (!v) continue;
    auto acc = group_of(table, row, group_by);
    if (!acc) return fail(std::move(acc.error()));
    (*acc)->sum += *v;
    if ((*acc)->count != UINT64_MAX) ++(*acc)->count;
  }
  return emit(table, group_by, [op](const NumericAcc& a) {
    if (op == NumericKind::Sum) return AggregateValue{AggregateValue::Kind::Sum, 0, a.sum};
    // With no values the average stays empty, which avoids 0/0, whereas a sum over nothing is 0.
    std::optional<double> avg;
    if (a.count) avg = a.sum / static_cast<double>(a.count);
    return AggregateValue{AggregateValue::Kind::Avg, 0, avg};
  });
}

std::optional<double> percentile_of(std::vector<double>& values, double p) {
  if (values.empty()) return std::nullopt;
  // std::clamp passes NaN through, and converting a NaN position to size_t would be undefined, so
  // NaN is treated as 0.
  if (std::isnan(p)) p = 0;
  p = std::clamp(p, 0.0, 1.0);
  std::stable_sort(values.begin(), values.end(),
                   [](double a, double b) { return total_order_key(a) < total_order_key(b); });
  // Takes an existing element and never interpolates: with four values and p = 0.5 the position is
  // 3 * 0.5 = 1.5, floored to index 1, the second smallest.
  const double pos = std::floor(static_cast<double>(values.size() - 1) * p);
  const size_t idx = std::min(values.size() - 1, static_cast<size_t>(pos));
  return values[idx];
}

QueryResult<Rows> aggregate_reduction(Rows rows, std::string_view field, ReductionKind reduction,
                                      const std::optional<JoinKeyMode>& group_by) {
  // Keeps every value of a group, since a percentile needs the whole set; min and max use the same
  // table.
  GroupTable<std::vector<double>> table;
  for (const auto& row : rows) {
    auto v = extract_numeric(row, field);
    if (!v) continue;
    auto acc = group_of(table, row, group_by);
    if (!acc) return fail(std::move(acc.error()));
    (*acc)->push_back(*v);
  }
  return emit(table, group_by, [&reduction](std::vector<double>& values) {
    AggregateValue out;
    switch (reduction.kind) {
      case ReductionKind::Kind::Min:
        out.kind = AggregateValue::Kind::Min;
        if (!values.empty()) out.value = *std::min_element(values.begin(), values.end());
        break;
      case ReductionKind::Kind::Max:
        out.kind = AggregateValue::Kind::Max;
        if (!values.empty()) out.value = *std::max_element(values.begin(), values.end());
        break;
      case ReductionKind::Kind::Percentile:
        out.kind = AggregateValue::Kind::Percentile;
        out.value = percentile_of(values, reduction.p);
        break;
    }
    return out;
  });
}

QueryResult<Rows> aggregate_distinct(Rows rows, std::string_view field, const std::optional<JoinKeyMode>& group_by) {
  // The set drops duplicates by their projected text, so memory grows with the number of distinct
  // texts and not with the number of rows.
  GroupTable<std::unordered_set<std::string, KeyHash>> table;
  for (const auto& row : rows) {
    auto v = project_field_string(row, field);
    if (!v) continue;
    auto acc = group_of(table, row, group_by);
    if (!acc) return fail(std::move(acc.error()));
    (*acc)->insert(std::move(*v));
  }
  return emit(table, group_by, [](const auto& set) {
    return AggregateValue{AggregateValue::Kind::DistinctCount, set.size(), std::nullopt};
  });
}

}  // namespace orv::query
