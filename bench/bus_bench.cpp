// Event bus hot paths beside a plain lock-free queue doing the same pushes:
// ingest throughput (single and batch) over producer threads, shards and
// payload sizes, counting on both sides only the events that reached the
// consumer while the producers ran; ingest-to-adapter latency; poll-merge throughput with and
// without a filter; the resident memory of a bus; the clock read behind
// every stamp.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <concurrentqueue/concurrentqueue.h>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "bus/event_bus.h"
#include "process_cpu.h"
#include "bus/noop_adapter.h"
#include "bus/stamp_clock.h"
#include "bus/test_support.h"

namespace {

using namespace std::chrono_literals;
using orv::bus::EventBus;
using orv::bus::EventBusConfig;
using orv::bus::EventBusConfigBuilder;
using orv::bus::RawEvent;

constexpr size_t kBatch = 100;

std::string payload_of(size_t size, size_t salt) {
  std::string p(size, 'x');
  for (size_t i = 0; i < std::min<size_t>(size, 16); ++i) p[i] = static_cast<char>('a' + (salt >> (i * 4) & 15));
  return p;
}

// The process's CPU per event over a run, consumers' work included: on a
// shared machine it moves less than throughput does.
void report_cpu(benchmark::State& state, double started_ns, bool batch) {
  const double events = static_cast<double>(state.iterations()) * static_cast<double>(state.threads()) * (batch ? kBatch : 1);
  if (events > 0) state.counters["cpu_ns_per_event"] = (orv::bench::process_cpu_ns() - started_ns) / events;
}

// One bus per benchmark run, built by thread 0 before the start barrier.
struct BusHolder {
  std::unique_ptr<orv::bus::testing::TestRuntime> rt;
  std::shared_ptr<EventBus> bus;
  void start(uint16_t shards) {
    rt = std::make_unique<orv::bus::testing::TestRuntime>(4);
    auto c = EventBusConfig::resolve_defaults(EventBusConfigBuilder{}.num_shards(shards));
    bus = *rt->block_on(EventBus::create(*c));
  }
  void stop() {
    (void)rt->block_on(bus->shutdown());
    bus.reset();
    rt.reset();
  }
};
BusHolder g_bus;

// Args: shards, payload bytes, batch (0 single, 1 batches of 100).
void BM_BusIngest(benchmark::State& state) {
  const auto shards = static_cast<uint16_t>(state.range(0));
  const auto size = static_cast<size_t>(state.range(1));
  const bool batch = state.range(2) != 0;
  if (state.thread_index() == 0) g_bus.start(shards);
  const double cpu_start = orv::bench::process_cpu_ns();
  std::vector<std::string> payloads;
  for (size_t i = 0; i < 1024; ++i) payloads.push_back(payload_of(size, i * 7919 + state.thread_index()));
  size_t i = 0;
  for (auto _ : state) {
    if (batch) {
      std::vector<RawEvent> events;
      events.reserve(kBatch);
      for (size_t k = 0; k < kBatch; ++k) events.push_back(RawEvent::from_bytes(payloads[(i + k) & 1023]));
      benchmark::DoNotOptimize(g_bus.bus->ingest_raw_batch(std::move(events)));
      i += kBatch;
    } else {
      benchmark::DoNotOptimize(g_bus.bus->ingest_raw(RawEvent::from_bytes(payloads[i++ & 1023])));
    }
  }
  if (state.thread_index() == 0) {
    // Only what reached the adapter while the producers ran counts: an
    // event the bus refused (a full ring) or still held when they stopped
    // was not delivered in the measured time. Thread 0 counts for all.
    const auto& block = *g_bus.bus->stats_block();
    const uint64_t delivered = block.events_dispatched.load(std::memory_order_relaxed);
    const uint64_t offered = static_cast<uint64_t>(state.iterations()) * static_cast<uint64_t>(state.threads()) *
                             (batch ? kBatch : 1);
    state.SetItemsProcessed(static_cast<int64_t>(delivered));
    state.SetBytesProcessed(static_cast<int64_t>(delivered * size));
    state.counters["delivered_pct"] = 100.0 * static_cast<double>(delivered) / static_cast<double>(std::max<uint64_t>(offered, 1));
    // Whether the consumer kept up: what was stored but not yet handed to
    // the adapter when the producers stopped, and how long the rest took.
    const double stored = static_cast<double>(std::max<uint64_t>(block.shard_totals().events_ingested, 1));
    state.counters["behind_pct"] = 100.0 * std::max(0.0, stored - static_cast<double>(delivered)) / stored;
    const auto flush_start = std::chrono::steady_clock::now();
    (void)g_bus.rt->block_on(g_bus.bus->flush());
    state.counters["flush_ms"] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - flush_start).count();
    report_cpu(state, cpu_start, batch);
    const auto s = g_bus.bus->stats();
    state.counters["dropped_pct"] =
        100.0 * static_cast<double>(s.events_dropped) / static_cast<double>(std::max<uint64_t>(s.events_ingested + s.events_dropped, 1));
    g_bus.stop();
  }
}

