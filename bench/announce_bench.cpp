// Announcements: admission and indexing of signed announcements (signature
// check included) beside raw Ed25519 verifications of the same payloads;
// node search over 10,000 indexed nodes beside a plain scan of the same
// records, and the lookup of one node's parsed view; and the flood over a
// line of four nodes beside one direct hop.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "behavior/capability_view.h"
#include "common/hash.h"
#include "mesh/discovery/announce.h"
#include "mesh/test_support.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace orv;
using namespace orv::mesh;
using namespace orv::mesh::testing;
using behavior::CapabilityAnnouncement;

constexpr int kAnnouncements = 4096;
constexpr int kIndexed = 10'000;

CapabilityAnnouncement signed_announcement(const identity::EntityKeypair& kp, int i) {
  CapabilityAnnouncement a;
  a.node_id = identity::derive_node_id(kp.entity_id());
  a.entity_id = kp.entity_id();
  a.version = 1;
  a.timestamp_ns = Clock::system()->wall_ns();
  a.ttl_secs = 300;
  a.capabilities.insert_parsed(i % 2 ? "model:llama" : "model:other");
  a.capabilities.insert_parsed("region:" + std::to_string(i % 7));
  a.hop_count = 15;  // indexed, not relayed on
  a.sign(kp);
  return a;
}

const std::vector<CapabilityAnnouncement>& announcements() {
  static const auto all = [] {
    std::vector<CapabilityAnnouncement> v;
    for (int i = 0; i < kAnnouncements; ++i) v.push_back(signed_announcement(identity::EntityKeypair::generate(), i));
    return v;
  }();
  return all;
}

struct Node {
  TestRuntime rt;
  std::shared_ptr<MeshNode> node = build(rt, test_config(random_psk()));
  ~Node() { rt.block_on(node->shutdown()); }
};

void BM_AnnounceAdmitAndIndex(benchmark::State& state) {
  Node n;
  std::vector<std::string> texts;
  for (const auto& a : announcements()) texts.push_back(a.serialize());
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(n.node->discovery().announcements().receive_one(1, texts[i++ % texts.size()]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AnnounceAdmitAndIndex)->Iterations(kAnnouncements);

void BM_RawEd25519VerifyOfPayloads(benchmark::State& state) {
  std::vector<std::string> payloads;
  for (const auto& a : announcements()) payloads.push_back(a.signed_payload());
  size_t i = 0;
  for (auto _ : state) {
    const auto& a = announcements()[i % payloads.size()];
    benchmark::DoNotOptimize(
        identity::verify_detached(a.entity_id, hash::as_bytes(payloads[i % payloads.size()]), a.signature));
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawEd25519VerifyOfPayloads)->Iterations(kAnnouncements);

// 10,000 nodes indexed (unsigned, straight into the index), half of them
// with the model the search asks for.
struct Indexed {
  Node n;
  std::vector<std::pair<uint64_t, std::vector<std::string>>> records;
  Indexed() {
    for (int i = 0; i < kIndexed; ++i) {
      CapabilityAnnouncement a;
      a.node_id = uint64_t(i) * 2654435761u + 1;
      a.version = 1;
      a.timestamp_ns = Clock::system()->wall_ns();
      a.ttl_secs = 3000;
      a.capabilities.insert_parsed(i % 2 ? "model:llama" : "model:other");
      a.capabilities.insert_parsed("region:" + std::to_string(i % 7));
      const auto texts = a.capabilities.sorted_texts();
      records.push_back({a.node_id, {texts.begin(), texts.end()}});
      n.node->discovery().announcements().index_announcement(std::move(a), false);
    }
  }
};

Indexed& indexed() {
  static Indexed* x = new Indexed();
  return *x;
}

void BM_FindNodes10k(benchmark::State& state) {
  auto& x = indexed();
  behavior::CapabilityFilter f;
  f.require_tags = {"model:llama"};
  for (auto _ : state) benchmark::DoNotOptimize(x.n.node->discovery().announcements().find_nodes(f));
}
BENCHMARK(BM_FindNodes10k);

void BM_FindBestNode10k(benchmark::State& state) {
  auto& x = indexed();
  behavior::CapabilityRequirement r;
  r.filter.require_tags = {"model:llama"};
  for (auto _ : state) benchmark::DoNotOptimize(x.n.node->discovery().announcements().find_best_node(r));
}
BENCHMARK(BM_FindBestNode10k);

// A weight no node can satisfy in full: every candidate is scored.
void BM_FindBestNodeWeighted10k(benchmark::State& state) {
  auto& x = indexed();
  behavior::CapabilityRequirement r;
  r.filter.require_tags = {"model:llama"};
  r.prefer_more_memory = 1;
  for (auto _ : state) benchmark::DoNotOptimize(x.n.node->discovery().announcements().find_best_node(r));
}
BENCHMARK(BM_FindBestNodeWeighted10k);

// One node's parsed capability view, as the receive path looks up the
// publisher of each packet for the event observer.
void BM_NodeView10k(benchmark::State& state) {
  auto& x = indexed();
  const auto& fold = x.n.node->islands().folds().capability;
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(behavior::node_view(fold, x.records[i++ % x.records.size()].first));
}
BENCHMARK(BM_NodeView10k);

void BM_PlainScan10k(benchmark::State& state) {
  auto& x = indexed();
  for (auto _ : state) {
    std::vector<uint64_t> out;
    for (const auto& [id, tags] : x.records) {
      if (std::find(tags.begin(), tags.end(), "model:llama") != tags.end()) out.push_back(id);
    }
    std::sort(out.begin(), out.end());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_PlainScan10k);

// From a forced announce at the first node until the last node of a line of
// `len` nodes has indexed that version.
void flood(benchmark::State& state, int len) {
  TestRuntime rt;
  const auto psk = random_psk();
  std::vector<std::shared_ptr<MeshNode>> n;
  for (int i = 0; i < len; ++i) n.push_back(build(rt, test_config(psk)));
  for (int i = 0; i + 1 < len; ++i) pair_up(rt, n[i], n[i + 1]);
  for (auto& node : n) node->start(rt.runtime());
  auto& svc = n[0]->discovery().announcements();
  const uint64_t a = n[0]->node_id();
  auto& last = n.back()->discovery().announcements();
  for (auto _ : state) {
    AnnounceRequest r;
    r.force = true;
    r.capabilities = behavior::CapabilitySet{};
    r.capabilities->insert_parsed("v" + std::to_string(svc.version() + 1));
    const std::string tag = "v" + std::to_string(svc.version() + 1);
    if (!rt.block_on(svc.announce_with_retry(std::move(r)))) state.SkipWithError("announce failed");
    behavior::CapabilityFilter f;
    f.require_tags = {tag};
    while (last.find_nodes(f) != std::vector<uint64_t>{a}) std::this_thread::yield();
  }
  for (auto& node : n) rt.block_on(node->shutdown());
}
void BM_FloodLineOfFour(benchmark::State& state) { flood(state, 4); }
void BM_FloodOneHop(benchmark::State& state) { flood(state, 2); }
BENCHMARK(BM_FloodLineOfFour)->UseRealTime()->Iterations(300);
BENCHMARK(BM_FloodOneHop)->UseRealTime()->Iterations(300);

}  // namespace
