/*
 * Checks the evaluator directly through run_plan and window_rows, and the executor through
 * execute, over small in-memory chains. The direct tests pin row order, range ends and which error
 * wins. The executor tests pin what callers can observe across runs: query ids, cancellation,
 * cache hits and the depth limit. Payloads are derived from the seq and chains grow between runs,
 * so a stale answer can be told from a fresh one.
 */
#include "query/executor.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <thread>

#include "query/test_support.h"

namespace orv::query {
namespace {

using namespace testing;

std::shared_ptr<InMemoryChainReader> reader_with(std::initializer_list<std::pair<uint64_t, uint64_t>> events) {
  auto r = std::make_shared<InMemoryChainReader>();
  for (auto [origin, seq] : events) r->append(origin, seq, bytes_of("e" + std::to_string(seq)));
  return r;
}

MeshQuery q(OperatorPlan op) { return MeshQuery{node(std::move(op)), 0, 0}; }

// Takes the handle by value, so draining a copy leaves the caller's stream where it was, though
// both share one cancel flag. A failed row fails the test but does not stop the loop.
Rows drain(QueryHandle h) {
  Rows out;
  while (auto r = h.rows.next()) {
    EXPECT_TRUE(*r);
    if (*r) out.push_back(std::move(**r));
  }
  return out;
}

std::vector<uint64_t> seqs(const Rows& rows) {
  std::vector<uint64_t> out;
  for (const auto& r : rows) out.push_back(r.seq);
  return out;
}

QueryResult<Rows> run(const ChainReader& reader, OperatorPlan op) { return run_plan(op, reader); }

TEST(Executor, SourceReads) {
  // Chain 1 has a gap at 6, which the point read below must report as no rows. Seq 8 is stored so
  // that the range ending at 8 proves its end is exclusive.
  auto r = reader_with({{1, 4}, {1, 5}, {1, 7}, {1, 8}, {2, 2}, {2, 10}});
  EXPECT_EQ(seqs(*run(*r, BetweenRead{1, 5, 8})), (std::vector<uint64_t>{5, 7}));
  EXPECT_TRUE(run(*r, BetweenRead{1, 8, 5})->empty());
  EXPECT_TRUE(run(*r, BetweenRead{9, 0, 100})->empty());
  EXPECT_EQ(seqs(*run(*r, LatestRead{2})), (std::vector<uint64_t>{10}));
  EXPECT_TRUE(run(*r, LatestRead{3})->empty());
  EXPECT_TRUE(run(*r, AtRead{1, 6})->empty());
  EXPECT_EQ((*run(*r, AtRead{1, 7}))[0].payload, bytes_of("e7"));
  auto lineage = run(*r, LineageEmit{5, {{7, 0, std::nullopt}, {9, 1, 42}}, LineageDirection::Forward});
  EXPECT_EQ(*lineage, (Rows{row(7, 0), row(9, 42)}));
}

TEST(Executor, WindowBuckets) {
  // Out of order on purpose: 3 and 4 belong to bucket 0, 15 and 12 to bucket 1, and each bucket
  // must come out sorted.
  Rows input = {row(1, 3), row(1, 15), row(1, 12), row(1, 4)};
  auto out = window_rows(input, 10);
  ASSERT_EQ(out->size(), 2u);
  auto first = *decode_window((*out)[0].payload);
  auto second = *decode_window((*out)[1].payload);
  EXPECT_EQ((*out)[0].seq, 0u);
  EXPECT_EQ((*out)[1].seq, 10u);
  EXPECT_EQ(seqs(first.rows), (std::vector<uint64_t>{3, 4}));
  EXPECT_EQ(first.end, 10u);
  EXPECT_EQ(seqs(second.rows), (std::vector<uint64_t>{12, 15}));
  EXPECT_EQ(second.end, 20u);
  EXPECT_TRUE(window_rows({}, 10)->empty());
  EXPECT_EQ(window_rows({}, 0).error().message, "planner error: Window size must be >= 1");
  // The topmost bucket would end past the largest 64-bit value, so its end is capped.
  auto top = window_rows({row(1, UINT64_MAX)}, 10);
  EXPECT_EQ(decode_window((*top)[0].payload)->end, UINT64_MAX);
}

TEST(Executor, ErrorsStopTheTree) {
  auto r = reader_with({{1, 1}});
  auto nyi = run(*r, NotYetImplemented{"X", std::nullopt});
  EXPECT_EQ(nyi.error().message, "planner error: operator not yet implemented: X");
  // The left input fails first; the right one would fail differently.
  auto join = run(*r, HashJoin{node(NotYetImplemented{"left", std::nullopt}), node(Window{node(AtRead{1, 1}), {0}}),
                               JoinKeyMode::origin(), JoinKind::Inner, JoinStrategy::HashBroadcast, {5, 0}});
  EXPECT_EQ(join.error().message, "planner error: operator not yet implemented: left");
  // The window size is checked after its input evaluated.
  auto window = run(*r, Window{node(NotYetImplemented{"inner", std::nullopt}), {0}});
  EXPECT_EQ(window.error().message, "planner error: operator not yet implemented: inner");
}

TEST(Executor, RefusesPlansDeeperThanItsLimit) {
  OperatorNode n = node(AtRead{1, 1});
  // 512 windows over one read make a depth of 513, one past the limit.
  for (uint32_t i = 0; i < kMaxPlanDepth; ++i) n = node(Window{std::move(n), {1}});
  LocalMeshQueryExecutor ex(reader_with({{1, 1}}), false);
  auto out = ex.execute(MeshQuery{std::move(n), 0, 0}, {});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, MeshErrorKind::PlannerError);
}

// Frees a chain of windows a level at a time: a chain thousands deep, freed
// by its own destructors, would take the stack of the thread freeing it.
void free_level_by_level(OperatorNode n) {
  while (auto* w = std::get_if<Window>(&n.op)) {
    // The child must leave the parent before n is overwritten: n owns the window that holds it,
    // and assigning straight from the child would read from an object being destroyed.
    OperatorNode inner = std::move(*w->input);
    n = std::move(inner);
  }
}

TEST(Executor, ADeepPlanIsRefusedNotRunOutOfStack) {
  // A plan nested far deeper than the limit, executed on a thread with a
  // small stack: evaluated recursively, or walked recursively for its cache
  // key, it would end the process; refused, it costs nothing. The plan is
  // built and freed on this thread.
  OperatorNode n = node(AtRead{1, 1});
  for (uint32_t i = 0; i < 10000; ++i) n = node(Window{std::move(n), {1}});
  MeshQuery query{std::move(n), 0, 0};
  // Each setting reaches a different guard: without a cache the one in evaluate, with a cache the
  // one before the key is encoded.
  for (const bool cached : {false, true}) {
    SCOPED_TRACE(cached);
    LocalMeshQueryExecutor ex(reader_with({{1, 1}}), cached);
    std::optional<MeshErrorKind> kind;
    // A pthread body receives a single pointer, so its arguments travel in this struct. They point
    // at locals of the loop body, which is sound because the thread is joined before they go out
    // of scope.
    struct Job {
      LocalMeshQueryExecutor* ex;
      const MeshQuery* query;
      std::optional<MeshErrorKind>* kind;
    } job{&ex, &query, &kind};
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    // The raw pthread calls are here for this setting, which std::thread does not offer.
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
    pthread_t thread;
    auto body = [](void* arg) -> void* {
      auto* j = static_cast<Job*>(arg);
      auto out = j->ex->execute(*j->query, {});
      // Only the error kind leaves the thread; the expectations run on the test's own thread after
      // the join.
      if (!out) *j->kind = out.error().kind;
      return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, body, &job), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(kind, MeshErrorKind::PlannerError);
    if (cached) {
      // Refused before the cache: nothing stored, no id taken.
      EXPECT_EQ(ex.cache()->len(), 0u);
      EXPECT_EQ(ex.next_id(), 1u);
    }
  }
  // Letting the query's destructor free 10,000 nested windows would recurse once or more per
  // level.
  free_level_by_level(std::move(query.root));
}

TEST(Executor, QueryIdsAndCancellation) {
  LocalMeshQueryExecutor ex(reader_with({{1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}}), false);
  auto a = ex.execute(q(BetweenRead{1, 0, 10}), {});
  EXPECT_FALSE(ex.execute(q(NotYetImplemented{"x", std::nullopt}), {}));
  auto b = ex.execute(q(BetweenRead{1, 0, 10}), {});
  EXPECT_EQ(a->query_id, 1u);
  EXPECT_EQ(b->query_id, 3u);  // the failed uncached execution used id 2
  EXPECT_EQ(a->rows.size_hint(), 5u);
  ASSERT_TRUE(*a->rows.next());
  ASSERT_TRUE(*a->rows.next());
  a->cancel();
  // Two of five rows were pulled before the cancel, so exactly three errors remain before the
  // stream ends.
  for (int i = 0; i < 3; ++i) {
    auto r = a->rows.next();
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().message, "query cancelled");
    EXPECT_EQ(r->error().kind_code(), "query_cancelled");
  }
  EXPECT_FALSE(a->rows.next());
}

