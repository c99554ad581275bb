// Streams between two started nodes on loopback.
//
// Throughput: 20,000 events of 256 bytes, 20 a batch, sent with the blocking
// send and counted in the receiver's inbox: a reliable stream through a relay
// that loses nothing and one that loses 5% of the data packets, beside a
// fire-and-forget stream (unbounded window) through the same lossless relay.
// Inbox: events taken from an inbox one at a time beside the same events
// taken from the node's shard queue in pages (the bus path), both filled by
// the receive path on the calling thread.
// Idle: the CPU a started node with no traffic costs its process per second
// of wall time, beside the same process with only the runtime running.
#include <benchmark/benchmark.h>

#include <random>
#include <thread>

#include "mesh/test_support.h"
#include "process_cpu.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
using namespace orv;
using namespace orv::mesh;
using namespace orv::mesh::testing;
using p2p::testing::LossyProxy;

constexpr uint32_t kEvents = 20000;
constexpr uint32_t kBatch = 20;

LossyProxy::Plan losing(uint32_t percent) {
  auto rng = std::make_shared<std::mt19937>(11);
  return [rng, percent](uint64_t, std::vector<uint8_t> p) -> std::vector<std::vector<uint8_t>> {
    if ((*rng)() % 100 < percent) return {};
    return {std::move(p)};
  };
}

void stream_through_relay(benchmark::State& state, bool reliable, uint32_t loss) {
  TestRuntime rt;
  auto psk = random_psk();
  auto ca = test_config(psk), cb = test_config(psk);
  ca.session_timeout = cb.session_timeout = std::chrono::seconds(60);
  auto a = build(rt, ca), b = build(rt, cb);
  LossyProxy proxy(loopback(b), losing(loss));
  std::thread t([&] { (void)rt.block_on(b->accept(a->node_id())); });
  (void)rt.block_on(a->connect(proxy.addr(), b->static_public_key(), b->node_id()));
  t.join();
  a->start(rt.runtime());
  b->start(rt.runtime());
  std::vector<wire::SharedBytes> batch;
  for (uint32_t i = 0; i < kBatch; ++i) batch.push_back(wire::SharedBytes::copy_of(std::vector<uint8_t>(256, uint8_t(i))));
  uint64_t stream_id = 100;
  uint64_t received = 0;
  for (auto _ : state) {
    auto inbox = b->open_stream_inbox(stream_id, kEvents);
    auto s = a->open_stream(b->node_id(), stream_id, {reliable, reliable ? wire::DEFAULT_STREAM_WINDOW_BYTES : 0, 1});
    for (uint32_t i = 0; i < kEvents; i += kBatch) {
      auto r = rt.block_on(a->send_with_retry(*s, batch, 4096));
      if (!r) state.SkipWithError(r.error().text().c_str());
    }
    uint32_t got = 0;
    while (got < kEvents && inbox->recv_timeout(std::chrono::milliseconds(reliable ? 5000 : 300))) ++got;
    received += got;
    ++stream_id;
  }
  state.counters["events_per_s"] = benchmark::Counter(double(received), benchmark::Counter::kIsRate);
  state.counters["delivered"] = double(received) / double(state.iterations() * kEvents);
  state.counters["retransmitted"] = double(a->stream_counters().retransmitted_packets.load());
  rt.block_on(a->shutdown());
  rt.block_on(b->shutdown());
}

void BM_StreamReliable(benchmark::State& state) { stream_through_relay(state, true, uint32_t(state.range(0))); }
BENCHMARK(BM_StreamReliable)->Arg(0)->Arg(5)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_StreamFireAndForget(benchmark::State& state) { stream_through_relay(state, false, 0); }
BENCHMARK(BM_StreamFireAndForget)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The inbox against the shard queue, fed through handle_datagram by a test
// peer that holds the session keys.
void inbox_or_shard(benchmark::State& state, bool inbox_path) {
  TestRuntime rt;
  auto psk = random_psk();
  MeshConfig config = test_config(psk);
  config.session_timeout = std::chrono::seconds(60);
  config.shard_queue_events = 1 << 20;
  config.shard_queue_bytes = size_t(1) << 30;
  auto node = build(rt, config);
  TestPeer peer;
  accept_test_peer(rt, node, peer, psk);
  auto inbox = inbox_path ? node->open_stream_inbox(5, 1 << 20) : nullptr;
  const std::vector<std::vector<uint8_t>> payload{std::vector<uint8_t>(64, 7)};
  const auto from = peer.addr();
  uint64_t taken = 0;
  uint64_t base = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Fresh sequence numbers each round: the stream refuses repeats.
    for (uint64_t i = 0; i < 4096; ++i) {
      auto p = peer.packet(kStreamData, 5, base + i, payload);
      node->handle_datagram(wire::SharedBytes::copy_of(std::span<const uint8_t>(p)), from);
    }
    base += 4096;
    state.ResumeTiming();
    if (inbox_path) {
      while (auto item = inbox->try_recv()) {
        benchmark::DoNotOptimize(item);
        ++taken;
      }
    } else {
      for (;;) {
        auto page = node->poll_shard(uint16_t(5 % node->num_shards()), 256);
        if (page.events.empty()) break;
        taken += page.events.size();
      }
    }
  }
  state.counters["events_per_s"] = benchmark::Counter(double(taken), benchmark::Counter::kIsRate);
  rt.block_on(node->shutdown());
}

void BM_InboxReceive(benchmark::State& state) { inbox_or_shard(state, true); }
BENCHMARK(BM_InboxReceive)->Iterations(20)->Unit(benchmark::kMicrosecond);
void BM_ShardPollBaseline(benchmark::State& state) { inbox_or_shard(state, false); }
BENCHMARK(BM_ShardPollBaseline)->Iterations(20)->Unit(benchmark::kMicrosecond);

void idle_cpu(benchmark::State& state, bool with_node) {
  TestRuntime rt;
  std::shared_ptr<MeshNode> node;
  if (with_node) {
    node = build(rt, test_config(random_psk()));
    node->start(rt.runtime());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // start-up work settles
  double cpu_ns = 0, wall_ns = 0;
  for (auto _ : state) {
    const double cpu0 = orv::bench::process_cpu_ns();
    const auto wall0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    cpu_ns += orv::bench::process_cpu_ns() - cpu0;
    wall_ns += double(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - wall0)
                          .count());
  }
  state.counters["cpu_ms_per_s"] = cpu_ns / wall_ns * 1e3;
  if (node) rt.block_on(node->shutdown());
}

void BM_IdleStartedNode(benchmark::State& state) { idle_cpu(state, true); }
BENCHMARK(BM_IdleStartedNode)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
void BM_IdleProcessBaseline(benchmark::State& state) { idle_cpu(state, false); }
BENCHMARK(BM_IdleProcessBaseline)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
