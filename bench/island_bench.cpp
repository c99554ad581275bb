// Islands, each beside a baseline measured in the same run:
//   match_islands over 10,000 islands of 1,000 hosts  vs a plain stable sort of the same records by load
//   reserve_island with three connected peers         vs one UDP datagram sent to a peer on the same path
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "mesh/islands/island_ops.h"
#include "mesh/test_support.h"

using namespace orv;
using namespace orv::mesh;
using namespace orv::mesh::testing;

namespace {

constexpr uint64_t kHosts = 1000, kIslands = 10000;

// The seed is fixed, so each call returns the same records, and the matcher and the sort baseline
// work on equal loads. Hosts follow 1 + i % 1000: island 1 goes to host 2, island 1000 to host 1,
// and every host ends up with ten islands.
std::vector<behavior::IslandRecord> records() {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<float> load(0, 1);
  std::vector<behavior::IslandRecord> out;
  for (uint64_t i = 1; i <= kIslands; ++i) out.push_back({i, {1, 2, 3}, 1 + i % kHosts, {"model:ab"}, load(rng), 10});
  return out;
}

// A node whose folds know 1,000 hosts and their 10,000 islands.
struct Known {
  // Declared before the node, which is built on it, and so destroyed after it.
  TestRuntime rt{1};
  std::shared_ptr<MeshNode> node = build(rt, test_config(random_psk()));
  Known() {
    behavior::Fold cap = node->islands().folds().capability, island = node->islands().folds().island;
    for (uint64_t h = 1; h <= kHosts; ++h) {
      behavior::FoldEnvelope e;
      // Kind and payload type go together: 1 here with a CapabilityEntry, 4 below with an
      // IslandRecord.
      e.kind = 1;
      e.publisher = h;
      e.generation = 1;
      behavior::CapabilityEntry entry;
      entry.tags = {"island-host"};
      e.payload = entry;
      (void)cap.apply(e);
    }
    for (auto& r : records()) {
      behavior::FoldEnvelope e;
      e.kind = 4;
      // Each island is published by its own host, one of those given a capability entry in the
      // loop above.
      e.publisher = r.host;
      e.generation = 1;
      e.payload = r;
      (void)island.apply(e);
    }
  }
};

void BM_MatchIslands(benchmark::State& state) {
  // Static because the library may call this function several times while it settles the iteration
  // count, and filling the folds is slow.
  static Known known;
  IslandOps ops(known.node);
  GangCriteria c;
  // Every host carries this tag, so the filter removes none and all 10,000 islands stay
  // candidates.
  c.tags_all = {"island-host"};
  for (auto _ : state) benchmark::DoNotOptimize(ops.match_islands(c));
  state.SetItemsProcessed(state.iterations() * kIslands);
}
BENCHMARK(BM_MatchIslands)->Unit(benchmark::kMicrosecond);

void BM_StableSortBaseline(benchmark::State& state) {
  const auto base = records();
  for (auto _ : state) {
    // Each iteration sorts a fresh copy, as a vector already in order would be a different job.
    // The copying is therefore part of the baseline.
    auto copy = base;
    std::stable_sort(copy.begin(), copy.end(), [](const auto& a, const auto& b) {
      // Equal loads fall back to the id, which makes the order total.
      return a.load != b.load ? a.load < b.load : a.id < b.id;
    });
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetItemsProcessed(state.iterations() * kIslands);
}
BENCHMARK(BM_StableSortBaseline)->Unit(benchmark::kMicrosecond);

// The reserving node and three peers, all started.
struct Four {
  TestRuntime rt;
  SecretKey32 psk = random_psk();
  std::vector<std::shared_ptr<MeshNode>> n;
  Four() {
    for (int i = 0; i < 4; ++i) n.push_back(build(rt, test_config(psk)));
    // Only node 0 is linked to the others; the three peers are not paired with each other. Pairing
    // comes before any node is started.
    for (int i = 1; i < 4; ++i) pair_up(rt, n[0], n[i]);
    for (auto& x : n) x->start(rt.runtime());
  }
};

Four& four_nodes() {
  // One set of nodes serves both the reservation and the datagram baseline, so both use the same
  // sessions.
  static Four four;
  return four;
}

void BM_ReserveThreePeers(benchmark::State& state) {
  Four& four = four_nodes();
  IslandOps ops(four.n[0]);
  uint64_t island = 0;
  for (auto _ : state) {
    // The id goes up first, giving 1, 2, 3 and so on, so an iteration never asks for an island
    // already reserved in the same run.
    auto r = four.rt.block_on(ops.reserve_island(++island, 1));
    if (!r || *r != ReservationOutcome::Won) state.SkipWithError("reservation lost");
  }
}
BENCHMARK(BM_ReserveThreePeers)->Unit(benchmark::kMicrosecond);

void BM_SendOneDatagramBaseline(benchmark::State& state) {
  Four& four = four_nodes();
  const uint64_t peer = four.n[1]->node_id();
  // Built once outside the loop, so the baseline times the send and not the making of the 32-byte
  // payload.
  const auto payload = wire::SharedBytes::copy_of(std::string_view("0123456789abcdef0123456789abcdef"));
  for (auto _ : state) {
    auto r = four.rt.block_on(four.n[0]->sessions().send_to_peer(peer, kRawFrames, payload));
    if (!r) state.SkipWithError("send failed");
  }
}
BENCHMARK(BM_SendOneDatagramBaseline)->Unit(benchmark::kMicrosecond);

}  // namespace
