#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "bus/event_bus.h"
#include "bus/noop_adapter.h"
#include "bus/test_support.h"

namespace orv::bus {
namespace {

using namespace std::chrono_literals;
using testing::RecordingAdapter;
using testing::TestRuntime;

std::shared_ptr<EventBus> bus_with(TestRuntime& rt, std::shared_ptr<Adapter> adapter, Duration timeout = 2s,
                                   uint16_t shards = 4) {
  auto c = EventBusConfig::resolve_defaults(
      EventBusConfigBuilder{}.num_shards(shards).ring_buffer_capacity(1 << 14).adapter_timeout(timeout));
  auto r = rt.block_on(EventBus::create_with_adapter(*c, adapter));
  if (!r) ADD_FAILURE() << r.error().to_string();
  return r ? *r : nullptr;
}

TEST(BusFlush, IdleBusFlushesAtOnce) {
  TestRuntime rt;
  auto bus = bus_with(rt, std::make_shared<NoopAdapter>());
  EXPECT_TRUE(rt.block_on(bus->flush()));
}

TEST(BusFlush, DeliversIngestedEventsBeforeFlushingTheAdapter) {
  TestRuntime rt;
  auto adapter = std::make_shared<RecordingAdapter>();
  auto bus = bus_with(rt, adapter);
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(bus->ingest_raw(RawEvent::from_bytes("e" + std::to_string(i))));
  ASSERT_TRUE(rt.block_on(bus->flush()));
  EXPECT_EQ(adapter->event_count(), 3000u);
  auto log = adapter->log_copy();
  EXPECT_EQ(log.back(), "flush");
}

TEST(BusFlush, HangingAdapterFlushTimesOut) {
  TestRuntime rt;
  auto adapter = std::make_shared<RecordingAdapter>();
  adapter->flush_mode = RecordingAdapter::Mode::Hang;
  auto bus = bus_with(rt, adapter, 100ms);
  auto r = rt.block_on(bus->flush());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AdapterError::fatal("adapter flush timed out"));
  EXPECT_TRUE(testing::eventually([&] { return adapter->logged("flush abandoned"); }));
}

TEST(BusFlush, AdapterFlushErrorIsReturned) {
  TestRuntime rt;
  auto adapter = std::make_shared<RecordingAdapter>();
  adapter->flush_result = fail(AdapterError::connection("gone"));
  auto bus = bus_with(rt, adapter);
  EXPECT_EQ(rt.block_on(bus->flush()).error(), AdapterError::connection("gone"));
}

std::shared_ptr<EventBus> bus_with_batches(TestRuntime& rt, std::shared_ptr<Adapter> adapter, BatchConfig batch,
                                           uint16_t shards = 4) {
  auto c = EventBusConfig::resolve_defaults(
      EventBusConfigBuilder{}.num_shards(shards).ring_buffer_capacity(1 << 14).adapter_timeout(2s).batch(batch));
  return *rt.block_on(EventBus::create_with_adapter(*c, adapter));
}

// Batches that would wait ten hours to age go out at once: after each flush
// every event ingested before it has reached the adapter.
TEST(BusFlush, SendsPartialBatchesAtOnce) {
  TestRuntime rt;
  auto adapter = std::make_shared<RecordingAdapter>();
  BatchConfig batch;
  batch.max_delay = 10h;
  auto bus = bus_with_batches(rt, adapter, batch);
  for (size_t round = 1; round <= 30; ++round) {
    ASSERT_TRUE(bus->ingest_raw(RawEvent::from_bytes("e" + std::to_string(round))));
    ASSERT_TRUE(rt.block_on(bus->flush())) << round;
    ASSERT_EQ(adapter->event_count(), round);
  }
  std::vector<RawEvent> many;
  for (int i = 0; i < 50'000; ++i) many.push_back(RawEvent::from_bytes("m" + std::to_string(i)));
  ASSERT_EQ(bus->ingest_raw_batch(std::move(many)), 50'000u);
  ASSERT_TRUE(rt.block_on(bus->flush()));
  EXPECT_EQ(adapter->event_count(), 50'030u);
  ASSERT_TRUE(rt.block_on(bus->shutdown()));
}

// A delivery that fails while flush waits fails the flush, naming the lost
// events and those still on their way; the loss is counted, and a later
// flush with nothing lost succeeds.
TEST(BusFlush, FailedDeliveryFailsTheFlush) {
  TestRuntime rt;
  auto adapter = std::make_shared<RecordingAdapter>();
  adapter->batch_script = {fail(AdapterError::connection("gone"))};
  auto bus = bus_with(rt, adapter, 2s, 1);
  std::vector<RawEvent> three;
  for (int i = 0; i < 3; ++i) three.push_back(RawEvent::from_bytes("e" + std::to_string(i)));
  ASSERT_EQ(bus->ingest_raw_batch(std::move(three)), 3u);
  auto r = rt.block_on(bus->flush());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AdapterError::Kind::Fatal);
  // The batch may still be settling as flush reads the failure.
  EXPECT_TRUE(r.error() == AdapterError::fatal(flush_undelivered_text(3, "connection error: gone", 0)) ||
              r.error() == AdapterError::fatal(flush_undelivered_text(3, "connection error: gone", 3)))
      << r.error().to_string();
  EXPECT_EQ(bus->stats().events_dropped, 3u);
  ASSERT_TRUE(bus->ingest_raw(RawEvent::from_bytes("later")));
  EXPECT_TRUE(rt.block_on(bus->flush()));
  EXPECT_EQ(adapter->event_count(), 1u);
}

// A failed delivery fails the flush only once every event it answers for
// is settled: at its return events_dropped holds the whole loss, not the
// first shard's while the others' deliveries are still failing.
TEST(BusFlush, AFailedFlushReturnsWithTheWholeLossCounted) {
  // Every batch waits until the flush is under way, so none is counted
  // before it: the first then fails at once, the rest 100 ms later.
  struct FailsEveryBatch : RecordingAdapter {
    std::atomic<int> calls{0};
    std::atomic<bool> open{false};
    asio::awaitable<AdapterResult<void>> on_batch(std::shared_ptr<const Batch>) override {
      while (!open.load()) co_await orv::sleep_for(1ms);
      if (calls.fetch_add(1) > 0) co_await orv::sleep_for(100ms);
      co_return AdapterResult<void>(fail(AdapterError::fatal("store is gone")));
    }
  };
  TestRuntime rt;
  auto adapter = std::make_shared<FailsEveryBatch>();
  BatchConfig batch;
  batch.min_size = 10;
  batch.max_size = 10;
  batch.adaptive = false;
  auto bus = bus_with_batches(rt, adapter, batch, 4);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(bus->ingest_raw(RawEvent::from_bytes("e" + std::to_string(i))));
  auto flushed = rt.spawn(bus->flush());
  std::this_thread::sleep_for(200ms);
  adapter->open = true;
  ASSERT_EQ(flushed.wait_for(30s), std::future_status::ready);
  auto r = flushed.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().detail.starts_with("undelivered events: 200 (")) << r.error().to_string();
  EXPECT_TRUE(r.error().detail.ends_with("still in flight: 0")) << r.error().to_string();
  EXPECT_EQ(bus->stats().events_dropped, 200u);
}

// An adapter that takes a batch but leaves events out (too large for it)
// makes them count as dropped, and flush does not hide them.
TEST(BusFlush, EventsAnAdapterLeavesOutAreDroppedAndFailTheFlush) {
  struct LeavesOneOut : RecordingAdapter {
    asio::awaitable<AdapterResult<void>> on_batch(std::shared_ptr<const Batch> batch) override {
      batch->oversized.store(1);
      co_return co_await RecordingAdapter::on_batch(std::move(batch));
    }
  };
  TestRuntime rt;
  auto bus = bus_with(rt, std::make_shared<LeavesOneOut>(), 2s, 1);
  ASSERT_TRUE(bus->ingest_raw(RawEvent::from_bytes("huge")));
  auto r = rt.block_on(bus->flush());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().detail.starts_with("undelivered events: 1 (too large for the adapter); still in flight: "))
      << r.error().to_string();
  const Stats s = bus->stats();
  EXPECT_EQ(s.events_dropped, 1u);
  EXPECT_EQ(s.batches_dispatched, 1u);
}

// Nothing moves while the bus's tasks are stopped: flush gives up once one
// batch's longest time (one attempt of 100 ms, plus a second) has passed,
// naming the events still in flight, instead of claiming success.
TEST(BusFlush, GivesUpWhenDeliveryDoesNotMove) {
  TestRuntime rt(2);
  auto bus = bus_with(rt, std::make_shared<RecordingAdapter>(), 100ms, 1);
  rt.stop();
  std::vector<RawEvent> five;
  for (int i = 0; i < 5; ++i) five.push_back(RawEvent::from_bytes("e" + std::to_string(i)));
  ASSERT_EQ(bus->ingest_raw_batch(std::move(five)), 5u);
  TestRuntime own;
  auto r = own.block_on(bus->flush());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AdapterError::transient(flush_stalled_text(5)));
}

