/*
 * Turns a plan tree into rows by evaluating inputs before the operators above them, each input as
 * a complete row list. Execution first refuses plans that are too deep, then either answers from
 * the cache or runs the plan and stores a copy of the result. Rows leave in a handle whose stream
 * shares a cancel flag with it. Errors pass up the tree unchanged and are not cached.
 */
#include "query/executor.h"

#include <algorithm>
#include <map>

#include "query/aggregate.h"
#include "query/join.h"
#include "query/row_fields.h"
#include "query/sentinel.h"

namespace orv::query {

namespace {

// With a constant epoch, an append to a chain does not retire cached results; they last until
// expiry, eviction, replacement or a clear.
class ZeroEpoch final : public CacheEpochSource {
 public:
  uint64_t epoch() const override { return 0; }
};

// Answers child i, not just the first, and nullopt past the last one. A join has two children and
// a source read none.
std::optional<const OperatorNode*> first_child(const OperatorPlan& op, size_t i) {
  return std::visit(
      [i](const auto& v) -> std::optional<const OperatorNode*> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, HashJoin>) {
          if (i == 0) return &*v.left;
          if (i == 1) return &*v.right;
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, NotYetImplemented>) {
          // This input is optional, hence the second dereference; the branch must stay ahead of
          // the generic one below, which would also accept the type.
          if (i == 0 && v.input) return &**v.input;
          return std::nullopt;
        } else if constexpr (requires { v.input; }) {
          if (i == 0) return &*v.input;
          return std::nullopt;
        } else {
          return std::nullopt;
        }
      },
      op);
}

}  // namespace

std::optional<QueryResult<ResultRow>> RowStream::next() {
  if (pos_ >= rows_.size()) return std::nullopt;
  // The position moves on before the flag is read, so a cancelled stream still ends: cancelled
  // after 2 of 5 rows, it gives three errors and then nullopt.
  ResultRow row = std::move(rows_[pos_++]);
  if (cancel_->load(std::memory_order_acquire)) return QueryResult<ResultRow>(fail(MeshError::cancelled()));
  return QueryResult<ResultRow>(std::move(row));
}

uint64_t plan_depth(const OperatorNode& root) {
  uint64_t deepest = 0;
  // The root counts as level 1, so a window over a read has depth 2.
  std::vector<std::pair<const OperatorNode*, uint64_t>> stack{{&root, 1}};
  while (!stack.empty()) {
    auto [n, d] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, d);
    for (size_t i = 0; i < 2; ++i) {
      if (auto c = first_child(n->op, i)) stack.emplace_back(*c, d + 1);
    }
  }
  return deepest;
}

QueryResult<Rows> window_rows(Rows rows, uint64_t size) {
  if (size == 0) return fail(MeshError::planner("Window size must be >= 1"));
  std::map<uint64_t, Rows> buckets;
  // With size 10, seq 15 falls in bucket 1, which covers 10 up to but not including 20. The
  // ordered map makes the windows come out by ascending start.
  for (auto& row : rows) buckets[row.seq / size].push_back(std::move(row));
  Rows out;
  out.reserve(buckets.size());
  for (auto& [bucket, list] : buckets) {
    std::stable_sort(list.begin(), list.end(), [](const ResultRow& a, const ResultRow& b) {
      return a.seq != b.seq ? a.seq < b.seq : a.origin < b.origin;
    });
    const uint64_t start = bucket * size;
    // The start cannot overflow, being at most a seq in the bucket, but the end can. For seq
    // UINT64_MAX and size 10, start + size wraps to 4, so the end is held at UINT64_MAX.
    const uint64_t end = start + size < start ? UINT64_MAX : start + size;
    out.push_back(ResultRow{0, start, encode(WindowBoundary{start, end, std::move(list)})});
  }
  return out;
}

