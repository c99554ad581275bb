// The vocabulary of the ZazuVU query engine: the result row, the operator
// tree a planned query arrives as, the per-execution options and the one
// error type with its stable kind codes.
//
// A plan is a tree: every child node is owned by its parent (Box deep-copies
// it), never shared, so a query can be copied and executed on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "behavior/predicate.h"
#include "common/codec.h"

namespace orv::query {

struct ResultRow {
  uint64_t origin = 0;
  uint64_t seq = 0;
  std::vector<uint8_t> payload;
  friend bool operator==(const ResultRow&, const ResultRow&) = default;
};

// An owned child node that copies deeply.
template <class T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  Box(T v) : p_(std::make_unique<T>(std::move(v))) {}  // NOLINT: implicit on purpose
  Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

 private:
  std::unique_ptr<T> p_;
};

// The key of a join or a group-by.
struct JoinKeyMode {
  enum class Kind : uint8_t { Origin, Seq, OriginSeq, Field };
  Kind kind = Kind::Origin;
  std::string path;  // Field only
  static JoinKeyMode origin() { return {Kind::Origin, {}}; }
  static JoinKeyMode seq() { return {Kind::Seq, {}}; }
  static JoinKeyMode origin_seq() { return {Kind::OriginSeq, {}}; }
  static JoinKeyMode field(std::string p) { return {Kind::Field, std::move(p)}; }
  friend bool operator==(const JoinKeyMode&, const JoinKeyMode&) = default;
};

enum class JoinKind : uint8_t { Inner = 0, LeftOuter = 1, RightOuter = 2, FullOuter = 3 };
enum class JoinStrategy : uint8_t { HashBroadcast = 0, SortMerge = 1 };
enum class LineageDirection : uint8_t { Back = 0, Forward = 1 };
enum class NumericKind : uint8_t { Sum = 0, Avg = 1 };

struct ReductionKind {
  enum class Kind : uint8_t { Min, Max, Percentile };
  Kind kind = Kind::Min;
  double p = 0;  // Percentile only
};

struct LineageEntry {
  uint64_t origin = 0;
  uint32_t depth = 0;
  std::optional<uint64_t> tip_seq;
};

struct CostEstimate {
  uint64_t bandwidth_bytes = 0;
  uint64_t latency_ms = 0;
};

struct OperatorNode;

struct AtRead {
  uint64_t origin = 0, seq = 0;
};
struct BetweenRead {
  uint64_t origin = 0, start = 0, end = 0;
};
struct LatestRead {
  uint64_t origin = 0;
};
struct Filter {
  Box<OperatorNode> input;
  behavior::PredicateWire predicate;
};
struct LineageEmit {
  uint64_t origin = 0;
  std::vector<LineageEntry> entries;
  LineageDirection direction = LineageDirection::Back;
};
struct AggregateCount {
  Box<OperatorNode> input;
  std::optional<JoinKeyMode> group_by;
};
struct AggregateNumeric {
  Box<OperatorNode> input;
  std::optional<JoinKeyMode> group_by;
  std::string field_path;
  NumericKind kind = NumericKind::Sum;
};
struct AggregateReduction {
  Box<OperatorNode> input;
  std::optional<JoinKeyMode> group_by;
  std::string field_path;
  ReductionKind kind;
};
struct AggregateDistinct {
  Box<OperatorNode> input;
  std::optional<JoinKeyMode> group_by;
  std::string field_path;
};
// Tumbling buckets of `size` consecutive seqs: bucket i is [i*size, (i+1)*size).
struct WindowSpec {
  uint64_t size = 1;
};
struct Window {
  Box<OperatorNode> input;
  WindowSpec window;
};
struct HashJoin {
  Box<OperatorNode> left;
  Box<OperatorNode> right;
  JoinKeyMode key_mode;
  JoinKind kind = JoinKind::Inner;
  JoinStrategy strategy = JoinStrategy::HashBroadcast;
  codec::TimeSpan watermark{5, 0};
};
struct NotYetImplemented {
  std::string detail;
  std::optional<Box<OperatorNode>> input;
};

