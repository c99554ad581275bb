// The greedy cache: the observer's drop path (every permit held) beside one
// relaxed atomic increment, and whole admissions (observe, admit, append to
// the cache channel) per second over 64 channels.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/async_oneshot.h"
#include "greedy/runtime.h"
#include "redex/manager.h"
#include "support/test_runtime.h"

namespace {

using namespace orv;
using namespace orv::greedy;

// Holds the only permit until released.
struct HeldChains : ChainTagSink {
  // Setting this gate is what ends the wait in announce_chain, so the benchmark decides when the
  // permit goes back.
  OneShot<int> gate;
  asio::awaitable<void> announce_chain(uint64_t, uint64_t) override { (void)co_await gate.wait(); }
  asio::awaitable<void> withdraw_chain(uint64_t) override { co_return; }
};

// Both benchmarks build their runtime here and differ in two things: the sink, and `cap`, the
// number of observations that may be in flight at once.
std::shared_ptr<GreedyRuntime> make(testing::TestRuntime& rt, std::shared_ptr<redex::Redex> redex,
                                    std::shared_ptr<ChainTagSink> chains, uint64_t cap) {
  GreedyRuntime::Parts p;
  p.config.intent_match = IntentMatch::Disabled;
  p.config.observer_inflight_cap = cap;
  p.config.bandwidth_budget_fraction = 1.0f;
  // 2^50 bytes per second, with the whole of it as the budget, so that bandwidth is not what
  // limits the measured path.
  p.config.nic_peak_bytes_per_s = uint64_t(1) << 50;
  p.redex = std::move(redex);
  p.chains = std::move(chains);
  p.intents = GreedyConfig::default_intent_table();
  // A plain pointer into `rt`, which must therefore outlive the runtime built here. The callers
  // declare `rt` first, so it is destroyed last.
  p.fallback_runtime = &rt.runtime();
  return std::make_shared<GreedyRuntime>(std::move(p));
}

void BM_AtomicIncrement(benchmark::State& state) {
  std::atomic<uint64_t> n{0};
  for (auto _ : state) n.fetch_add(1, std::memory_order_relaxed);
  benchmark::DoNotOptimize(n.load());
}
BENCHMARK(BM_AtomicIncrement);

void BM_ObserveDropPath(benchmark::State& state) {
  testing::TestRuntime rt;
  auto redex = std::make_shared<redex::Redex>();
  auto chains = std::make_shared<HeldChains>();
  // With a cap of 1, the single observation made before the loop is enough to use up every permit.
  auto g = make(rt, redex, chains, 1);
  auto view = std::make_shared<const behavior::CapabilitySet>();
  auto payload = wire::SharedBytes::copy_of(std::string_view("x"));
  g->observe_event(1, 7, view, payload);  // takes the permit and waits
  while (g->observer_permits_available() != 0) std::this_thread::yield();
  // The permit stays held for the whole loop, so each timed call finds none left and takes the
  // drop path.
  for (auto _ : state) g->observe_event(2, 7, view, payload);
  // The gate has to open before the wait below, which would otherwise never end. The wait lets the
  // held observation finish before the locals it uses are destroyed.
  chains->gate.set(1);
  while (g->observer_permits_available() != 1) std::this_thread::yield();
  state.counters["dropped"] = double(g->counters().get(Counter::ObserverDroppedOverloaded));
}
BENCHMARK(BM_ObserveDropPath);

void BM_Admissions(benchmark::State& state) {
  testing::TestRuntime rt;
  auto redex = std::make_shared<redex::Redex>();
  auto g = make(rt, redex, nullptr, 1024);
  auto view = std::make_shared<const behavior::CapabilitySet>();
  auto payload = wire::SharedBytes::copy_of(std::string_view("0123456789abcdef0123456789abcdef"));
  uint64_t i = 0;
  for (auto _ : state) {
    // Waits for a permit rather than measuring drops.
    while (g->observer_permits_available() == 0) std::this_thread::yield();
    // The id cycles through 0 to 63: i = 63 gives 63, i = 64 gives 0 again.
    g->observe_event(uint16_t(i++ % 64), 7, view, payload);
  }
  while (g->observer_permits_available() != 1024) std::this_thread::yield();
  state.SetItemsProcessed(int64_t(state.iterations()));
}
// Wall time, because admissions finish on the runtime's threads and the caller's CPU time would
// not count them.
BENCHMARK(BM_Admissions)->UseRealTime();

}  // namespace
