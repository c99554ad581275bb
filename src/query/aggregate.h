// Group-by and the aggregate operators. Every output row has origin 0, seq 0
// and an AggregateRowPayload. Groups come out in key-byte order (origin 256
// before origin 1), not numeric order.
#pragma once

#include <optional>
#include <string_view>

#include "query/plan.h"
#include "query/sentinel.h"

namespace orv::query {

// The group a row falls in; a Field mode is refused (payload-keyed grouping
// is not supported) rather than trusted.
QueryResult<GroupKey> group_key_for(const ResultRow& row, const JoinKeyMode& mode);

QueryResult<Rows> aggregate_count(Rows rows, const std::optional<JoinKeyMode>& group_by);
QueryResult<Rows> aggregate_numeric(Rows rows, std::string_view field, NumericKind op,
                                    const std::optional<JoinKeyMode>& group_by);
QueryResult<Rows> aggregate_reduction(Rows rows, std::string_view field, ReductionKind reduction,
                                      const std::optional<JoinKeyMode>& group_by);
QueryResult<Rows> aggregate_distinct(Rows rows, std::string_view field, const std::optional<JoinKeyMode>& group_by);

// The percentile of `values` at p (clamped to [0, 1]): the value at index
// floor((n - 1) * p) in IEEE total order. Reorders `values`.
std::optional<double> percentile_of(std::vector<double>& values, double p);

}  // namespace orv::query
