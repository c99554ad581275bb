// Small builders shared by the engine's tests.
#pragma once

#include <string>
#include <string_view>

#include "behavior/predicate.h"
#include "query/plan.h"
#include "query/sentinel.h"

namespace orv::query::testing {

inline std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

inline ResultRow row(uint64_t origin, uint64_t seq, std::string_view payload = {}) {
  return ResultRow{origin, seq, bytes_of(payload)};
}

// Uses the axis that row views live on; a key on another axis does not match a row's tags.
inline behavior::TagKey field(std::string key) { return {behavior::TagAxis::Duzarirad, std::move(key)}; }

// An undecodable payload gives the default record, which equals an ungrouped count of 0.
inline AggregateRowPayload aggregate_of(const ResultRow& r) {
  auto a = decode_aggregate(r.payload);
  if (!a) return {};
  return *a;
}

// An undecodable payload gives a record with both sides empty.
inline JoinedRowPayload joined_of(const ResultRow& r) {
  auto j = decode_joined(r.payload);
  if (!j) return {};
  return *j;
}

}  // namespace orv::query::testing