TEST(Executor, CachedExecutionsShareIdsAndStoreOnlySuccesses) {
  // A manual clock lets the default lifetime of five seconds run out exactly, without waiting.
  auto clock = std::make_shared<ManualClock>();
  auto reader = reader_with({{1, 1}});
  LocalMeshQueryExecutor ex(reader, true, clock);
  auto query = q(BetweenRead{1, 0, 10});
  auto first = ex.execute(query, {});
  // The chain now holds two events, so a count of one below can only be the stored answer.
  reader->append(1, 2, bytes_of("new"));
  auto second = ex.execute(query, {});
  EXPECT_EQ(second->query_id, first->query_id + 1);
  EXPECT_EQ(drain(*second).size(), 1u);  // served from the cache
  clock->advance_ns(5'000'000'000);
  EXPECT_EQ(drain(*ex.execute(query, {})).size(), 2u);  // expired
  // A failed cached execution consumes no id and stores nothing.
  const uint64_t next = ex.next_id();
  EXPECT_FALSE(ex.execute(q(NotYetImplemented{"x", std::nullopt}), {}));
  EXPECT_EQ(ex.next_id(), next);
  EXPECT_EQ(ex.cache()->len(), 1u);
  // Bypass neither reads nor writes.
  reader->append(1, 3, bytes_of("newer"));
  // The bypassing run sees all three events, while the next one still gets the two-row answer
  // stored after the expiry. Had the bypass written its result, that run would count three.
  EXPECT_EQ(drain(*ex.execute(query, {true, {}})).size(), 3u);
  EXPECT_EQ(drain(*ex.execute(query, {})).size(), 2u);
  EXPECT_EQ(ex.cache()->len(), 1u);
}

TEST(Executor, TargetsAndCostDoNotEnterTheKey) {
  MeshQuery a = q(AtRead{1, 2});
  MeshQuery b = a;
  // Target nodes and cost differ between a and b without changing what the query returns, so both
  // must find the same cache entry.
  b.root.target_nodes = {7};
  b.root.cost = {1, 2};
  EXPECT_EQ(cache_key(a), cache_key(b));
  MeshQuery c = a;
  c.word2 = 1;
  EXPECT_NE(cache_key(a), cache_key(c));
  // The same numbers in swapped fields, and then another operator on the same origin, must give
  // different keys.
  EXPECT_NE(cache_key(q(AtRead{1, 2})), cache_key(q(AtRead{2, 1})));
  EXPECT_NE(cache_key(q(AtRead{1, 2})), cache_key(q(LatestRead{1})));
}

TEST(Executor, ConcurrentExecutionsAndAppendsShareOneExecutor) {
  auto reader = reader_with({{1, 0}});
  LocalMeshQueryExecutor ex(reader, true);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Even rounds bypass the cache and odd ones use it, so both paths race with the appends of
        // thread 0. Seq 0 exists from the start, so an ungrouped count gives one row however many
        // events have arrived.
        auto h = ex.execute(q(AggregateCount{node(BetweenRead{1, 0, 1000}), std::nullopt}), {i % 2 == 0, {}});
        if (!h || drain(*h).size() != 1) ++failures;
        if (t == 0) reader->append(1, static_cast<uint64_t>(i + 1), bytes_of("x"));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Ids start at 1 and 4 threads take 200 each, whether by hit, miss or bypass: 1 + 800 = 801.
  EXPECT_EQ(ex.next_id(), 801u);
}

}  // namespace
}  // namespace orv::query
