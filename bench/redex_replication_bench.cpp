// Replication in one process over loopback UDP: events/s and MB/s from a
// leader to two replicas beside a raw reliable mesh stream carrying the same
// bytes to the same two nodes; and the idle cost, CPU of two paired nodes
// whose managers keep N replicated channels beside the same nodes with none.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "process_cpu.h"
#include "mesh/test_support.h"
#include "redex/manager.h"
#include "wire/shared_bytes.h"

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
    managers.back()->enable_replication(node);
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

struct Three {
  orv::testing::TestRuntime rt{3, "repl-bench3"};
  std::vector<std::shared_ptr<mesh::MeshNode>> nodes;
  Three() {
    const auto psk = random_psk();
    for (int i = 0; i < 3; ++i) {
      auto c = test_config(psk);
      c.session_timeout = std::chrono::seconds(60);
      nodes.push_back(build(rt, c));
    }
    for (size_t i = 0; i < 3; ++i)
      for (size_t j = i + 1; j < 3; ++j) pair_up(rt, nodes[i], nodes[j]);
    for (auto& n : nodes) n->start(rt.runtime());
  }
  ~Three() {
    for (auto& n : nodes) rt.block_on(n->shutdown());
  }
};

size_t events_for(size_t size) { return size <= 64 ? 20000 : 5000; }

void BM_ReplicationToTwoReplicas(benchmark::State& state) {
  const size_t size = size_t(state.range(0)), count = events_for(size);
  Three t;
  std::vector<std::unique_ptr<redex::Redex>> managers;
  std::vector<std::shared_ptr<redex::RedexFile>> files;
  redex::RedexFileConfig fc;
  redex::RedexReplicationConfig rc;
  rc.heartbeat_ms = 100;
  rc.placement = redex::PlacementPinned{{t.nodes[0]->node_id(), t.nodes[1]->node_id(), t.nodes[2]->node_id()}};
  fc.replication = rc;
  for (auto& node : t.nodes) {
    redex::RedexOptions o;
    o.runtime = [&t]() -> Runtime& { return t.rt.runtime(); };
    managers.push_back(std::make_unique<redex::Redex>(std::move(o)));
    managers.back()->enable_replication(node);
    files.push_back(*managers.back()->open_file(*wire::ChannelName::parse("bench/repl"), fc));
  }
  std::optional<size_t> leader;
  for (int tries = 0; tries < 600 && !leader; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (size_t i = 0; i < 3; ++i) {
      auto st = managers[i]->replication_status("bench/repl");
      if (st && st->role == 0) leader = i;
    }
  }
  if (!leader) {
    state.SkipWithError("no leader");
    return;
  }
  const std::vector<uint8_t> payload(size, 0x5a);
  uint64_t total = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < count; ++i) (void)files[*leader]->append(payload);
    total += count;
    for (size_t i = 0; i < 3; ++i)
      while (files[i]->next_seq() < total) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  state.counters["events_per_s"] = benchmark::Counter(double(total), benchmark::Counter::kIsRate);
  state.counters["MB_per_s"] = benchmark::Counter(double(total * size) / 1e6, benchmark::Counter::kIsRate);
  files.clear();
  managers.clear();
}
BENCHMARK(BM_ReplicationToTwoReplicas)->Arg(64)->Arg(4096)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

// The baseline: the same bytes on one reliable stream from node 0 to each of
// the other two, until both have received every event.
void BM_RawReliableStreamToTwo(benchmark::State& state) {
  const size_t size = size_t(state.range(0)), count = events_for(size);
  Three t;
  std::vector<wire::SharedBytes> batch;
  for (int i = 0; i < 20; ++i) batch.push_back(wire::SharedBytes::copy_of(std::vector<uint8_t>(size, 0x5a)));
  uint64_t stream_id = 100, total = 0;
  for (auto _ : state) {
    auto in1 = t.nodes[1]->open_stream_inbox(stream_id, count);
    auto in2 = t.nodes[2]->open_stream_inbox(stream_id, count);
    auto s1 = t.nodes[0]->open_stream(t.nodes[1]->node_id(), stream_id, {true, wire::DEFAULT_STREAM_WINDOW_BYTES, 1});
    auto s2 = t.nodes[0]->open_stream(t.nodes[2]->node_id(), stream_id, {true, wire::DEFAULT_STREAM_WINDOW_BYTES, 1});
    for (size_t i = 0; i < count; i += batch.size()) {
      (void)t.rt.block_on(t.nodes[0]->send_with_retry(*s1, batch, 4096));
      (void)t.rt.block_on(t.nodes[0]->send_with_retry(*s2, batch, 4096));
    }
    size_t got = 0;
    for (auto* inbox : {in1.get(), in2.get()})
      for (size_t g = 0; g < count && inbox->recv_timeout(std::chrono::seconds(5)); ++g) ++got;
    if (got != 2 * count) state.SkipWithError("events lost on a reliable stream");
    total += count;
    ++stream_id;
  }
  state.counters["events_per_s"] = benchmark::Counter(double(total), benchmark::Counter::kIsRate);
  state.counters["MB_per_s"] = benchmark::Counter(double(total * size) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawReliableStreamToTwo)->Arg(64)->Arg(4096)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
