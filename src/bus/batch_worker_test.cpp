/*
 * Checks batching from its parts up to the whole bus. The sizer and accumulator get made-up time
 * points, so their results are exact and need no waiting. The retry loop runs against an adapter
 * with scripted answers and a sleeper that only records its pauses. The bus tests then ingest real
 * events, wait for the worker to deliver or drop them, and compare what the adapter received with
 * the statistics.
 */
#include "bus/batch_worker.h"

#include <gtest/gtest.h>

#include "bus/event_bus.h"
#include "bus/test_support.h"

namespace orv::bus {
namespace {

using namespace std::chrono_literals;
using detail::AdaptiveBatchSizer;
using detail::BatchAccumulator;
using detail::Chunk;
using detail::TimePoint;
using testing::RecordingAdapter;
using testing::TestRuntime;
using testing::eventually;

// Timestamps run on from first_ts, so a test can check order across chunks. Only lane 0's end
// moves, to first_ts + n; with n = 0 the chunk has no events but still carries an end.
Chunk chunk_of(size_t n, uint64_t first_ts = 1) {
  Chunk c;
  for (size_t i = 0; i < n; ++i) c.events.push_back(QueuedEvent{SharedBytes::copy_of("e"), first_ts + i, 3});
  c.end[0] = first_ts + n;
  return c;
}

TEST(BusBatchSizer, MovesTowardFiveMillisecondsOfEventsByQuarterSteps) {
  const TimePoint t0{std::chrono::seconds(1000)};
  // The start time counts as the last adjustment, so the first update that may move the target is
  // one more than 10 ms after t0.
  AdaptiveBatchSizer s(1000, 10000, 100ms, t0);
  s.add_received(1000);
  // The target stays put, but the sample is kept and becomes the older end of the next rate.
  EXPECT_EQ(s.update(t0 + 1ms), 1000u);  // within 10 ms of the last adjustment
  // A steady 1,000,000 events per second: 5000 arrive in 5 ms.
  s.add_received(11000);
  // 11000 events in the 11 ms between the samples make a raw size of 5000, and (3 * 1000 + 5000) /
  // 4 = 2000.
  EXPECT_EQ(s.update(t0 + 12ms), 2000u);
  s.add_received(11000);
  // (3 * 2000 + 5000) / 4 = 2750.
  EXPECT_EQ(s.update(t0 + 23ms), 2750u);
  s.add_received(11000);
  // (3 * 2750 + 5000) / 4 = 3312.5, cut to 3312.
  EXPECT_EQ(s.update(t0 + 34ms), 3312u);
  // i = 4 gives 45 ms, so the 11 ms steps go on without a gap, each just past the 10 ms limit.
  for (int i = 4; i < 60; ++i) {
    s.add_received(11000);
    s.update(t0 + std::chrono::milliseconds(1 + 11 * i));
  }
  // Integer division stops the climb short of 5000: from 4997, (3 * 4997 + 5000) / 4 = 4997.75 is
  // cut back to 4997. Hence a range and not an exact value.
  EXPECT_GE(s.target(), 4990u);
  EXPECT_LE(s.target(), 5000u);
}

TEST(BusBatchSizer, FewOrSimultaneousSamplesGiveMinSize) {
  const TimePoint t0{std::chrono::seconds(1000)};
  AdaptiveBatchSizer one(1000, 10000, 100ms, t0);
  one.add_received(50000);
  // An adjustment is due here, but a rate needs two samples, so raw falls back to min_size and (3
  // * 1000 + 1000) / 4 stays 1000.
  EXPECT_EQ(one.update(t0 + 20ms), 1000u);  // one sample only
  AdaptiveBatchSizer same(1000, 10000, 100ms, t0);
  same.add_received(50000);
  same.update(t0 + 20ms);
  same.add_received(50000);
  EXPECT_EQ(same.update(t0 + 20ms), 1000u);  // within 10 ms: unchanged
  AdaptiveBatchSizer capped(1000, 2000, 100ms, t0);
  capped.add_received(1);
  // Too early to adjust; this call only lays down the first of the two samples.
  capped.update(t0 + 1ms);
  capped.add_received(100'000'000);
  // 100,000,000 events in 11 ms are about 45 million per 5 ms; after the clamp, (3 * 1000 + 2000)
  // / 4 = 1250.
  EXPECT_EQ(capped.update(t0 + 12ms), 1250u);  // raw clamped to max_size 2000
}

TEST(BusBatchAccumulator, SequenceAgeAndWholeChunks) {
  auto seq = std::make_shared<std::atomic<uint64_t>>(0);
  BatchAccumulator acc(0, 3, seq);
  const TimePoint t0{std::chrono::seconds(5)};
  // Without a start time no batch has an age, however late it is.
  EXPECT_FALSE(acc.take_if_due(t0 + 1h, 10ms));  // nothing pending
  acc.append(chunk_of(999), t0);
  // A later chunk joins the batch without renewing its start, so age is measured from the oldest
  // chunk.
  acc.append(chunk_of(1000), t0 + 1ms);
  EXPECT_EQ(acc.batch_start(), t0);
  EXPECT_FALSE(acc.take_if_due(t0 + 9ms, 10ms));
  // The limit is inclusive: an age of exactly max_delay is due.
  auto b = acc.take_if_due(t0 + 10ms, 10ms);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->events.size(), 1999u);  // a batch may exceed the threshold by a chunk
  EXPECT_EQ(b->sequence_start, 0u);
  EXPECT_EQ(b->producer_nonce, 1u);  // a nonce of 0 is stamped as 1
  EXPECT_EQ(b->shard_id, 3);
  EXPECT_FALSE(acc.batch_start());
  // take() publishes the next free number, so a later accumulator on the same counter would go on
  // from 1999.
  EXPECT_EQ(seq->load(), 1999u);
  acc.append(chunk_of(5), t0 + 20ms);
  auto c = acc.take();
  EXPECT_EQ(c->sequence_start, 1999u);
  EXPECT_EQ(seq->load(), 2004u);
  acc.append(chunk_of(0, 40), t0 + 30ms);  // an empty chunk starts nothing but moves the end
  EXPECT_FALSE(acc.batch_start());
  // The worker settles lanes from this end when a flush finds nothing held, so it must move even
  // without events.
  EXPECT_EQ(acc.end()[0], 40u);
}

// Batches after the first have their list made ready before the events
// arrive: whatever size that guess is, every event lands once, in order, and
// each payload keeps exactly one holder.
TEST(BusBatchAccumulator, ReadiedListsKeepEveryEventInOrder) {
  // Two batches are needed because the guess comes from the size of the one before; the first
  // batch has a guess of 0 and takes over its first chunk's list.
  struct Case {
    size_t expect;
    std::vector<size_t> first, second;  // chunk sizes of two batches
  };
  // The second batch wants room for min(expect, twice the first batch, 16384) events. In the
  // second row that is 50, which the list of the 100-event chunk already has, so that list is
  // taken over. In the third it is 16384: the one-event chunk is moved into a reserved list, which
  // the next 20000 events then outgrow.
  const Case cases[] = {
      {1000, {300, 300}, {100, 700, 900}},   // guess twice the last batch: 1200
      {50, {300, 300}, {100, 700, 900}},     // the threshold caps it
      {1'000'000, {40000}, {1, 20000, 3}},   // the fixed cap
      {0, {5}, {5, 5}},                      // no guess: the first chunk's list
      {1000, {0, 7}, {1}},                   // an empty chunk starts nothing
  };
  for (const auto& c : cases) {
    // Fresh for each case, since the size of the last batch taken carries over inside the
    // accumulator.
    BatchAccumulator acc(7, 0, nullptr);
    acc.expect(c.expect);
    const TimePoint t0{std::chrono::seconds(1)};
    uint64_t ts = 1;
    for (const auto* sizes : {&c.first, &c.second}) {
      // ts is not reset between the two batches, so an event left over from the first would break
      // the second's count.
      uint64_t want = ts;
      size_t total = 0;
      for (size_t n : *sizes) {
        acc.append(chunk_of(n, ts), t0);
        ts += n;
        total += n;
      }
      auto b = acc.take();
      ASSERT_EQ(b->events.size(), total) << c.expect;
      for (const auto& e : b->events) {
        EXPECT_EQ(e.insertion_ts, want++) << c.expect;
        EXPECT_EQ(e.payload.use_count(), 1u);
        EXPECT_EQ(e.payload.view(), "e");
      }
    }
  }
}

// The first delay lies in 75 to 124 ms. From attempt 5 on the base stays 3200 and the delay lies
// in 2400 to 3999 ms; k runs to 8 to go past that cap.
TEST(BusBatchBackoff, DoublesToCapWithFixedJitter) {
  for (uint16_t shard : {0, 1, 7, 65535}) {
    for (uint32_t k = 0; k < 9; ++k) {
      const uint64_t base = 100ULL << std::min<uint32_t>(k, 5);
      const uint64_t d = detail::batch_backoff_ms(shard, k);
      EXPECT_GE(d, base * 3 / 4);
      EXPECT_LT(d, base * 5 / 4);
      // The jitter is a hash of shard and attempt, so asking again gives the same delay.
      EXPECT_EQ(d, detail::batch_backoff_ms(shard, k));
    }
  }
}

TEST(BusBatchRetry, RetryableErrorsAreRetriedWithBackoff) {
  TestRuntime rt(2);
  auto adapter = std::make_shared<RecordingAdapter>();
  for (int i = 0; i < 4; ++i) adapter->batch_script.push_back(fail(AdapterError::backpressure()));
  std::vector<Duration> sleeps;
  // Records the pause and returns at once, so no real backoff is waited for. The retry loop holds
  // it by reference, and block_on keeps this frame alive until the loop ends.
  detail::Sleeper sleeper = [&](Duration d) -> asio::awaitable<void> {
    sleeps.push_back(d);
    co_return;
  };
  auto batch = std::make_shared<const Batch>();
  EXPECT_EQ(rt.block_on(detail::flush_shard_batch(batch, adapter, 1s, 3, 9, sleeper)).error(),
            AdapterError::backpressure());
  // Three retries mean four calls but three pauses: the last failure returns without sleeping.
  EXPECT_EQ(adapter->batch_calls, 4u);
  ASSERT_EQ(sleeps.size(), 3u);
  for (uint32_t k = 0; k < 3; ++k)
    EXPECT_EQ(sleeps[k], std::chrono::milliseconds(detail::batch_backoff_ms(9, k)));

  adapter->batch_calls = 0;
  // One failure and then success: the loop stops at the first call that succeeds, with retries
  // left over.
  adapter->batch_script = {fail(AdapterError::transient("busy")), AdapterResult<void>{}};
  sleeps.clear();
  EXPECT_TRUE(rt.block_on(detail::flush_shard_batch(batch, adapter, 1s, 3, 9, sleeper)));
  EXPECT_EQ(adapter->batch_calls, 2u);
  EXPECT_EQ(sleeps.size(), 1u);
}

TEST(BusBatchRetry, NonRetryableKindsEndDeliveryAtOnce) {
  TestRuntime rt(2);
  const AdapterError kinds[] = {AdapterError::fatal("f"), AdapterError::connection("c"), AdapterError::shutdown(),
                                AdapterError::serialization("s")};
  for (const auto& e : kinds) {
    auto adapter = std::make_shared<RecordingAdapter>();
    // The success behind the error is a trap: a second call would take it, and the result would no
    // longer be the error. Five retries are allowed, so only the kind of error can end the loop.
    adapter->batch_script = {fail(e), AdapterResult<void>{}};
    int slept = 0;
    detail::Sleeper sleeper = [&](Duration) -> asio::awaitable<void> {
      ++slept;
      co_return;
    };
    EXPECT_EQ(rt.block_on(detail::flush_shard_batch(std::make_shared<const Batch>(), adapter, 1s, 5, 0, sleeper)).error(),
              e);
    EXPECT_EQ(adapter->batch_calls, 1u) << e.to_string();
    EXPECT_EQ(slept, 0);
  }
}

TEST(BusBatchRetry, NoRetriesMeansOneCall) {
  TestRuntime rt(2);
  auto adapter = std::make_shared<RecordingAdapter>();
  adapter->batch_script = {fail(AdapterError::transient("t")), AdapterResult<void>{}};
  // With a limit of 0 the check k >= max_batch_retries already holds at k = 0, so even a retryable
  // error is returned after the first call.
  EXPECT_FALSE(rt.block_on(detail::flush_shard_batch(std::make_shared<const Batch>(), adapter, 1s, 0, 0)));
  EXPECT_EQ(adapter->batch_calls, 1u);
}

// A small bus for the tests below, with the default batch settings; null when it could not be
// created.
std::shared_ptr<EventBus> bus_with_retries(TestRuntime& rt, std::shared_ptr<Adapter> adapter, uint16_t shards = 1,
                                   uint32_t retries = 0) {
  auto c = EventBusConfig::resolve_defaults(EventBusConfigBuilder{}
                                                .num_shards(shards)
                                                .ring_buffer_capacity(1024)
                                                .adapter_timeout(2s)
                                                .max_batch_retries(retries));
  auto r = rt.block_on(EventBus::create_with_adapter(*c, adapter));
  return r ? *r : nullptr;
}

TEST(BusBatch, LoneEventArrivesAloneByAgeAndSequenceContinues) {
  TestRuntime rt;
  auto adapter = std::make_shared<RecordingAdapter>();
  auto bus = bus_with_retries(rt, adapter);
  ASSERT_TRUE(bus);
  ASSERT_TRUE(bus->ingest_raw(RawEvent::from_bytes("one")));
  ASSERT_TRUE(eventually([&] { return adapter->event_count() == 1; }));
  // How these three split into batches depends on timing, so the checks below hold for any split.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(bus->ingest_raw(RawEvent::from_bytes("more" + std::to_string(i))));
  ASSERT_TRUE(eventually([&] { return adapter->event_count() == 4; }));
  ASSERT_TRUE(rt.block_on(bus->shutdown()));
  std::lock_guard<std::mutex> g(adapter->mu);
  ASSERT_GE(adapter->batches.size(), 2u);
  EXPECT_EQ(adapter->batches[0]->events.size(), 1u);
  EXPECT_EQ(adapter->batches[0]->events[0].payload.view(), "one");
  // Each batch must start where the one before it ended, with no gap and no overlap.
  uint64_t expected = bus->sequence_base();
  for (const auto& b : adapter->batches) {
    EXPECT_EQ(b->sequence_start, expected);
    // The accumulator stamps 1 in place of a nonce of 0, so the expected value does the same.
    EXPECT_EQ(b->producer_nonce, bus->producer_nonce() == 0 ? 1 : bus->producer_nonce());
    EXPECT_EQ(b->shard_id, 0);
    expected += b->events.size();
  }
  EXPECT_EQ(bus->stats().batches_dispatched, adapter->batches.size());
  // The worker moves the shard's own counter only for batches taken before the channel closes. All
  // four events had reached the adapter before shutdown, so both counts agree.
  EXPECT_EQ(bus->shard_manager().shards().counters[0]->batches_dispatched.load() + 0, adapter->batches.size());
}

TEST(BusBatch, SequenceCountsUndeliveredBatchesAndLossIsCounted) {
  TestRuntime rt;
  auto adapter = std::make_shared<RecordingAdapter>();
  adapter->batch_script = {fail(AdapterError::fatal("disk gone"))};
  auto bus = bus_with_retries(rt, adapter);
  ASSERT_TRUE(bus->ingest_raw(RawEvent::from_bytes("lost")));
  // Waiting for the drop keeps the two events in separate batches.
  ASSERT_TRUE(eventually([&] { return bus->stats().events_dropped == 1; }));
  ASSERT_TRUE(bus->ingest_raw(RawEvent::from_bytes("kept")));
  ASSERT_TRUE(eventually([&] { return adapter->event_count() == 1; }));
  EXPECT_TRUE(rt.block_on(bus->flush()));
  {
    std::lock_guard<std::mutex> g(adapter->mu);
    // take() advances the sequence before delivery is tried, so the lost event has used up the
    // base number and its number is not given out again.
    EXPECT_EQ(adapter->batches[0]->sequence_start, bus->sequence_base() + 1);
    EXPECT_EQ(adapter->batches[0]->events[0].payload.view(), "kept");
  }
  const Stats s = bus->stats();
  EXPECT_EQ(s.events_ingested, 2u);
  EXPECT_EQ(s.events_dropped, 1u);
  EXPECT_EQ(s.batches_dispatched, 1u);
}

TEST(BusBatch, TransientFailureIsRetriedByTheWorker) {
  TestRuntime rt;
  auto adapter = std::make_shared<RecordingAdapter>();
  adapter->batch_script = {fail(AdapterError::transient("busy"))};
  auto bus = bus_with_retries(rt, adapter, 1, 1);
  ASSERT_TRUE(bus->ingest_raw(RawEvent::from_bytes("x")));
  ASSERT_TRUE(eventually([&] { return adapter->event_count() == 1; }));
  // The worker passes no sleeper, so a real backoff of 75 to 124 ms lies between the two calls.
  EXPECT_EQ(adapter->batch_calls, 2u);
  EXPECT_EQ(bus->stats().events_dropped, 0u);
}


// An adapter that fails every attempt and answers the late-outcome question
// as told (nullopt: never answers).
class LateAdapter : public RecordingAdapter {
 public:
  explicit LateAdapter(std::optional<LateReport> answer) : answer_(std::move(answer)) {}
  asio::awaitable<LateReport> late_outcome(std::shared_ptr<const Batch>) override {
    ++asked;
    if (answer_) co_return *answer_;
    // Far longer than the adapter timeout used below, so the question is given up and counts as
    // Unknown.
    co_await detail::sleep_for(1h);
    // Says Stored on purpose: if this late answer were used, the events would count as delivered
    // and the expected three drops would not appear.
    co_return LateReport{LateOutcome::Stored, 0, std::nullopt};
  }
  // Atomic because the question runs on the runtime while the test reads the count.
  std::atomic<int> asked{0};

