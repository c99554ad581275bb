// Point-to-point adapter over loopback: events per second from one adapter's
// on_batch to the other's poll for 64-byte and 1 KiB events, and the
// ingest-to-poll latency of two buses; beside plain UDP moving datagrams of
// the same sizes between two sockets (no crypto, no queues) in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "bus/event_bus.h"
#include "p2p/orv_adapter.h"
#include "p2p/test_support.h"
#include "wire/packet_header.h"

namespace {
using namespace orv;
using namespace orv::p2p;
using namespace orv::p2p::testing;
using Clock = std::chrono::steady_clock;

constexpr size_t kBatchEvents = 1000;

// Events of one size that share a packet, as the adapter packs them.
size_t events_per_packet(size_t event_len) { return std::max<size_t>(1, wire::kMaxPayloadLen / (event_len + 4)); }

void BM_P2pLoopback(benchmark::State& state) {
  const size_t len = size_t(state.range(0));
  TestRuntime rt;
  PairConfigs cfg = pair_configs();
  for (auto* c : {&cfg.initiator, &cfg.responder}) {
    c->heartbeat_interval = std::chrono::seconds(1);
    c->session_timeout = std::chrono::seconds(30);
  }
  auto a = make_adapter(cfg.initiator);
  auto b = make_adapter(cfg.responder);
  connect_pair(rt, *a, *b);
  std::vector<std::string> evs(kBatchEvents, std::string(len, 'e'));
  auto batch = batch_of(0, evs);
  std::optional<std::string> cursor;
  uint64_t received = 0, sent = 0;
  for (auto _ : state) {
    if (!rt.block_on(a->on_batch(batch))) state.SkipWithError("send failed");
    sent += kBatchEvents;
    // Keep at most a few batches in flight so the socket buffer never overflows.
    const auto give_up = Clock::now() + std::chrono::seconds(1);
    while (received + 4 * kBatchEvents < sent && Clock::now() < give_up) {
      auto r = rt.block_on(b->poll_shard(0, cursor, 100000));
      if (r && r->next_id) cursor = r->next_id;
      if (r) received += r->events.size();
    }
  }
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (received < sent && Clock::now() < deadline) {
    auto r = rt.block_on(b->poll_shard(0, cursor, 100000));
    if (r && r->next_id) cursor = r->next_id;
    if (r) received += r->events.size();
  }
  state.SetItemsProcessed(int64_t(received));
  state.SetBytesProcessed(int64_t(received * len));
  state.counters["lost"] = double(sent - received);
  rt.block_on(a->shutdown());
  rt.block_on(b->shutdown());
}
BENCHMARK(BM_P2pLoopback)->Arg(64)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);

// Plain UDP: the same number of datagrams of the same size per batch, sent
// from one socket and read by another thread.
void BM_PlainUdpLoopback(benchmark::State& state) {
  const size_t len = size_t(state.range(0));
  const size_t per = events_per_packet(len);
  const size_t datagram = 68 + per * (len + 4) + 16;
  const size_t packets_per_batch = (kBatchEvents + per - 1) / per;
  UdpSocket tx, rx;
  // As large as the adapter asks for (the system caps both alike).
  tx.set_buffers(64 << 20);
  rx.set_buffers(64 << 20);
  std::atomic<uint64_t> got{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      if (rx.recv(std::chrono::milliseconds(20))) got.fetch_add(1);
    }
  });
  std::vector<uint8_t> bytes(datagram, 0x5A);
  uint64_t sent = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < packets_per_batch; ++i) tx.send_to(bytes, rx.addr());
    sent += packets_per_batch;
    const auto give_up = Clock::now() + std::chrono::seconds(1);
    while (got.load() + 4 * packets_per_batch < sent && Clock::now() < give_up) std::this_thread::yield();
  }
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  while (got.load() < sent && Clock::now() < deadline) std::this_thread::yield();
  stop = true;
  reader.join();
  // Counted in events, as the adapter's figure is.
  const uint64_t events = std::min<uint64_t>(got.load() * per, state.iterations() * kBatchEvents);
  state.SetItemsProcessed(int64_t(events));
  state.SetBytesProcessed(int64_t(events * len));
  state.counters["lost"] = double(sent - std::min<uint64_t>(got.load(), sent));
}
BENCHMARK(BM_PlainUdpLoopback)->Arg(64)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

bus::EventBusConfig bus_config(const OrvAdapterConfig& adapter) {
  auto b = bus::EventBusConfig::set_adapter(bus::EventBusConfigBuilder{}.num_shards(1).ring_buffer_capacity(1 << 14),
                                            orv_adapter_config(adapter));
  return *bus::EventBusConfig::resolve_defaults(b);
}

// One event at a time: ingest on bus A, poll bus B until it shows up.
void BM_P2pIngestToPollLatency(benchmark::State& state) {
  TestRuntime rt;
  PairConfigs cfg = pair_configs();
  for (auto* c : {&cfg.initiator, &cfg.responder}) {
    c->heartbeat_interval = std::chrono::seconds(1);
    c->session_timeout = std::chrono::seconds(30);
  }
  std::shared_ptr<bus::EventBus> b;
  std::thread t([&] { b = *rt.block_on(bus::EventBus::create(bus_config(cfg.responder))); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto a = *rt.block_on(bus::EventBus::create(bus_config(cfg.initiator)));
  t.join();
  std::optional<std::string> cursor;
  std::vector<double> micros;
  const std::string ev(64, 'l');
  for (auto _ : state) {
    const auto start = Clock::now();
    (void)a->ingest_raw(bus::RawEvent::from_bytes(ev));
    for (bool seen = false; !seen;) {
      bus::PollRequest req;
      req.cursor = cursor;
      auto page = rt.block_on(b->poll(std::move(req)));
      if (page && !page->events.empty()) seen = true;
      if (page) cursor = page->next_id;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  state.counters["p50_us"] = percentile(micros, 0.50);
  state.counters["p99_us"] = percentile(micros, 0.99);
  rt.block_on(a->shutdown());
  rt.block_on(b->shutdown());
}
BENCHMARK(BM_P2pIngestToPollLatency)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Plain UDP echo of a 64-byte event's packet: half the round trip.
void BM_PlainUdpEchoLatency(benchmark::State& state) {
  UdpSocket client, server;
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    while (!stop) {
      if (auto d = server.recv(std::chrono::milliseconds(20))) server.send_to(d->first, d->second);
    }
  });
  std::vector<uint8_t> bytes(68 + 68 + 16, 0x11);
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    client.send_to(bytes, server.addr());
    while (!client.recv(std::chrono::milliseconds(100))) {
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / 2);
  }
  stop = true;
  echo.join();
  state.counters["p50_us"] = percentile(micros, 0.50);
  state.counters["p99_us"] = percentile(micros, 0.99);
}
BENCHMARK(BM_PlainUdpEchoLatency)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