// The same pushes into a moodycamel::ConcurrentQueue with one consumer
// draining it, as the bus's drain tasks drain the rings. Each event is a
// plain heap copy, as a user of the queue would make it: the baseline must
// not share the bus's own block pool.
using PlainEvent = std::vector<uint8_t>;
PlainEvent plain_copy(const std::string& p) { return PlainEvent(p.begin(), p.end()); }
struct QueueHolder {
  std::unique_ptr<moodycamel::ConcurrentQueue<PlainEvent>> q;
  std::thread consumer;
  std::atomic<bool> stop_flag{false};
  std::atomic<uint64_t> taken{0};  // events the consumer has dequeued
  void start() {
    q = std::make_unique<moodycamel::ConcurrentQueue<PlainEvent>>();
    stop_flag = false;
    taken = 0;
    consumer = std::thread([this] {
      std::vector<PlainEvent> out(1000);
      while (!stop_flag.load(std::memory_order_relaxed)) {
        size_t n = q->try_dequeue_bulk(out.begin(), out.size());
        for (size_t i = 0; i < n; ++i) PlainEvent().swap(out[i]);
        taken.fetch_add(n, std::memory_order_relaxed);
        if (n == 0) std::this_thread::sleep_for(100us);
      }
    });
  }
  void stop() {
    stop_flag = true;
    consumer.join();
    q.reset();
  }
};
QueueHolder g_queue;

void BM_QueuePush(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(1));
  const bool batch = state.range(2) != 0;
  if (state.thread_index() == 0) g_queue.start();
  const double cpu_start = orv::bench::process_cpu_ns();
  std::vector<std::string> payloads;
  for (size_t i = 0; i < 1024; ++i) payloads.push_back(payload_of(size, i * 7919 + state.thread_index()));
  // The queue exists only once thread 0 has passed the start barrier.
  std::optional<moodycamel::ProducerToken> token_slot;
  size_t i = 0;
  for (auto _ : state) {
    if (!token_slot) token_slot.emplace(*g_queue.q);
    auto& token = *token_slot;
    if (batch) {
      std::vector<PlainEvent> events;
      events.reserve(kBatch);
      for (size_t k = 0; k < kBatch; ++k) events.push_back(plain_copy(payloads[(i + k) & 1023]));
      // Plain enqueues: g++ 12 misreads the queue's bulk path (a false
      // -Wstringop-overflow inside the library), and per-item enqueue with a
      // producer token is its fast path anyway.
      for (auto& e : events) g_queue.q->enqueue(token, std::move(e));
      i += kBatch;
    } else {
      g_queue.q->enqueue(token, plain_copy(payloads[i++ & 1023]));
    }
  }
  if (state.thread_index() == 0) {
    // As for the bus: only what the consumer took while the producers ran.
    const uint64_t delivered = g_queue.taken.load(std::memory_order_relaxed);
    state.SetItemsProcessed(static_cast<int64_t>(delivered));
    state.SetBytesProcessed(static_cast<int64_t>(delivered * size));
    const double pushed = static_cast<double>(state.iterations()) * static_cast<double>(state.threads()) * (batch ? kBatch : 1);
    state.counters["delivered_pct"] = 100.0 * static_cast<double>(delivered) / std::max(pushed, 1.0);
    state.counters["behind_pct"] = 100.0 * static_cast<double>(g_queue.q->size_approx()) / std::max(pushed, 1.0);
    const auto drain_start = std::chrono::steady_clock::now();
    while (g_queue.q->size_approx() > 0) std::this_thread::sleep_for(100us);
    state.counters["flush_ms"] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - drain_start).count();
    report_cpu(state, cpu_start, batch);
    g_queue.stop();
  }
}

