// Hole punching and the classification sweep, beside plain sockets.
//
// Punch: from `connect_direct` to the session it returns (the first packet
// that authenticates), for an open node reaching a symmetric-advertised
// peer through a coordinator on loopback: rendezvous request and
// introduction, probes at the agreed start, the punch confirmation and the
// handshake. Beside it two plain UDP sockets that wait the same lead, each
// send one probe and wait for the other's. Run with a lead of 0 (the cost of
// the machinery) and the default 500 ms (what a caller waits).
// Sweep: one `reclassify_nat` over 50 peers with sessions, beside one reflex
// probe to a single peer.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "mesh/announce.h"
#include "mesh/test_support.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
using namespace orv;
using namespace orv::mesh;
using namespace orv::mesh::testing;
using Clock = std::chrono::steady_clock;

// Indexes at `at` what `about` would announce: its class and address.
void advertise(MeshNode& at, const MeshNode& about, NatClass cls, SocketAddr reflex) {
  behavior::CapabilityAnnouncement a;
  a.node_id = about.node_id();
  a.entity_id = about.identity().entity_id();
  a.version = 1;
  a.timestamp_ns = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count());
  a.ttl_secs = 300;
  a.capabilities.insert_parsed(std::string(nat_class_tag(cls)));
  a.reflex_addr = reflex;
  at.announcements().index_announcement(std::move(a), true);
}

void BM_PunchToSession(benchmark::State& state) {
  const auto lead = std::chrono::milliseconds(state.range(0));
  TestRuntime rt;
  const auto psk = random_psk();
  uint64_t punched = 0;
  for (auto _ : state) {
    auto config = test_config(psk);
    config.handshake_retries = 1;
    config.traversal.rendezvous_lead = lead;
    auto a = build(rt, config), b = build(rt, config), c = build(rt, config);
    pair_up(rt, a, c);
    pair_up(rt, b, c);
    for (auto& n : {a, b, c}) n->start(rt.runtime());
    a->set_reflex_override(loopback(a));
    // Symmetric from an open node: the pair punches before it shakes hands.
    advertise(*a, *b, NatClass::Symmetric, loopback(b));
    advertise(*c, *b, NatClass::Symmetric, loopback(b));
    const auto t0 = Clock::now();
    auto got = rt.block_on(a->connect_direct(b->node_id(), b->static_public_key(), c->node_id()));
    const auto t1 = Clock::now();
    if (!got) {
      state.SkipWithError(got.error().to_string().c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    punched += a->traversal_stats().punches_succeeded;
    for (auto& n : {a, b, c}) rt.block_on(n->shutdown());
  }
  state.counters["punched"] = double(punched);
}

void BM_PlainUdpPunch(benchmark::State& state) {
  const auto lead = std::chrono::milliseconds(state.range(0));
  for (auto _ : state) {
    UdpSocket x, y;
    const std::vector<uint8_t> probe(14, 0x50);
    const auto t0 = Clock::now();
    // Each side at the agreed start: one probe out, then wait for the other's.
    std::thread other([&] {
      std::this_thread::sleep_until(t0 + lead);
      y.send_to(probe, x.addr());
      while (!y.recv(std::chrono::milliseconds(200))) y.send_to(probe, x.addr());
    });
    std::this_thread::sleep_until(t0 + lead);
    x.send_to(probe, y.addr());
    while (!x.recv(std::chrono::milliseconds(200))) x.send_to(probe, y.addr());
    other.join();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
}

constexpr int kSweepPeers = 50;

struct SweepLab {
  TestRuntime rt;
  std::shared_ptr<MeshNode> node;
  std::vector<std::shared_ptr<MeshNode>> peers;
  SweepLab() {
    const auto psk = random_psk();
    node = build(rt, test_config(psk));
    for (int i = 0; i < kSweepPeers; ++i) {
      peers.push_back(build(rt, test_config(psk)));
      pair_up(rt, node, peers.back());
    }
    node->start(rt.runtime());
    for (auto& p : peers) p->start(rt.runtime());
  }
  ~SweepLab() {
    rt.block_on(node->shutdown());
    for (auto& p : peers) rt.block_on(p->shutdown());
  }
};

void BM_SweepOver50Peers(benchmark::State& state) {
  SweepLab lab;
  for (auto _ : state) lab.rt.block_on(lab.node->reclassify_nat());
  state.counters["class"] = double(lab.node->nat_class());
  state.counters["peers"] = kSweepPeers;
}

void BM_OneReflexProbe(benchmark::State& state) {
  SweepLab lab;
  for (auto _ : state) {
    auto got = lab.rt.block_on(lab.node->probe_reflex(lab.peers[0]->node_id()));
    if (!got) {
      state.SkipWithError(got.error().to_string().c_str());
      break;
    }
  }
}

BENCHMARK(BM_PunchToSession)->Arg(0)->Arg(500)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainUdpPunch)->Arg(0)->Arg(500)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SweepOver50Peers)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneReflexProbe)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