 private:
  std::optional<LateReport> answer_;
};

// Of three events whose every attempt failed ("transient error: slow"), the
// ones the late outcome says were stored count delivered, the rest dropped
// with the reason storage gave, or else the last attempt's error.
TEST(BusBatch, AFailedBatchFoundStoredLateIsCountedDeliveredOnce) {
  struct Case {
    const char* name;
    std::optional<LateReport> answer;
    uint64_t dropped;
    const char* reason;  // what flush names; nullptr when it succeeds
  };
  // Only PartlyStored looks at the report's count, so Stored with 0 still delivers all three
  // events. PartlyStored with 2 leaves 3 - 2 = 1 refused, under the report's own reason if it has
  // one. PartlyStored with 0 is treated as not delivered at all, so the last attempt's error is
  // named and the refusal goes unused.
  const Case cases[] = {
      {"stored", LateReport{LateOutcome::Stored, 0, std::nullopt}, 0, nullptr},
      {"not stored", LateReport{LateOutcome::NotStored, 0, std::nullopt}, 3, "transient error: slow"},
      {"unknown", LateReport{LateOutcome::Unknown, 0, std::nullopt}, 3, "transient error: slow"},
      {"no answer in time", std::nullopt, 3, "transient error: slow"},
      {"partly stored, refused", LateReport{LateOutcome::PartlyStored, 2, AdapterError::fatal("no room")}, 1,
       "fatal error: no room"},
      {"partly stored, no reason given", LateReport{LateOutcome::PartlyStored, 1, std::nullopt}, 2,
       "transient error: slow"},
      {"partly stored, none of it", LateReport{LateOutcome::PartlyStored, 0, AdapterError::fatal("no room")}, 3,
       "transient error: slow"},
  };
  for (const auto& c : cases) {
    TestRuntime rt;
    auto adapter = std::make_shared<LateAdapter>(c.answer);
    // Two failures use up the first call and the single retry; only then is the late outcome asked
    // for.
    adapter->batch_script = {fail(AdapterError::transient("slow")), fail(AdapterError::transient("slow"))};
    // One batch of the three: on a loaded machine the default delay could
    // run out between two ingests and cut a batch early, so only the flush
    // takes the batch here.
    BatchConfig one_batch;
    one_batch.max_delay = std::chrono::minutes(10);
    auto cfg = EventBusConfig::resolve_defaults(EventBusConfigBuilder{}
                                                    .num_shards(1)
                                                    .ring_buffer_capacity(1024)
                                                    .adapter_timeout(300ms)
                                                    .max_batch_retries(1)
                                                    .batch(one_batch));
    auto made = rt.block_on(EventBus::create_with_adapter(*cfg, adapter));
    ASSERT_TRUE(made) << c.name;
    auto bus = *made;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(bus->ingest_raw(RawEvent::from_bytes("e" + std::to_string(i))));
    auto flushed = rt.block_on(bus->flush());
    const Stats s = bus->stats();
    EXPECT_EQ(adapter->batch_calls, 2u) << c.name;
    // Asked once per batch, not once per attempt.
    EXPECT_EQ(adapter->asked.load(), 1) << c.name;
    EXPECT_EQ(s.events_dropped, c.dropped) << c.name;
    EXPECT_EQ(bus->stats_block()->events_dispatched.load(), 3 - c.dropped) << c.name;
    // A batch counts as dispatched as soon as one of its events was stored.
    const uint64_t batches = c.dropped < 3 ? 1 : 0;
    EXPECT_EQ(s.batches_dispatched, batches) << c.name;
    EXPECT_EQ(bus->shard_manager().shards().counters[0]->batches_dispatched.load() + 0, batches) << c.name;
    if (!c.reason) {
      EXPECT_TRUE(flushed) << c.name << ": " << flushed.error().to_string();
    } else {
      ASSERT_FALSE(flushed) << c.name;
      const std::string want = "undelivered events: " + std::to_string(c.dropped) + " (" + c.reason + ")";
      // Compares only the start of the text, so detail may go on after the reason.
      EXPECT_EQ(flushed.error().detail.rfind(want, 0), 0u) << c.name << ": " << flushed.error().detail;
    }
    ASSERT_TRUE(rt.block_on(bus->shutdown())) << c.name;
  }
}

TEST(BusBatch, AdaptersWithoutLateOutcomesAnswerUnknownAtOnce) {
  TestRuntime rt;
  auto adapter = std::make_shared<RecordingAdapter>();
  EXPECT_EQ(rt.block_on(adapter->late_outcome(std::make_shared<const Batch>())).outcome, LateOutcome::Unknown);
  // The same answer through the deadline wrapper. With an hour allowed, Unknown has to come from
  // the adapter's reply and not from the timeout.
  EXPECT_EQ(rt.block_on(detail::learn_late_outcome(std::make_shared<const Batch>(), adapter, 1h)).outcome,
            LateOutcome::Unknown);
}

}  // namespace
}  // namespace orv::bus
