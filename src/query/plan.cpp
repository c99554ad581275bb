#include "query/plan.h"

#include <cstdio>

#include "common/hex.h"

namespace orv::query {

namespace {

constexpr std::string_view kKindCodes[] = {
    "historical_range_unavailable", "lineage_max_depth_exceeded", "lineage_cycle_detected", "join_memory_exceeded",
    "query_budget_exceeded",        "partial_result",             "planner_error",          "executor_error",
    "no_capable_holder",            "ambiguous_discovery",        "query_cancelled",        "unknown",
};

constexpr std::string_view kBudgetNames[] = {"MaxRows", "MaxDuration", "MaxBytesScanned"};

std::string range_text(SeqRange r) {
  return "SeqNum(" + std::to_string(r.start) + ")..SeqNum(" + std::to_string(r.end) + ")";
}

MeshError make(MeshErrorKind kind, std::string message) { return MeshError{kind, std::move(message)}; }

}  // namespace

std::string hex_id(uint64_t v) { return hex::id(v); }

std::string hex16(uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, v >>= 4) out[i] = kDigits[v & 0xF];
  return out;
}

std::string_view MeshError::kind_code() const noexcept { return kKindCodes[static_cast<uint8_t>(kind)]; }

MeshError MeshError::historical_range_unavailable(uint64_t origin, SeqRange requested,
                                                  const std::vector<SeqRange>& available) {
  std::string list = "[";
  for (size_t i = 0; i < available.size(); ++i) {
    if (i) list += ", ";
    list += range_text(available[i]);
  }
  list += "]";
  return make(MeshErrorKind::HistoricalRangeUnavailable,
              "no holder for chain " + hex_id(origin) + " seq range " + range_text(requested) + " (available: " +
                  list + ")");
}

MeshError MeshError::lineage_max_depth_exceeded(uint64_t origin, uint32_t max_depth) {
  return make(MeshErrorKind::LineageMaxDepthExceeded,
              "lineage walk for " + hex_id(origin) + " exceeded max_depth=" + std::to_string(max_depth));
}

MeshError MeshError::lineage_cycle_detected(uint64_t origin, uint64_t cycle_len) {
  return make(MeshErrorKind::LineageCycleDetected, "lineage cycle detected starting at " + hex_id(origin) +
                                                       "; cycle length=" + std::to_string(cycle_len));
}

MeshError MeshError::join_memory_exceeded(uint64_t threshold, std::string_view what) {
  return make(MeshErrorKind::JoinMemoryExceeded,
              "join memory exceeded threshold=" + std::to_string(threshold) + " bytes for " + std::string(what));
}

MeshError MeshError::query_budget_exceeded(BudgetKind kind, uint64_t used, uint64_t limit) {
  return make(MeshErrorKind::QueryBudgetExceeded, "query budget exceeded (" +
                                                      std::string(kBudgetNames[static_cast<uint8_t>(kind)]) +
                                                      "): used=" + std::to_string(used) +
                                                      " limit=" + std::to_string(limit));
}

MeshError MeshError::partial_result(std::string_view reason, uint64_t rows) {
  return make(MeshErrorKind::PartialResult,
              "partial result: " + std::string(reason) + " (" + std::to_string(rows) + " rows)");
}

MeshError MeshError::planner(std::string_view message) {
  return make(MeshErrorKind::PlannerError, "planner error: " + std::string(message));
}

MeshError MeshError::executor(uint64_t node, std::string_view message) {
  return make(MeshErrorKind::ExecutorError, "executor error on node " + hex_id(node) + ": " + std::string(message));
}

MeshError MeshError::no_capable_holder(uint64_t origin, std::string_view requirement) {
  return make(MeshErrorKind::NoCapableHolder,
              "no node holds chain " + hex_id(origin) + " matching the requirement: " + std::string(requirement));
}

MeshError MeshError::ambiguous_discovery(uint64_t matches, std::string_view predicate) {
  return make(MeshErrorKind::AmbiguousDiscovery, "discovered predicate is ambiguous (" + std::to_string(matches) +
                                                     " origins match): " + std::string(predicate));
}

MeshError MeshError::cancelled() { return make(MeshErrorKind::QueryCancelled, "query cancelled"); }

MeshError MeshError::unauthorized() {
  return make(MeshErrorKind::Unauthorized, "caller is not authorized to read one of the chains in this query");
}

}  // namespace orv::query