void IngestArgs(benchmark::internal::Benchmark* b) {
  for (int64_t batch : {0, 1})
    for (int64_t size : {64, 1024})
      for (int64_t shards : {1, 4, 8}) b->Args({shards, size, batch});
  b->ArgNames({"shards", "bytes", "batch"});
  b->Threads(1)->Threads(4)->Threads(8)->UseRealTime()->MinTime(0.3);
}
BENCHMARK(BM_BusIngest)->Apply(IngestArgs);

// The clock read behind every stamp, alone: the process's stamp clock (the
// processor's counter where usable), the
// same clock made to read clock_gettime, and clock_gettime itself.
void BM_StampClockRead(benchmark::State& state) {
  auto& clock = orv::bus::StampClock::process();
  for (auto _ : state) benchmark::DoNotOptimize(clock.now());
}
BENCHMARK(BM_StampClockRead)->Threads(1)->Threads(8)->UseRealTime();

void BM_StampClockReferenceRead(benchmark::State& state) {
  static orv::bus::StampClock clock(orv::bus::StampClock::Options{.use_counter = false});
  for (auto _ : state) benchmark::DoNotOptimize(clock.now());
}
BENCHMARK(BM_StampClockReferenceRead)->Threads(1)->Threads(8)->UseRealTime();

void BM_ClockGettimeMonotonic(benchmark::State& state) {
  for (auto _ : state) {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    benchmark::DoNotOptimize(ts);
  }
}
BENCHMARK(BM_ClockGettimeMonotonic)->Threads(1)->Threads(8)->UseRealTime();

void QueueArgs(benchmark::internal::Benchmark* b) {
  for (int64_t batch : {0, 1})
    for (int64_t size : {64, 1024}) b->Args({0, size, batch});
  b->ArgNames({"shards", "bytes", "batch"});
  b->Threads(1)->Threads(4)->Threads(8)->UseRealTime()->MinTime(0.3);
}
BENCHMARK(BM_QueuePush)->Apply(QueueArgs);

// Records the delay from a stamp written into each payload to its arrival in
// on_batch.
class LatencyAdapter : public orv::bus::testing::RecordingAdapter {
 public:
  asio::awaitable<orv::bus::AdapterResult<void>> on_batch(std::shared_ptr<const orv::bus::Batch> batch) override {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    std::lock_guard<std::mutex> g(mu);
    for (const auto& e : batch->events) {
      int64_t sent = 0;
      std::memcpy(&sent, e.payload.data(), sizeof sent);
      samples.push_back(now - sent);
    }
    co_return orv::bus::AdapterResult<void>{};
  }
  std::mutex mu;
  std::vector<int64_t> samples;
};