TEST(BusShutdown, DrainsEveryRingThenFlushesThenShutsDown) {
  TestRuntime rt;
  auto adapter = std::make_shared<RecordingAdapter>();
  auto bus = bus_with(rt, adapter);
  std::vector<RawEvent> batch;
  for (int i = 0; i < 10000; ++i) batch.push_back(RawEvent::from_bytes("e" + std::to_string(i)));
  ASSERT_EQ(bus->ingest_raw_batch(std::move(batch)), 10000u);
  ASSERT_TRUE(rt.block_on(bus->shutdown()));
  EXPECT_TRUE(bus->is_shutdown_completed());
  EXPECT_EQ(adapter->event_count(), 10000u);
  auto log = adapter->log_copy();
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log[0], "init");
  EXPECT_EQ(log[log.size() - 2], "flush");
  EXPECT_EQ(log.back(), "shutdown");
  for (size_t i = 1; i + 2 < log.size(); ++i) EXPECT_EQ(log[i], "batch");
  const Stats s = bus->stats();
  EXPECT_EQ(s.events_ingested, 10000u);
  EXPECT_EQ(s.events_dropped, 0u);
  EXPECT_EQ(s.batches_dispatched, log.size() - 3);
}

TEST(BusShutdown, NoopAdapterReceivesEveryEvent) {
  TestRuntime rt;
  auto adapter = std::make_shared<NoopAdapter>();
  auto bus = bus_with(rt, adapter);
  for (int i = 0; i < 2500; ++i) ASSERT_TRUE(bus->ingest_raw(RawEvent::from_bytes(std::to_string(i))));
  ASSERT_TRUE(rt.block_on(bus->shutdown()));
  EXPECT_EQ(adapter->events_received(), 2500u);
  EXPECT_EQ(adapter->batches_received(), bus->stats().batches_dispatched);
}

