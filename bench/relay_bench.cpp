// Paths across a third node, beside the raw socket.
//
// Round trip: one 64-byte event from A to B (sent from the benchmark
// thread through the runtime) and B's answer back, over a session routed
// through C (A's routed connect via C), over the same kind of session after
// the background direct-path upgrade moved it onto the direct path (A open,
// B a cone, both announcing their keys), and a raw UDP echo between two
// loopback sockets.
// Pingwaves: 72-byte pingwaves from a live session's address through the
// node's receive path on the calling thread (a node not started), beside raw receives of 72-byte
// datagrams on a loopback socket.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "mesh/discovery/announce.h"
#include "mesh/test_support.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
using namespace orv;
using namespace orv::mesh;
using namespace orv::mesh::testing;

constexpr uint16_t kEcho = 0x7E01;

// B sends every event back; A counts the answers.
struct Echo : SubprotocolHandler {
  std::weak_ptr<MeshNode> node;
  void on_packet(uint64_t peer, const wire::PacketHeader&, const std::vector<wire::SharedBytes>& events) override {
    if (auto n = node.lock())
      for (const auto& e : events) n->sessions().spawn_send(peer, kEcho, e);
  }
};
struct Count : SubprotocolHandler {
  std::atomic<uint64_t> got{0};
  void on_packet(uint64_t, const wire::PacketHeader&, const std::vector<wire::SharedBytes>&) override {
    got.fetch_add(1, std::memory_order_release);
  }
};

// Indexes at `at` what `about` would announce: its class, address and key.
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
  a.noise_pubkey = about.static_public_key();
  at.discovery().announcements().index_announcement(std::move(a), true);
}

// `upgraded`: the routed session is first moved to the direct path.
void round_trips(benchmark::State& state, bool upgraded) {
  TestRuntime rt;
  const auto psk = random_psk();
  auto config = test_config(psk);
  config.auto_direct_upgrade = upgraded;
  auto a = build(rt, config);
  auto b = build(rt, config);
  auto c = build(rt, config);
  pair_up(rt, a, c);
  pair_up(rt, b, c);
  for (auto& n : {a, b, c}) n->start(rt.runtime());
  auto r = rt.block_on(a->handshakes().connect_via(loopback(c), b->static_public_key(), b->node_id()));
  if (!r) {
    state.SkipWithError("routed connect failed");
    return;
  }
  if (upgraded) {
    a->traversal().set_reflex_override(loopback(a));
    b->traversal().set_nat_state_for_testing(NatClass::Cone, loopback(b));
    advertise(*a, *b, NatClass::Cone, loopback(b));
    advertise(*b, *a, NatClass::Open, loopback(a));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto direct = [&] {
      auto e = a->sessions().peer(b->node_id());
      return b->traversal().stats().upgrades_succeeded == 1 && e &&
             e->path.endpoint == PeerEndpoint::direct(loopback(b));
    };
    while (!direct() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!direct()) {
      state.SkipWithError("the session was not upgraded");
      return;
    }
  }
  auto echo = std::make_shared<Echo>();
  echo->node = b;
  b->receive().set_subprotocol_handler(kEcho, echo);
  auto count = std::make_shared<Count>();
  a->receive().set_subprotocol_handler(kEcho, count);
  const auto payload = wire::SharedBytes::copy_of(std::vector<uint8_t>(64, 0x5A));
  uint64_t want = 0;
  for (auto _ : state) {
    (void)rt.block_on(a->sessions().send_to_peer(b->node_id(), kEcho, payload));
    ++want;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (count->got.load(std::memory_order_acquire) < want) {
      if (std::chrono::steady_clock::now() > give_up) {  // a lost datagram: send again
        (void)rt.block_on(a->sessions().send_to_peer(b->node_id(), kEcho, payload));
        want = count->got.load() + 1;
        break;
      }
      std::this_thread::yield();
    }
  }
  for (auto& n : {a, b, c}) rt.block_on(n->shutdown());
}

void BM_RoundTripRelayedViaC(benchmark::State& state) { round_trips(state, false); }
void BM_RoundTripDirectAfterUpgrade(benchmark::State& state) { round_trips(state, true); }

void BM_RoundTripRawUdpEcho(benchmark::State& state) {
  UdpSocket a, b;
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    while (!stop.load()) {
      if (auto got = b.recv(std::chrono::milliseconds(20))) b.send_to(got->first, got->second);
    }
  });
  const std::vector<uint8_t> payload(64 + 68, 0x5A);
  for (auto _ : state) {
    a.send_to(payload, b.addr());
    while (!a.recv(std::chrono::milliseconds(200))) a.send_to(payload, b.addr());
  }
  stop = true;
  echo.join();
}

void BM_PingwavesHandled(benchmark::State& state) {
  TestRuntime rt;
  const auto psk = random_psk();
  auto c = test_config(psk);
  auto node = build(rt, c);
  TestPeer peer;
  const auto from = accept_test_peer(rt, node, peer, psk);
  // 4096 origins, each pingwave newer than the last of its origin.
  uint64_t n = 0;
  for (auto _ : state) {
    ++n;
    auto d = wire::SharedBytes::copy_of(pingwave_bytes(1'000'000 + n % 4096, n));
    node->receive().handle_datagram(std::move(d), from);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.counters["accepted"] = double(node->counters().pingwaves_accepted.load());
  rt.block_on(node->shutdown());
}

void BM_RawReceives72(benchmark::State& state) {
  UdpSocket a, b;
  const auto bytes = pingwave_bytes(1, 1);
  for (auto _ : state) {
    a.send_to(bytes, b.addr());
    benchmark::DoNotOptimize(b.recv(std::chrono::milliseconds(200)));
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

BENCHMARK(BM_RoundTripRelayedViaC)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RoundTripDirectAfterUpgrade)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RoundTripRawUdpEcho)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PingwavesHandled)->UseRealTime();
BENCHMARK(BM_RawReceives72)->UseRealTime();

}  // namespace
