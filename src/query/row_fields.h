// What operators see inside a row: the synthetic tag view a filter's
// predicate is evaluated against, the string projection and numeric value of
// a field ("origin", "seq", or a dotted JSON path into the payload), and the
// key bytes of a join or group-by key. None of them fails: a payload that is
// not JSON or a path that does not resolve is simply absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "behavior/predicate.h"
#include "query/plan.h"

namespace orv::query {

// The view of one row: tags in order, all on the duzarirad axis. Keys may
// hold any text (a JSON member name may contain '=' or ':'), so the view
// keeps plain (key, value) pairs instead of parsed capability tags.
struct RowView {
  std::vector<std::pair<std::string, std::string>> tags;
  // The metadata index: the last tag of that key.
  const std::string* metadata(std::string_view key) const;
};

RowView synthetic_row_view(const ResultRow& row);
std::optional<std::string> project_field_string(const ResultRow& row, std::string_view path);
std::optional<double> extract_numeric(const ResultRow& row, std::string_view path);
std::optional<std::string> join_key_bytes(const ResultRow& row, const JoinKeyMode& mode);

// Evaluates a rebuilt predicate against a row view with the capability
// layer's leaf rules.
bool evaluate_on_view(const behavior::Predicate& p, const RowView& view);

// Keeps the rows whose view satisfies the predicate, in input order.
QueryResult<Rows> rebuild_filter(Rows rows, const behavior::PredicateWire& wire);

}  // namespace orv::query
