// Replication's idle cost: CPU of the process holding two paired, started
// nodes whose managers keep N replicated channels (both nodes pinned on
// each), beside the same two nodes with none (N = 0, the baseline).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "process_cpu.h"
#include "mesh/test_support.h"
#include "redex/manager.h"

namespace {

using namespace orv;
using mesh::testing::build;
using mesh::testing::pair_up;
using mesh::testing::random_psk;
using mesh::testing::test_config;

void BM_ReplicationIdleCpu(benchmark::State& state) {
  const int channels = int(state.range(0));
  orv::testing::TestRuntime rt{2, "repl-bench"};
  const auto psk = random_psk();
  auto a = build(rt, test_config(psk));
  auto b = build(rt, test_config(psk));
  pair_up(rt, a, b);
  a->start(rt.runtime());
  b->start(rt.runtime());
  std::vector<std::unique_ptr<redex::Redex>> managers;
  std::vector<std::shared_ptr<redex::RedexFile>> files;
  for (auto& node : {a, b}) {
    redex::RedexOptions o;
    o.runtime = [&rt]() -> Runtime& { return rt.runtime(); };
    managers.push_back(std::make_unique<redex::Redex>(std::move(o)));
    if (!managers.back()->enable_replication(node)) state.SkipWithError("enable_replication failed");
  }
  redex::RedexFileConfig fc;
  redex::RedexReplicationConfig rc;
  rc.placement = redex::PlacementPinned{{a->node_id(), b->node_id()}};
  fc.replication = rc;
  for (int i = 0; i < channels; ++i) {
    for (auto& m : managers) {
      auto f = m->open_file(*wire::ChannelName::parse("idle/" + std::to_string(i)), fc);
      if (!f) {
        state.SkipWithError("open_file failed");
        break;
      }
      files.push_back(std::move(*f));
    }
  }
  // Past joining and the first election.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  double cpu_ns = 0, wall_s = 0;
  for (auto _ : state) {
    const double c0 = bench::process_cpu_ns();
    const auto w0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    cpu_ns += bench::process_cpu_ns() - c0;
    wall_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  }
  state.counters["cpu_ms_per_s"] = cpu_ns / 1e6 / wall_s;
  files.clear();
  managers.clear();
  rt.block_on(a->shutdown());
  rt.block_on(b->shutdown());
}
BENCHMARK(BM_ReplicationIdleCpu)->Arg(0)->Arg(1000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
