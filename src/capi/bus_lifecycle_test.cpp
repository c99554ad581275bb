#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capi/bus_test_support.h"
#include "capi/status.h"
#include "capi/test_util.h"
#include "orv/orv.h"

namespace orv::capi {
namespace {

using namespace std::chrono_literals;
using bus::testing::MemoryAdapter;
using testing::bus_over;
using testing::bytes;
using testing::GatedAdapter;

OrvBusHandle* const kLifecycleMisaligned = reinterpret_cast<OrvBusHandle*>(uintptr_t{0x100 + 1});

TEST(CapiBusStats, DocumentAndBufferRules) {
  OrvBusHandle* h = orv_init(nullptr);
  ASSERT_NE(h, nullptr);
  const std::string zeros =
      R"({"batches_dispatched":0,"events_dropped":0,"events_ingested":0,"shard_batches_dispatched":0,"shard_events_dropped":0,"shard_events_ingested":0})";
  ASSERT_EQ(zeros.size(), 143u);
  char buf[200];
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(orv_stats(h, buf, 143), kBufferTooSmall);
  EXPECT_EQ(buf[0], '#');
  EXPECT_EQ(orv_stats(h, nullptr, 0), kNullArgument);
  EXPECT_EQ(orv_stats(kLifecycleMisaligned, buf, sizeof buf), kNullArgument);
  ASSERT_EQ(orv_stats(h, buf, 144), 143);
  EXPECT_EQ(std::string(buf), zeros);
  Stats s{1, 1, 1};
  EXPECT_EQ(orv_stats_ex(h, nullptr), kNullArgument);
  ASSERT_EQ(orv_stats_ex(h, &s), kOk);
  EXPECT_EQ(s.events_ingested, 0u);
  EXPECT_EQ(orv_shutdown(h), kOk);
}

TEST(CapiBusStats, CountersFollowIngestAndFlush) {
  auto adapter = std::make_shared<MemoryAdapter>();
  OrvBusHandle* h = bus_over(adapter, 2);
  ASSERT_NE(h, nullptr);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(orv_ingest_raw(h, bytes("e"), 1), kOk);
  ASSERT_EQ(orv_flush(h), kOk);
  // The flush gives the last batches only a short grace period, so on a busy
  // machine the counters may still be catching up when it returns.
  Stats s{};
  EXPECT_TRUE(bus::testing::eventually([&] {
    return orv_stats_ex(h, &s) == kOk && s.batches_dispatched >= 1 && adapter->total() == 50;
  }));
  EXPECT_EQ(s.events_ingested, 50u);
  char buf[256];
  ASSERT_GT(orv_stats(h, buf, sizeof buf), 0);
  EXPECT_NE(std::string(buf).find("\"events_ingested\":50,"), std::string::npos) << buf;
  EXPECT_EQ(orv_shutdown(h), kOk);
}

TEST(CapiBusShutdown, EveryCallAfterwardsIsClosed) {
  OrvBusHandle* h = orv_init(R"({"num_shards":2})");
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(orv_shutdown(h), kOk);
  ASSERT_EQ(orv_shutdown(h), kOk);
  char buf[512];
  IngestResult r{};
  PollResult pr{};
  const uint8_t* payloads[1] = {bytes("x")};
  const ptrdiff_t lens[1] = {1};
  EXPECT_EQ(orv_ingest(h, "1", 1), kClosed);
  EXPECT_EQ(orv_ingest(h, "1", -1), kClosed);  // the handle comes before the length
  EXPECT_EQ(orv_ingest(h, nullptr, 1), kNullArgument);  // pointers come before the handle
  EXPECT_EQ(orv_ingest_raw(h, bytes("1"), 1), kClosed);
  EXPECT_EQ(orv_ingest_raw_ex(h, bytes("1"), 1, &r), kClosed);
  EXPECT_EQ(orv_ingest_batch(h, "[1]"), kClosed);
  EXPECT_EQ(orv_ingest_raw_batch(h, payloads, lens, 1), kClosed);
  EXPECT_EQ(orv_ingest_raw_batch(h, payloads, lens, 0), 0);
  EXPECT_EQ(orv_flush(h), kClosed);
  EXPECT_EQ(orv_num_shards(h), 0);
  EXPECT_EQ(orv_poll(h, nullptr, buf, sizeof buf), kClosed);
  EXPECT_EQ(orv_poll_ex(h, 1, nullptr, &pr), kClosed);
  EXPECT_EQ(orv_shutdown(nullptr), kNullArgument);
  EXPECT_EQ(orv_shutdown(kLifecycleMisaligned), kNullArgument);
}

// Fails every batch, so shutdown's final deliveries are lost and counted.
class RefusingAdapter : public bus::testing::MemoryAdapter {
 public:
  asio::awaitable<bus::AdapterResult<void>> on_batch(std::shared_ptr<const bus::Batch>) override {
    co_return bus::AdapterResult<void>(fail(bus::AdapterError::connection("refused")));
  }
};

// What shutdown dropped shows only after it: the statistics exports answer
// with the final counts once it has finished, and -8 only while it runs.
TEST(CapiBusShutdown, StatsAfterShutdownGiveTheFinalCounts) {
  OrvBusHandle* h = bus_over(std::make_shared<RefusingAdapter>(), 1);
  ASSERT_NE(h, nullptr);
  const uint8_t* payloads[3] = {bytes("a"), bytes("b"), bytes("c")};
  const ptrdiff_t lens[3] = {1, 1, 1};
  ASSERT_EQ(orv_ingest_raw_batch(h, payloads, lens, 3), 3);
  ASSERT_EQ(orv_shutdown(h), kOk);
  Stats s{};
  ASSERT_EQ(orv_stats_ex(h, &s), kOk);
  EXPECT_EQ(s.events_ingested, 3u);
  EXPECT_EQ(s.events_dropped, 3u);
  EXPECT_EQ(s.batches_dispatched, 0u);
  char doc[512];
  const int32_t n = orv_stats(h, doc, sizeof doc);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(doc, static_cast<size_t>(n)),
            R"({"batches_dispatched":0,"events_dropped":3,"events_ingested":3,"shard_batches_dispatched":0,)"
            R"("shard_events_dropped":0,"shard_events_ingested":3})");
  EXPECT_EQ(orv_stats(h, doc, 10), kBufferTooSmall);
  EXPECT_EQ(orv_stats(h, nullptr, 10), kNullArgument);
  EXPECT_EQ(orv_stats_ex(h, nullptr), kNullArgument);
}

// While a shutdown has closed the handle but not finished, the counters are
// not final yet: -8.
TEST(CapiBusShutdown, StatsWhileShuttingDownAreClosed) {
  auto adapter = std::make_shared<GatedAdapter>();
  adapter->gate_flush = true;
  OrvBusHandle* h = bus_over(adapter, 1);
  ASSERT_NE(h, nullptr);
  std::thread closer([&] { EXPECT_EQ(orv_shutdown(h), kOk); });
  while (h->shutdown_claimed.load() == 0) std::this_thread::yield();
  Stats s{};
  EXPECT_EQ(orv_stats_ex(h, &s), kClosed);
  adapter->open = true;
  closer.join();
  EXPECT_EQ(orv_stats_ex(h, &s), kOk);
}

// A shutdown that cannot drain a call in time gives up and keeps the bus; a
// later one, after the call has finished, completes.
TEST(CapiBusShutdown, GivesUpOnALongCallAndRetriesLater) {
  auto adapter = std::make_shared<GatedAdapter>();
  adapter->gate_flush = true;
  adapter->open = false;
  OrvBusHandle* h = bus_over(adapter, 1);
  ASSERT_NE(h, nullptr);
  // Batches pass; only the flush waits at the gate.
  std::atomic<int32_t> flushed{1};
  std::thread flusher([&] { flushed = orv_flush(h); });
  // At the gate, not merely counted in flight: a call counted before the
  // close still backs out when it sees the close on its second look.
  while (adapter->flushes_at_gate.load() == 0) std::this_thread::yield();
  EXPECT_EQ(shutdown_bus(h, 30ms), kInternal);
  EXPECT_EQ(orv_ingest(h, "1", 1), kClosed);
  adapter->open = true;
  flusher.join();
  EXPECT_EQ(flushed.load(), kOk);
  EXPECT_EQ(orv_shutdown(h), kOk);
}

TEST(CapiBusShutdown, ConcurrentShutdownsBothSucceed) {
  OrvBusHandle* h = orv_init(R"({"num_shards":2,"ring_buffer_capacity":1024})");
  ASSERT_NE(h, nullptr);
  std::atomic<int32_t> a{1}, b{1};
  std::thread t1([&] { a = orv_shutdown(h); });
  std::thread t2([&] { b = orv_shutdown(h); });
  t1.join();
  t2.join();
  EXPECT_EQ(a.load(), kOk);
  EXPECT_EQ(b.load(), kOk);
}

// Eight producers and a poller keep calling while another thread shuts the
// bus down: every call answers a status, and once the shutdown has returned
// only "closed" is left.
TEST(CapiBusHandleSafety, IngestAndPollDuringShutdown) {
  for (int round = 0; round < 3; ++round) {
    OrvBusHandle* h = orv_init(R"({"num_shards":4,"ring_buffer_capacity":1024,"backpressure_mode":"fail_producer"})");
    ASSERT_NE(h, nullptr);
    std::atomic<bool> shut{false};
    std::atomic<int> unexpected{0}, after_shutdown_not_closed{0}, calls{0};
    auto producer = [&](int id) {
      const std::string json = "{\"p\":" + std::to_string(id) + "}";
      for (int i = 0;; ++i) {
        bool was_shut = shut.load();
        int32_t st;
        switch (i % 3) {
          case 0:
            st = orv_ingest(h, json.data(), static_cast<ptrdiff_t>(json.size()));
            break;
          case 1:
            st = orv_ingest_raw(h, bytes(json.c_str()), static_cast<ptrdiff_t>(json.size()));
            break;
          default:
            st = orv_ingest_batch(h, "[1,2]");
            if (st > 0) st = kOk;
        }
        calls.fetch_add(1);
        if (st != kOk && st != kNotAccepted && st != kClosed) unexpected.fetch_add(1);
        if (was_shut && st != kClosed) after_shutdown_not_closed.fetch_add(1);
        if (was_shut) return;
      }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) threads.emplace_back(producer, t);
    threads.emplace_back([&] {
      char buf[4096];
      for (;;) {
        bool was_shut = shut.load();
        int32_t st = orv_poll(h, R"({"limit":5})", buf, sizeof buf);
        if (st < 0 && st != kClosed) unexpected.fetch_add(1);
        if (was_shut && st != kClosed) after_shutdown_not_closed.fetch_add(1);
        if (was_shut) return;
      }
    });
    while (calls.load() < 1000) std::this_thread::yield();
    EXPECT_EQ(orv_shutdown(h), kOk);
    shut = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(after_shutdown_not_closed.load(), 0);
    EXPECT_EQ(h->state.in_flight.load(), 0u);
  }
}

TEST(CapiBusDeathTest, BlockingBusCallFromInsideARuntimeEndsTheProcess) {
  OrvBusHandle* h = orv_init(R"({"num_shards":1,"ring_buffer_capacity":1024})");
  ASSERT_NE(h, nullptr);
  auto flush_from_worker = [h] {
    auto rt = Runtime::create();
    (void)block_on(**rt, [](OrvBusHandle* b) -> asio::awaitable<int> { co_return orv_flush(b); }(h));
  };
  EXPECT_DEATH(flush_from_worker(),
               testing::whole_stderr("FATAL: orv_flush called from inside a task runtime context; aborting"));
  EXPECT_EQ(orv_shutdown(h), kOk);
}

}  // namespace
}  // namespace orv::capi