// The variant order is the order of the cache key's variant index.
using OperatorPlan = std::variant<AtRead, BetweenRead, LatestRead, Filter, LineageEmit, AggregateCount,
                                  AggregateNumeric, AggregateReduction, AggregateDistinct, Window, HashJoin,
                                  NotYetImplemented>;

struct OperatorNode {
  OperatorPlan op;
  std::vector<uint64_t> target_nodes;
  CostEstimate cost;
};

inline OperatorNode node(OperatorPlan op) { return OperatorNode{std::move(op), {}, {}}; }

struct MeshQuery {
  OperatorNode root;
  uint64_t word1 = 0;  // read only into the cache key
  uint64_t word2 = 0;
};

struct CachePolicy {
  bool permanent = false;
  // TimeBound only: whole seconds and the nanoseconds past them, so any
  // span a caller can name in seconds is kept, however long.
  uint64_t ttl_secs = 5;
  uint32_t ttl_nanos = 0;
  static CachePolicy time_bound(uint64_t secs, uint32_t nanos) { return {false, secs, nanos}; }
  static CachePolicy time_bound_ns(uint64_t ns) {
    return {false, ns / 1'000'000'000, uint32_t(ns % 1'000'000'000)};
  }
  static CachePolicy forever() { return {true, 0, 0}; }
  // Whether `elapsed_ns` has reached the time-to-live.
  bool expired_after(uint64_t elapsed_ns) const {
    return static_cast<unsigned __int128>(elapsed_ns) >=
           static_cast<unsigned __int128>(ttl_secs) * 1'000'000'000u + ttl_nanos;
  }
};

struct ExecuteOptions {
  bool bypass_cache = false;
  CachePolicy cache_policy;
};

inline constexpr uint64_t kJoinMemoryThreshold = 268435456;

enum class MeshErrorKind : uint8_t {
  HistoricalRangeUnavailable,
  LineageMaxDepthExceeded,
  LineageCycleDetected,
  JoinMemoryExceeded,
  QueryBudgetExceeded,
  PartialResult,
  PlannerError,
  ExecutorError,
  NoCapableHolder,
  AmbiguousDiscovery,
  QueryCancelled,
  Unauthorized,
};

enum class BudgetKind : uint8_t { MaxRows, MaxDuration, MaxBytesScanned };

struct SeqRange {
  uint64_t start = 0, end = 0;
};

// The engine's error: a kind and the display text the faces show.
struct MeshError {
  MeshErrorKind kind = MeshErrorKind::PlannerError;
  std::string message;

  const std::string& what() const noexcept { return message; }
  // The stable kind code ("planner_error", ...; "unknown" for Unauthorized).
  std::string_view kind_code() const noexcept;

  static MeshError historical_range_unavailable(uint64_t origin, SeqRange requested,
                                                const std::vector<SeqRange>& available);
  static MeshError lineage_max_depth_exceeded(uint64_t origin, uint32_t max_depth);
  static MeshError lineage_cycle_detected(uint64_t origin, uint64_t cycle_len);
  static MeshError join_memory_exceeded(uint64_t threshold, std::string_view what);
  static MeshError query_budget_exceeded(BudgetKind kind, uint64_t used, uint64_t limit);
  static MeshError partial_result(std::string_view reason, uint64_t rows);
  static MeshError planner(std::string_view message);
  static MeshError executor(uint64_t node, std::string_view message);
  static MeshError no_capable_holder(uint64_t origin, std::string_view requirement);
  static MeshError ambiguous_discovery(uint64_t matches, std::string_view predicate);
  static MeshError cancelled();
  static MeshError unauthorized();
};

template <class T>
using QueryResult = Result<T, MeshError>;

using Rows = std::vector<ResultRow>;

// "0x" and lower-case hex digits without leading zeros.
std::string hex_id(uint64_t v);
// Exactly 16 lower-case hex digits.
std::string hex16(uint64_t v);

}  // namespace orv::query
