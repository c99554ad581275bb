// The local executor: evaluates a planned query against one chain reader on
// the calling thread, with an optional result cache, and hands back a handle
// whose row stream honours a cancel flag. Shared by every runner built on it
// (they share its cache and its query ids).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/clock.h"
#include "query/cache.h"
#include "query/chain_reader.h"
#include "query/plan.h"

namespace orv::query {

// The deepest plan the executor evaluates; deeper trees are refused before
// the cache key is encoded and before evaluation, so that neither recursive
// walk can exhaust the stack.
inline constexpr uint32_t kMaxPlanDepth = 512;

class RowStream {
 public:
  RowStream(Rows rows, std::shared_ptr<std::atomic<bool>> cancel) : rows_(std::move(rows)), cancel_(std::move(cancel)) {}

  // The next row, QueryCancelled once the flag is set, or nullopt at the end.
  std::optional<QueryResult<ResultRow>> next();
  // Rows not yet pulled.
  size_t size_hint() const { return rows_.size() - pos_; }

 private:
  Rows rows_;
  size_t pos_ = 0;
  std::shared_ptr<std::atomic<bool>> cancel_;
};

struct QueryHandle {
  std::shared_ptr<std::atomic<bool>> cancel_flag;
  uint64_t query_id = 0;
  RowStream rows;

  void cancel() const { cancel_flag->store(true, std::memory_order_release); }
};

// Answers the cache epoch; the executor's own source always answers 0.
class CacheEpochSource {
 public:
  virtual ~CacheEpochSource() = default;
  virtual uint64_t epoch() const = 0;
};

class LocalMeshQueryExecutor {
 public:
  LocalMeshQueryExecutor(std::shared_ptr<const ChainReader> reader, bool enable_cache,
                         std::shared_ptr<const Clock> clock = Clock::system());

  QueryResult<QueryHandle> execute(const MeshQuery& query, const ExecuteOptions& options);

  // The cache, when enabled (for inspection).
  ZazuVuCache* cache() const { return cache_.get(); }
  // The id the next execution will take.
  uint64_t next_id() const { return next_id_.load(std::memory_order_relaxed); }

 private:
  QueryResult<Rows> evaluate(const MeshQuery& query) const;
  QueryHandle handle(Rows rows);

  std::shared_ptr<const ChainReader> reader_;
  std::shared_ptr<const Clock> clock_;
  std::atomic<uint64_t> next_id_{1};
  std::unique_ptr<ZazuVuCache> cache_;
  std::unique_ptr<CacheEpochSource> epoch_;
};

// The recursive evaluator over one plan.
QueryResult<Rows> run_plan(const OperatorPlan& plan, const ChainReader& reader);

// The tumbling window over seq.
QueryResult<Rows> window_rows(Rows rows, uint64_t size);

// The depth of a plan tree, walked without recursion.
uint64_t plan_depth(const OperatorNode& root);

}  // namespace orv::query