TEST(BusShutdown, HangingAdapterShutdownTimesOut) {
  TestRuntime rt;
  auto adapter = std::make_shared<RecordingAdapter>();
  adapter->shutdown_mode = RecordingAdapter::Mode::Hang;
  auto bus = bus_with(rt, adapter, 100ms);
  auto r = rt.block_on(bus->shutdown());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AdapterError::fatal("adapter shutdown timed out"));
  EXPECT_FALSE(bus->is_shutdown_completed());
}

TEST(BusShutdown, AdapterFlushFailureDoesNotFailShutdown) {
  TestRuntime rt;
  for (auto mode : {RecordingAdapter::Mode::Ok, RecordingAdapter::Mode::Hang}) {
    auto adapter = std::make_shared<RecordingAdapter>();
    adapter->flush_mode = mode;
    adapter->flush_result = fail(AdapterError::connection("gone"));
    auto bus = bus_with(rt, adapter, 100ms);
    EXPECT_TRUE(rt.block_on(bus->shutdown()));
    EXPECT_TRUE(bus->is_shutdown_completed());
  }
}

TEST(BusShutdown, AdapterShutdownErrorIsReturnedAndCompletes) {
  TestRuntime rt;
  auto adapter = std::make_shared<RecordingAdapter>();
  adapter->shutdown_result = fail(AdapterError::transient("later"));
  auto bus = bus_with(rt, adapter);
  EXPECT_EQ(rt.block_on(bus->shutdown()).error(), AdapterError::transient("later"));
  EXPECT_TRUE(bus->is_shutdown_completed());
}

TEST(BusShutdown, ConcurrentSecondCallerWaitsForTheFirst) {
  TestRuntime rt;
  auto adapter = std::make_shared<RecordingAdapter>();
  adapter->shutdown_mode = RecordingAdapter::Mode::Slow;
  auto bus = bus_with(rt, adapter);
  auto results = rt.block_on([](std::shared_ptr<EventBus> bus) -> asio::awaitable<std::pair<bool, bool>> {
    bool first = false;
    auto t = spawn([](std::shared_ptr<EventBus> b, bool& out) -> asio::awaitable<void> {
      out = static_cast<bool>(co_await b->shutdown());
    }(bus, first));
    co_await detail::sleep_for(20ms);  // the first caller is inside the adapter's shutdown by now
    const bool second = static_cast<bool>(co_await bus->shutdown());
    const bool completed_when_second_returned = bus->is_shutdown_completed();
    (void)co_await t.join();
    co_return std::pair{first && second, completed_when_second_returned};
  }(bus));
  EXPECT_TRUE(results.first);
  EXPECT_TRUE(results.second);
  // The adapter was shut down once.
  auto log = adapter->log_copy();
  EXPECT_EQ(std::count(log.begin(), log.end(), "shutdown"), 1);
}

}  // namespace
}  // namespace orv::bus