// Arg: pause between events in microseconds (0: as fast as possible).
void BM_BusIngestToBatchLatency(benchmark::State& state) {
  const auto pause = std::chrono::microseconds(state.range(0));
  orv::bus::testing::TestRuntime rt(4);
  auto adapter = std::make_shared<LatencyAdapter>();
  auto c = EventBusConfig::resolve_defaults(EventBusConfigBuilder{}.num_shards(4));
  auto bus = *rt.block_on(EventBus::create_with_adapter(*c, adapter));
  std::string payload(64, 'x');
  uint64_t sent = 0;
  for (auto _ : state) {
    for (int k = 0; k < 1000; ++k) {
      const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
      std::memcpy(payload.data(), &now, sizeof now);
      std::memcpy(payload.data() + 8, &sent, sizeof sent);
      (void)bus->ingest_raw(RawEvent::from_bytes(payload));
      ++sent;
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
  }
  (void)rt.block_on(bus->shutdown());
  std::vector<int64_t> s;
  {
    std::lock_guard<std::mutex> g(adapter->mu);
    s = adapter->samples;
  }
  std::sort(s.begin(), s.end());
  auto pct = [&](double p) { return s.empty() ? 0.0 : static_cast<double>(s[static_cast<size_t>(p * (s.size() - 1))]) / 1000.0; };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["delivered"] = static_cast<double>(s.size());
  state.SetItemsProcessed(static_cast<int64_t>(sent));
}
BENCHMARK(BM_BusIngestToBatchLatency)->Arg(0)->Arg(50)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

// Arg: filter (0 none, 1 half the events match).
void BM_BusPollMerge(benchmark::State& state) {
  const bool filtered = state.range(0) != 0;
  orv::bus::testing::TestRuntime rt(4);
  auto adapter = std::make_shared<orv::bus::testing::MemoryAdapter>();
  constexpr int kPerShard = 20000;
  for (uint16_t shard = 0; shard < 4; ++shard)
    for (int i = 0; i < kPerShard; ++i)
      adapter->add(shard, R"({"i":)" + std::to_string(i) + R"(,"even":)" + (i % 2 ? "false" : "true") + "}",
                   static_cast<uint64_t>(i) * 4 + shard + 1);
  std::optional<orv::bus::Filter> filter;
  if (filtered) filter = *orv::bus::Filter::parse(R"({"path":"even","value":true})");
  std::optional<std::string> cursor;
  uint64_t events = 0;
  for (auto _ : state) {
    orv::bus::PollRequest q;
    q.limit = 1000;
    q.cursor = cursor;
    q.filter = filter;
    q.ordering = orv::bus::PollOrdering::InsertionTs;
    auto r = rt.block_on(orv::bus::merge_shard_polls(adapter, {0, 1, 2, 3}, std::move(q)));
    events += r->events.size();
    cursor = r->has_more ? r->next_id : std::nullopt;
  }
  state.SetItemsProcessed(static_cast<int64_t>(events));
}
BENCHMARK(BM_BusPollMerge)->Arg(0)->Arg(1)->UseRealTime();

// Resident set size of this process, in MiB.
double resident_mib() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// What a bus with the default settings (8 shards, rings of 2^20) adds to the
// process's resident memory: idle, then after 1,000,000 events of 64 bytes
// went through it in batches of 1,000. A measurement, not a limit.
void BM_BusResident(benchmark::State& state) {
  for (auto _ : state) {
    orv::bus::testing::TestRuntime rt(4);
    const double before = resident_mib();
    auto c = EventBusConfig::resolve_defaults(EventBusConfigBuilder{}.num_shards(8));
    auto bus = *rt.block_on(EventBus::create(*c));
    std::this_thread::sleep_for(50ms);
    state.counters["idle_mib"] = resident_mib() - before;
    std::vector<std::string> payloads;
    for (size_t i = 0; i < 1000; ++i) payloads.push_back(payload_of(64, i * 7919));
    for (int round = 0; round < 1000; ++round) {
      std::vector<RawEvent> events;
      events.reserve(payloads.size());
      for (const auto& p : payloads) events.push_back(RawEvent::from_bytes(p));
      bus->ingest_raw_batch(std::move(events));
    }
    (void)rt.block_on(bus->flush());
    state.counters["after_1m_mib"] = resident_mib() - before;
    (void)rt.block_on(bus->shutdown());
  }
}
BENCHMARK(BM_BusResident)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