QueryResult<Rows> run_plan(const OperatorPlan& plan, const ChainReader& reader) {
  return std::visit(
      [&reader](const auto& v) -> QueryResult<Rows> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, AtRead>) {
          Rows out;
          if (auto p = reader.read_at(v.origin, v.seq)) out.push_back(ResultRow{v.origin, v.seq, std::move(*p)});
          return out;
        } else if constexpr (std::is_same_v<T, BetweenRead>) {
          // A reversed range (only a plan built by hand has one) holds nothing.
          return reader.read_range(v.origin, v.start, v.end);
        } else if constexpr (std::is_same_v<T, LatestRead>) {
          Rows out;
          auto s = reader.latest_seq(v.origin);
          if (!s) return out;
          // The seq and the payload come from two separate reads; if the second finds nothing, the
          // result is empty, not an error.
          if (auto p = reader.read_at(v.origin, *s)) out.push_back(ResultRow{v.origin, *s, std::move(*p)});
          return out;
        } else if constexpr (std::is_same_v<T, LineageEmit>) {
          Rows out;
          out.reserve(v.entries.size());
          // An entry without a tip is emitted as seq 0, which looks the same as a tip at 0.
          for (const auto& e : v.entries) out.push_back(ResultRow{e.origin, e.tip_seq.value_or(0), {}});
          return out;
        } else if constexpr (std::is_same_v<T, NotYetImplemented>) {
          return fail(MeshError::planner("operator not yet implemented: " + v.detail));
        } else if constexpr (std::is_same_v<T, HashJoin>) {
          auto left = run_plan(v.left->op, reader);
          if (!left) return left;
          auto right = run_plan(v.right->op, reader);
          if (!right) return right;
          return run_join(std::move(*left), std::move(*right), v.key_mode, v.kind, v.strategy);
        } else {
          auto input = run_plan(v.input->op, reader);
          if (!input) return input;
          if constexpr (std::is_same_v<T, Filter>) {
            return rebuild_filter(std::move(*input), v.predicate);
          } else if constexpr (std::is_same_v<T, Window>) {
            return window_rows(std::move(*input), v.window.size);
          } else if constexpr (std::is_same_v<T, AggregateCount>) {
            return aggregate_count(std::move(*input), v.group_by);
          } else if constexpr (std::is_same_v<T, AggregateNumeric>) {
            return aggregate_numeric(std::move(*input), v.field_path, v.kind, v.group_by);
          } else if constexpr (std::is_same_v<T, AggregateReduction>) {
            return aggregate_reduction(std::move(*input), v.field_path, v.kind, v.group_by);
          } else {
            // An operator with an input but no branch of its own stops the build here instead of
            // running as a distinct aggregate.
            static_assert(std::is_same_v<T, AggregateDistinct>);
            return aggregate_distinct(std::move(*input), v.field_path, v.group_by);
          }
        }
      },
      plan);
}

LocalMeshQueryExecutor::LocalMeshQueryExecutor(std::shared_ptr<const ChainReader> reader, bool enable_cache,
                                               std::shared_ptr<const Clock> clock)
    : reader_(std::move(reader)), clock_(std::move(clock)) {
  if (enable_cache) {
    // The cache ages entries by the same clock that execute stamps them with; two clocks would
    // make the ages meaningless.
    cache_ = std::make_unique<ZazuVuCache>(clock_);
    epoch_ = std::make_unique<ZeroEpoch>();
  }
}

namespace {

std::optional<MeshError> depth_refusal(const MeshQuery& query) {
  // The limit is inclusive: depth 512 runs and 513 is refused.
  if (plan_depth(query.root) <= kMaxPlanDepth) return std::nullopt;
  return MeshError::planner("plan is nested deeper than " + std::to_string(kMaxPlanDepth) + " operators");
}

}  // namespace

QueryResult<Rows> LocalMeshQueryExecutor::evaluate(const MeshQuery& query) const {
  if (auto refused = depth_refusal(query)) return fail(std::move(*refused));
  return run_plan(query.root.op, *reader_);
}

QueryHandle LocalMeshQueryExecutor::handle(Rows rows) {
  const uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  return QueryHandle{flag, id, RowStream(std::move(rows), flag)};
}

QueryResult<QueryHandle> LocalMeshQueryExecutor::execute(const MeshQuery& query, const ExecuteOptions& options) {
  std::optional<uint64_t> key;
  uint64_t epoch = 0;
  if (cache_ && epoch_ && !options.bypass_cache) {
    // The key's encoding walks the plan recursively, so a plan too deep to
    // evaluate is refused before it, as a failed cached execution: no id,
    // nothing stored.
    if (auto refused = depth_refusal(query)) return fail(std::move(*refused));
    epoch = epoch_->epoch();
    key = cache_key(query);
  }
  // There is no key when the cache is off or bypassed, or when the query has no canonical
  // encoding. The id is taken before evaluation here, so a failed run uses one up, unlike on the
  // cached path.
  if (!key) {
    const uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
    auto rows = evaluate(query);
    if (!rows) return fail(std::move(rows.error()));
    auto flag = std::make_shared<std::atomic<bool>>(false);
    return QueryHandle{flag, id, RowStream(std::move(*rows), flag)};
  }
  if (auto hit = cache_->get(*key, epoch)) return handle(std::move(*hit));
  // The result is filed under the epoch read before evaluation, so a change of epoch meanwhile
  // cannot label older data as newer.
  auto rows = evaluate(query);
  if (!rows) return fail(std::move(rows.error()));
  const uint64_t cost = result_cost(*rows);
  // Nothing is copied for a result the cache would refuse anyway.
  if (cost <= kCacheMaxBytes) {
    // The rows are copied because the handle below takes the originals; the lifetime counts from
    // the end of evaluation.
    cache_->put(*key, epoch, CacheEntry{*rows, clock_->monotonic_ns(), options.cache_policy, cost});
  }
  return handle(std::move(*rows));
}

}  // namespace orv::query
