// Point-to-point adapter over loopback: events per second from one adapter's
// on_batch to the other's poll for 64-byte and 1 KiB events, and the
// ingest-to-poll latency of two buses; beside raw UDP moving datagrams of the
// same sizes between two sockets in the same run (one system call per
// datagram, batched calls, GSO/GRO, and GSO/GRO with the crypto and copies).
// The receive queue is also timed alone, without sockets or crypto.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bus/event_bus.h"
#include "common/crypto.h"
#include "common/random.h"
#include "p2p/orv_adapter.h"
#include "p2p/receive_queues.h"
#include "p2p/test_support.h"
#include "raw_udp.h"
#include "wire/packet_header.h"

namespace {
using namespace orv;
using namespace orv::p2p;
using namespace orv::p2p::testing;
using Clock = std::chrono::steady_clock;

using bench::events_per_packet;
using bench::kBatchEvents;
using bench::RawMode;
using bench::run_raw_udp;

// Slow timers: no heartbeat or session end falls inside a run.
PairConfigs bench_pair_configs() {
  PairConfigs cfg = pair_configs();
  for (auto* c : {&cfg.initiator, &cfg.responder}) {
    c->heartbeat_interval = std::chrono::seconds(1);
    c->session_timeout = std::chrono::seconds(30);
  }
  return cfg;
}

struct AdapterPair {
  std::shared_ptr<OrvAdapter> a, b;
};

// Two adapters paired over loopback, a fresh pair for each of a few tries: on
// a busy machine a handshake can run out of time, or the responder's port be
// taken between its pick and its bind. Empty once every try failed, with the
// last failure in `why`.
std::optional<AdapterPair> pair_adapters(TestRuntime& rt, std::string& why) {
  constexpr int kTries = 3;
  for (int i = 0; i < kTries; ++i) {
    try {
      PairConfigs cfg = bench_pair_configs();
      AdapterPair p{make_adapter(cfg.initiator), make_adapter(cfg.responder)};
      connect_pair(rt, *p.a, *p.b);
      return p;
    } catch (const std::exception& e) {
      why = "pairing failed " + std::to_string(i + 1) + " times, last: " + e.what();
    }
  }
  return std::nullopt;
}

void BM_P2pLoopback(benchmark::State& state) {
  const size_t len = size_t(state.range(0));
  TestRuntime rt;
  std::string why;
  auto paired = pair_adapters(rt, why);
  if (!paired) {
    state.SkipWithError(why.c_str());
    return;
  }
  auto& a = paired->a;
  auto& b = paired->b;
  std::vector<std::string> evs(kBatchEvents, std::string(len, 'e'));
  auto batch = batch_of(0, evs);
  std::optional<std::string> cursor;
  uint64_t received = 0, sent = 0;
  // Where the caller's time goes: the on_batch calls, the polls, and how
  // many polls a batch takes (more than one in four when the receive side
  // falls behind).
  Clock::duration in_send{}, in_poll{};
  uint64_t polls = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    // As a face calls from its own thread: the work happens here, and the
    // runtime is waited on only for a socket that is full.
    if (!send_inline(rt, *a, batch)) state.SkipWithError("send failed");
    in_send += Clock::now() - start;
    sent += kBatchEvents;
    // Keep at most a few batches in flight so the socket buffer never overflows.
    const auto give_up = Clock::now() + std::chrono::seconds(1);
    while (received + 4 * kBatchEvents < sent && Clock::now() < give_up) {
      const auto poll_start = Clock::now();
      auto r = b->poll_shard_inline(0, cursor, 100000);
      in_poll += Clock::now() - poll_start;
      ++polls;
      if (r && r->next_id) cursor = r->next_id;
      if (r) received += r->events.size();
    }
  }
  const double batches = double(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["on_batch_us"] = std::chrono::duration<double, std::micro>(in_send).count() / batches;
  state.counters["poll_us"] = std::chrono::duration<double, std::micro>(in_poll).count() / batches;
  state.counters["polls"] = double(polls) / batches;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (received < sent && Clock::now() < deadline) {
    auto r = b->poll_shard_inline(0, cursor, 100000);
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

// The receive queue alone: another thread copies each packet's events into
// slabs and queues them, as the receive task does, and this thread polls
// them all from its last position and drops what it got, as a consumer
// does. Items are events through the queue.
void BM_ReceiveQueueCycle(benchmark::State& state) {
  const size_t len = size_t(state.range(0));
  const size_t per = events_per_packet(len);
  ReceiveQueues q(1 << 20);
  std::vector<uint8_t> plain;
  for (size_t i = 0; i < per; ++i) {
    const uint32_t n = uint32_t(len);
    plain.insert(plain.end(), reinterpret_cast<const uint8_t*>(&n), reinterpret_cast<const uint8_t*>(&n) + 4);
    plain.insert(plain.end(), len, uint8_t('e'));
  }
  std::atomic<uint64_t> wanted{0}, done{0};
  std::atomic<bool> stop{false};
  std::thread receiver([&] {
    std::optional<bus::SharedBytesSlab> slab;
    std::vector<bus::SharedBytes> events;
    uint64_t seq = 0;
    for (uint64_t round = 0;; ++round) {
      while (wanted.load(std::memory_order_acquire) == round) {
        if (stop.load(std::memory_order_relaxed)) return;
        std::this_thread::yield();
      }
      for (size_t left = kBatchEvents; left > 0;) {
        const size_t n = std::min(per, left);
        if (!slab || !slab->has_room(n, plain.size())) slab.emplace(1024, 60 * 1024);
        events.clear();
        for (size_t i = 0; i < n; ++i) events.push_back(slab->add(std::span<const uint8_t>(plain).subspan(i * (len + 4) + 4, len)));
        q.push(0, seq++, events);
        left -= n;
      }
      done.store(round + 1, std::memory_order_release);
    }
  });
  std::optional<std::string> cursor;
  uint64_t received = 0, round = 0;
  for (auto _ : state) {
    wanted.store(++round, std::memory_order_release);
    while (done.load(std::memory_order_acquire) != round) std::this_thread::yield();
    auto r = q.poll(0, cursor, 100000);
    received += r.events.size();
    if (r.next_id) cursor = r.next_id;
  }
  stop = true;
  receiver.join();
  state.SetItemsProcessed(int64_t(received));
}
BENCHMARK(BM_ReceiveQueueCycle)->Arg(64)->Arg(1024)->UseRealTime();

// A consumer's side of the receive queue alone: each iteration queues one
// batch's packets (untimed) and polls them all from the last position, then
// drops what it got, on this one thread. Items are events polled.
void BM_ReceiveQueuePoll(benchmark::State& state) {
  const size_t len = size_t(state.range(0));
  const size_t per = events_per_packet(len);
  ReceiveQueues q(1 << 20);
  const std::vector<uint8_t> event(len, uint8_t('e'));
  std::vector<bus::SharedBytes> events;
  std::optional<std::string> cursor;
  uint64_t received = 0, seq = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (size_t left = kBatchEvents; left > 0;) {
      const size_t n = std::min(per, left);
      bus::SharedBytesSlab slab(n, n * len);
      events.clear();
      for (size_t i = 0; i < n; ++i) events.push_back(slab.add(event));
      q.push(0, seq++, events);
      left -= n;
    }
    state.ResumeTiming();
    auto r = q.poll(0, cursor, 100000);
    received += r.events.size();
    if (r.next_id) cursor = r.next_id;
  }
  state.SetItemsProcessed(int64_t(received));
}
BENCHMARK(BM_ReceiveQueuePoll)->Arg(64)->Arg(1024);

void BM_PlainUdpLoopback(benchmark::State& state) { run_raw_udp(state, RawMode::Plain); }
void BM_PlainUdpMmsgLoopback(benchmark::State& state) { run_raw_udp(state, RawMode::Mmsg); }
void BM_PlainUdpGsoLoopback(benchmark::State& state) { run_raw_udp(state, RawMode::Gso); }
void BM_CryptoCopyUdpLoopback(benchmark::State& state) { run_raw_udp(state, RawMode::CryptoCopy); }
BENCHMARK(BM_PlainUdpLoopback)->Arg(64)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainUdpMmsgLoopback)->Arg(64)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainUdpGsoLoopback)->Arg(64)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CryptoCopyUdpLoopback)->Arg(64)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);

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
// Two buses over paired adapters, a fresh pair for each of a few tries (as
// pair_adapters). Empty once every try failed, with the last failure in `why`.
std::optional<std::pair<std::shared_ptr<bus::EventBus>, std::shared_ptr<bus::EventBus>>> pair_buses(TestRuntime& rt,
                                                                                                   std::string& why) {
  constexpr int kTries = 3;
  for (int i = 0; i < kTries; ++i) {
    PairConfigs cfg = bench_pair_configs();
    std::optional<bus::AdapterResult<std::shared_ptr<bus::EventBus>>> b;
    // The responder first: its init waits for the initiator's handshake.
    std::thread t([&] { b = rt.block_on(bus::EventBus::create(bus_config(cfg.responder))); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto a = rt.block_on(bus::EventBus::create(bus_config(cfg.initiator)));
    t.join();
    if (a && *b) return std::make_pair(std::move(*a), std::move(**b));
    why = "pairing failed " + std::to_string(i + 1) + " times, last: " +
          (a ? "responder: " + b->error().to_string() : "initiator: " + a.error().to_string());
    if (a) (void)rt.block_on((*a)->shutdown());
    if (*b) (void)rt.block_on((**b)->shutdown());
  }
  return std::nullopt;
}

void BM_P2pIngestToPollLatency(benchmark::State& state) {
  TestRuntime rt;
  std::string why;
  auto paired = pair_buses(rt, why);
  if (!paired) {
    state.SkipWithError(why.c_str());
    return;
  }
  auto& [a, b] = *paired;
  std::optional<std::string> cursor;
  std::vector<double> micros;
  const std::string ev(64, 'l');
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!a->ingest_raw(bus::RawEvent::from_bytes(ev))) {
      state.SkipWithError("ingest refused");
      break;
    }
    // A datagram lost on a busy machine never shows up: the run ends with
    // that said instead of polling for ever.
    const auto give_up = start + std::chrono::seconds(5);
    bool seen = false;
    while (!seen && Clock::now() < give_up) {
      bus::PollRequest req;
      req.cursor = cursor;
      // As the faces poll: on this thread when the adapter reads inline.
      auto page = b->polls_inline() ? b->poll_inline(std::move(req)) : rt.block_on(b->poll(std::move(req)));
      if (page && !page->events.empty()) seen = true;
      if (page) cursor = page->next_id;
    }
    if (!seen) {
      state.SkipWithError("event not seen within 5 s");
      break;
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
