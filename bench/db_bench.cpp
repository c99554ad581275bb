// The database models beside the event log they fold, in the same run:
// - a mutation until wait_for_seq sees it folded, beside a raw append until
//   a tail delivers it;
// - a fold replaying 10,000 events (open), beside a raw range read of them;
// - list_tasks over 100,000 tasks with an ASCII and a non-ASCII needle,
//   beside a plain loop over the same records (byte compare, ASCII folding);
// - a watch's recompute after a mutation;
// - a snapshot of 100,000 tasks;
// - trigger arm + fire.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/async.h"
#include "db/tasks.h"
#include "db/trigger.h"
#include "redex/manager.h"
#include "redex/tail_cursor.h"
#include "support/test_runtime.h"
#include "wire/channel_name.h"

namespace {

using namespace orv;
using namespace orv::db;

testing::TestRuntime& runtime() {
  // Built on first use and shared by the benchmarks that need a runtime. As a function-local
  // static it outlives the managers and adapters, which are locals of the benchmark functions.
  static testing::TestRuntime rt(2, "db-bench");
  return rt;
}

std::unique_ptr<redex::Redex> manager() {
  redex::RedexOptions o;
  o.runtime = []() -> Runtime& { return runtime().runtime(); };
  return std::make_unique<redex::Redex>(std::move(o));
}

// The adapter works on the log inside r, so callers declare the manager first and thereby destroy
// it last.
TasksAdapter open_tasks(redex::Redex& r) { return *TasksAdapter::open(r, 1, false, runtime().runtime()); }

void BM_MutationToWaitForSeq(benchmark::State& state) {
  auto r = manager();
  auto t = open_tasks(*r);
  uint64_t i = 0;
  for (auto _ : state) {
    // Ids wrap after 1000 creates (iteration 1000 uses id 0 again), so the number of distinct
    // tasks stays bounded however many iterations the library chooses.
    auto seq = *t.create(i % 1000, "bench title", i);
    t.core().wait_for_seq(seq);
    ++i;
  }
  t.core().close();
}
// Wall time is used because the calling thread may block while the fold runs elsewhere, and its
// own CPU time would miss that wait.
BENCHMARK(BM_MutationToWaitForSeq)->UseRealTime();

void BM_RawAppendToTailDelivery(benchmark::State& state) {
  auto r = manager();
  auto file = *r->open_file(*wire::ChannelName::parse("bench/raw"), {});
  // The cursor is opened at 0 on the still empty file. With one append and one next per iteration
  // the two stay in step, so next yields the event just appended and no backlog builds up.
  redex::TailCursor cursor(file->tail(0));
  std::vector<uint8_t> payload(40, 7);
  for (auto _ : state) {
    (void)*file->append(payload);
    auto step = *block_on(runtime().runtime(), cursor.next());
    benchmark::DoNotOptimize(step);
  }
}
BENCHMARK(BM_RawAppendToTailDelivery)->UseRealTime();

void BM_FoldReplay10k(benchmark::State& state) {
  auto r = manager();
  {
    // The inner scope closes and destroys the writing adapter before timing starts. The events
    // remain in r, and each timed open has 10,000 of them to replay.
    auto t = open_tasks(*r);
    for (uint64_t i = 0; i < 10000; ++i) (void)*t.create(i, "bench title", i);
    t.core().close();
  }
  for (auto _ : state) {
    auto t = open_tasks(*r);
    benchmark::DoNotOptimize(t.count());
    t.core().close();
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_FoldReplay10k)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RawRangeRead10k(benchmark::State& state) {
  auto r = manager();
  auto file = *r->open_file(*wire::ChannelName::parse("bench/range"), {});
  std::vector<uint8_t> payload(40, 7);
  for (int i = 0; i < 10000; ++i) (void)*file->append(payload);
  for (auto _ : state) benchmark::DoNotOptimize(file->read_range(0, 10000));
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_RawRangeRead10k)->Unit(benchmark::kMillisecond);

TasksState big_state() {
  TasksState s;
  for (uint64_t i = 0; i < 100000; ++i) {
    // Every tenth title is a report, so 10,000 titles contain "Report" and 90,000 contain
    // "straße". The two needles therefore differ in how many tasks they select as well as in their
    // alphabet.
    s[i] = Task{i, (i % 10 == 0 ? "Quarterly Report " : "weekly straße note ") + std::to_string(i),
                TaskStatus::Pending, i, i};
  }
  return s;
}

void list_bench(benchmark::State& state, const char* needle) {
  // Built once, on the first call, and shared by both needles, since both benchmarks go through
  // this function.
  static const TasksState s = big_state();
  TasksFilter f;
  f.title_contains.emplace(needle);
  for (auto _ : state) benchmark::DoNotOptimize(f.apply(s));
  state.SetItemsProcessed(state.iterations() * 100000);
}
void BM_ListTasks100kAscii(benchmark::State& state) { list_bench(state, "REPORT"); }
void BM_ListTasks100kNonAscii(benchmark::State& state) { list_bench(state, "STRAßE"); }
BENCHMARK(BM_ListTasks100kAscii)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListTasks100kNonAscii)->Unit(benchmark::kMillisecond);

void BM_PlainLoop100kAscii(benchmark::State& state) {
  std::vector<Task> records;
  // The map is a temporary that lives only as long as this loop, so the tasks are copied out.
  for (auto& [k, t] : big_state()) records.push_back(t);
  const std::string needle = "report";
  for (auto _ : state) {
    std::vector<Task> out;
    for (const auto& t : records) {
      // Only the title side is lowercased, so the needle must already be lowercase; "REPORT" would
      // match nothing. The cast is needed because tolower is undefined for negative values, which
      // the bytes of "ß" can be where char is signed.
      auto it = std::search(t.title.begin(), t.title.end(), needle.begin(), needle.end(),
                            [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
      if (it != t.title.end()) out.push_back(t);
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_PlainLoop100kAscii)->Unit(benchmark::kMillisecond);

void BM_WatchRecompute(benchmark::State& state) {
  auto r = manager();
  auto t = open_tasks(*r);
  for (uint64_t i = 0; i < 100; ++i) (void)*t.create(i, "x", i);
  auto w = t.watch({});
  std::vector<Task> got;
  // Takes the initial result before timing, so the first timed next is left to answer the first
  // rename.
  w->next(std::nullopt, got);
  uint64_t i = 0;
  for (auto _ : state) {
    (void)*t.rename(i % 100, "renamed " + std::to_string(i), i);
    w->next(std::nullopt, got);
    ++i;
  }
  t.core().close();
}
BENCHMARK(BM_WatchRecompute)->UseRealTime();

void BM_Snapshot100kTasks(benchmark::State& state) {
  static const TasksState s = big_state();
  for (auto _ : state) {
    // A fresh buffer per iteration makes its growth part of the measured cost.
    std::vector<uint8_t> out;
    TasksTraits::encode_state(s, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Snapshot100kTasks)->Unit(benchmark::kMillisecond);

void BM_TriggerArmAndFire(benchmark::State& state) {
  auto r = manager();
  auto wf = *WorkflowAdapter::open(*r, 1, false, runtime().runtime());
  // Task 7 has to be Done, and that change folded, before the engine is used, so the loop measures
  // only arming and firing.
  wf.core().wait_for_seq(*wf.transition(7, WorkflowStatus::Done));
  auto seq = *wf.submit(7);
  wf.core().wait_for_seq(*wf.transition(7, WorkflowStatus::Done));
  (void)seq;
  TriggerEngine e(wf);
  for (auto _ : state) {
    // The trigger is armed again in each iteration, so that every on_task_change call has one to
    // act on.
    e.arm_after_task(7, {TriggerActionKind::Submit, 9});
    benchmark::DoNotOptimize(e.on_task_change(7));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TriggerArmAndFire);

}  // namespace
