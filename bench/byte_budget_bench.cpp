// The node's byte budget on the chunk path: one reservation and its release
// (what every queued chunk of an org-admitted call costs), alone and with
// eight threads reserving at once, beside an uncontended atomic add, the
// cheapest way a counter could be charged.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>

#include "org/byte_budget.h"

namespace {

using namespace orv::org;

std::shared_ptr<ByteBudget>& shared_budget() {
  static auto* budget = new std::shared_ptr<ByteBudget>(ByteBudget::create());
  return *budget;
}

// Each thread is its own caller with its own call: the contention is on the
// budget's lock and the node total, not on one map entry.
void BM_ByteBudgetAcquireRelease(benchmark::State& state) {
  auto budget = shared_budget();
  CallerBytes caller{};
  caller[0] = static_cast<uint8_t>(state.thread_index());
  for (auto _ : state) {
    auto permit = budget->try_acquire(caller, 1, 1, Lane::Inbound, 4096);
    if (!permit) state.SkipWithError("refused");
    permit->release();
    benchmark::DoNotOptimize(permit);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ByteBudgetAcquireRelease)->Threads(1)->Threads(8)->UseRealTime();

// Chunks held while more are reserved: the maps hold many calls' entries.
void BM_ByteBudgetAcquireWithManyCalls(benchmark::State& state) {
  auto budget = ByteBudget::create();
  std::vector<BytePermit> held;
  for (uint64_t call = 0; call < 4096; ++call) {
    CallerBytes caller{};
    caller[0] = static_cast<uint8_t>(call % 200);
    auto p = budget->try_acquire(caller, call, 1, Lane::Inbound, 1024);
    if (p) held.push_back(std::move(*p));
  }
  CallerBytes caller{};
  caller[0] = 0xFF;
  for (auto _ : state) {
    auto permit = budget->try_acquire(caller, 7, 1, Lane::Outbound, 4096);
    permit->release();
    benchmark::DoNotOptimize(permit);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ByteBudgetAcquireWithManyCalls);

void BM_UncontendedAtomicAdd(benchmark::State& state) {
  std::atomic<uint64_t> total{0};
  for (auto _ : state) {
    total.fetch_add(4096, std::memory_order_acq_rel);
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UncontendedAtomicAdd);

}  // namespace
