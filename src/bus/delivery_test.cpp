// End-to-end accounting: every event a producer was told was stored reaches
// the adapter exactly once, whatever the backpressure mode, and the counters
// agree with what arrived.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bus/event_bus.h"
#include "bus/filter.h"
#include "bus/test_support.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include "common/json.h"

namespace orv::bus {
namespace {

using namespace std::chrono_literals;
using testing::RecordingAdapter;
using testing::TestRuntime;

EventBusConfig resolved_config(EventBusConfigBuilder b) {
  auto c = EventBusConfig::resolve_defaults(std::move(b));
  if (!c) ADD_FAILURE() << c.error();
  return *c;
}

std::string delivery_payload(int producer, uint32_t i) {
  return "p" + std::to_string(producer) + "-" + std::to_string(i);
}

struct Outcome {
  std::set<std::string> stored;  // events whose ingest said Ok
  uint64_t refused_shutdown = 0;
};

// Producers ingest until they have sent `each` events or see the bus refuse
// for shutdown; `shutdown_after` events in total start a shutdown.
void run_producers_into_shutdown(BackpressureMode mode, Outcome& out, RecordingAdapter& adapter) {
  TestRuntime rt;
  auto shared = std::shared_ptr<RecordingAdapter>(&adapter, [](RecordingAdapter*) {});
  auto c = resolved_config(EventBusConfigBuilder{}.num_shards(4).ring_buffer_capacity(1024).adapter_timeout(2s).backpressure_mode(mode));
  auto created = rt.block_on(EventBus::create_with_adapter(c, shared));
  ASSERT_TRUE(created);
  auto bus = *created;
  constexpr int kProducers = 6;
  constexpr uint32_t kEach = 40'000;
  std::mutex mu;
  std::atomic<uint64_t> sent{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      std::vector<std::string> mine;
      uint64_t refused = 0;
      for (uint32_t i = 0; i < kEach; ++i) {
        auto r = bus->ingest_raw(RawEvent::from_bytes(delivery_payload(p, i)));
        sent.fetch_add(1);
        if (r) {
          mine.push_back(delivery_payload(p, i));
        } else if (r.error().kind == IngestError::Kind::ShuttingDown) {
          ++refused;
          break;
        }
      }
      std::lock_guard<std::mutex> g(mu);
      out.stored.insert(mine.begin(), mine.end());
      out.refused_shutdown += refused;
    });
  }
  while (sent.load() < kProducers * kEach / 3) std::this_thread::yield();
  auto r = rt.block_on(bus->shutdown());
  for (auto& t : producers) t.join();
  ASSERT_TRUE(r);
  const Stats s = bus->stats();
  EXPECT_EQ(s.events_ingested, out.stored.size());
  // What reached the adapter is what was stored, less what DropOldest
  // evicted, which counts as dropped.
  uint64_t evicted = 0;
  for (const auto& counters : bus->shard_manager().shards().counters) {
    if (mode.tag == BackpressureMode::Tag::DropOldest) evicted += counters->events_dropped();
  }
  if (mode.tag == BackpressureMode::Tag::DropOldest) {
    EXPECT_EQ(s.events_dropped, evicted);
  }
  EXPECT_EQ(adapter.event_count(), s.events_ingested - evicted);
  EXPECT_EQ(bus->stats_block()->events_dispatched.load(), s.events_ingested - evicted);
  EXPECT_EQ(s.batches_dispatched, adapter.batches.size());
  bus.reset();
}

TEST(BusDelivery, ShutdownDuringIngestDeliversEveryStoredEventOnce) {
  for (auto mode : {BackpressureMode::fail_producer(), BackpressureMode::drop_oldest()}) {
    RecordingAdapter adapter;
    Outcome out;
    run_producers_into_shutdown(mode, out, adapter);
    std::map<std::string, int> seen;
    for (const auto& e : adapter.events_received) ++seen[std::string(e.payload.view())];
    size_t dup = 0, foreign = 0;
    for (const auto& [p, n] : seen) {
      if (n > 1) ++dup;
      if (!out.stored.count(p)) ++foreign;
    }
    EXPECT_EQ(dup, 0u);
    EXPECT_EQ(foreign, 0u);
    if (mode.tag != BackpressureMode::Tag::DropOldest) {
      EXPECT_EQ(seen.size(), out.stored.size());
    }
  }
}


// Ring memory is taken at construction; a capacity the machine cannot hold
// must come back as an error from construction, not escape as an exception.
TEST(BusDelivery, UnallocatableRingCapacityFailsConstruction) {
  TestRuntime rt;
  auto adapter = std::make_shared<RecordingAdapter>();
  for (int bits : {62, 63}) {
    auto c = resolved_config(EventBusConfigBuilder{}.num_shards(2).ring_buffer_capacity(uint64_t{1} << bits).adapter_timeout(2s));
    auto r = rt.block_on(EventBus::create_with_adapter(c, adapter));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AdapterError::fatal("cannot allocate 2 ring buffers of capacity " +
                                             std::to_string(uint64_t{1} << bits)));
  }
}

}  // namespace
}  // namespace orv::bus

#include <random>

#include "bus/poll.h"

namespace orv::bus {
namespace {

using testing::MemoryAdapter;

// Random paging with shards failing, shards left out of some polls, new
// events arriving, and limits, orderings and filters varying: once every
// shard answers again, each matching event has come back exactly once.
TEST(BusDelivery, RandomPagingNeverLosesOrRepeatsAnEvent) {
  TestRuntime rt;
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    auto adapter = std::make_shared<MemoryAdapter>();
    const bool filtered = seed % 2 == 0;
    const bool falling = seed % 3 == 0;  // timestamps not rising with positions
    std::optional<Filter> filter;
    if (filtered) filter = *Filter::parse(R"({"$or":[{"path":"k","value":0},{"path":"k","value":2}]})");
    const std::vector<uint16_t> all{0, 1, 2, 3, 4};
    std::set<std::string> expected;
    int next = 0;
    uint64_t ts = 1'000'000;
    auto add_some = [&] {
      const int n = static_cast<int>(rng() % 12);
      for (int i = 0; i < n; ++i, ++next) {
        const uint16_t shard = all[rng() % all.size()];
        const int k = next % 3;
        const std::string p = R"({"n":)" + std::to_string(next) + R"(,"k":)" + std::to_string(k) + "}";
        ts = falling ? ts - (rng() % 5) : ts + (rng() % 5);
        adapter->add(shard, p, ts);
        if (!filtered || k != 1) expected.insert(p);
      }
    };
    std::multiset<std::string> seen;
    std::optional<std::string> cursor;
    auto poll_once = [&](bool quiet) {
      PollRequest q;
      q.limit = 1 + rng() % 9;
      q.cursor = cursor;
      q.filter = filter;
      q.ordering = rng() % 2 ? PollOrdering::InsertionTs : PollOrdering::None;
      if (!quiet && rng() % 3 == 0) {
        std::vector<uint16_t> some;
        for (auto s : all)
          if (rng() % 2) some.push_back(s);
        q.shards = some;
      }
      bool none_answers;
      {
        std::lock_guard<std::mutex> g(adapter->mu);
        adapter->failing.clear();
        if (!quiet)
          for (auto s : all)
            if (rng() % 4 == 0) adapter->failing.insert(s);
        const std::vector<uint16_t>& polled = q.shards ? *q.shards : all;
        none_answers = !polled.empty() && std::all_of(polled.begin(), polled.end(),
                                                      [&](uint16_t s) { return adapter->failing.count(s) > 0; });
      }
      auto r = rt.block_on(merge_shard_polls(adapter, all, q));
      // A poll in which no shard could be read fails rather than end.
      if (none_answers) {
        EXPECT_EQ(r.error(), BusError::adapter("connection error: down"));
        return true;
      }
      EXPECT_TRUE(r);
      if (!r) return false;
      for (const auto& e : r->events) seen.insert(std::string(e.payload.view()));
      // An empty page that read nothing (no shard polled) carries no cursor;
      // the consumer keeps its own.
      if (r->next_id) cursor = r->next_id;
      return r->has_more;
    };
    for (int round = 0; round < 60; ++round) {
      if (rng() % 2) add_some();
      poll_once(false);
    }
    int guard = 0;
    while (poll_once(true) && ++guard < 5000) {
    }
    // One more quiet poll must bring nothing new.
    poll_once(true);
    std::set<std::string> distinct(seen.begin(), seen.end());
    EXPECT_EQ(distinct.size(), seen.size()) << "seed " << seed << ": an event came back twice";
    EXPECT_EQ(distinct, expected) << "seed " << seed;
  }
}


// on_batch never answers and ignores being abandoned.
class DeafBatchAdapter : public RecordingAdapter {
 public:
  asio::awaitable<AdapterResult<void>> on_batch(std::shared_ptr<const Batch>) override {
    calls.fetch_add(1);
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (!release.load()) {
      t.expires_after(std::chrono::milliseconds(2));
      co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    co_return AdapterResult<void>{};
  }
  std::atomic<int> calls{0};
  std::atomic<bool> release{false};
};

// Flush and several shutdowns racing producers, with an adapter that never
// answers a batch: every call returns, exactly one shutdown does the work,
// and the lost batches show in the counters.
TEST(BusDelivery, RacingShutdownsAndFlushWithADeafAdapterAllReturn) {
  TestRuntime rt;
  auto adapter = std::make_shared<DeafBatchAdapter>();
  auto c = resolved_config(EventBusConfigBuilder{}.num_shards(2).ring_buffer_capacity(1024).adapter_timeout(30ms).backpressure_mode(
      BackpressureMode::fail_producer()));
  auto bus = *rt.block_on(EventBus::create_with_adapter(c, adapter));
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> stored{0};
  std::thread producer([&] {
    for (uint32_t i = 0; !stop.load(); ++i)
      if (bus->ingest_raw(RawEvent::from_bytes(delivery_payload(0, i)))) stored.fetch_add(1);
  });
  while (stored.load() < 100) std::this_thread::yield();
  std::vector<std::thread> callers;
  std::atomic<int> ok{0}, transient{0}, other{0};
  for (int k = 0; k < 3; ++k) {
    callers.emplace_back([&] {
      TestRuntime own;
      auto r = own.block_on(bus->shutdown());
      if (r) {
        ok.fetch_add(1);
      } else if (r.error().kind == AdapterError::Kind::Transient) {
        transient.fetch_add(1);
      } else {
        other.fetch_add(1);
      }
    });
  }
  callers.emplace_back([&] {
    TestRuntime own;
    (void)own.block_on(bus->flush());
  });
  for (auto& t : callers) t.join();
  stop.store(true);
  producer.join();
  EXPECT_EQ(ok.load() + transient.load(), 3);
  EXPECT_EQ(other.load(), 0);
  EXPECT_TRUE(bus->is_shutdown_completed());
  EXPECT_GE(adapter->calls.load(), 1);
  const Stats s = bus->stats();
  EXPECT_EQ(s.events_ingested, stored.load());
  EXPECT_EQ(s.batches_dispatched, 0u);
  adapter->release.store(true);
}


// Events refused at ingest were never ingested: they must not stand in for
// stored events that are still on their way when flush decides it is done.
TEST(BusDelivery, FlushWaitsForStoredEventsEvenAfterManyRefusals) {
  TestRuntime rt;
  auto adapter = std::make_shared<RecordingAdapter>();
  BatchConfig batch;
  batch.adaptive = false;
  // Four shards give flush a budget of four times max_delay: room for the
  // batch workers' age rule to deliver.
  batch.max_delay = std::chrono::milliseconds(500);
  auto c = resolved_config(EventBusConfigBuilder{}.num_shards(4).ring_buffer_capacity(1024).adapter_timeout(2s).batch(batch).backpressure_mode(
      BackpressureMode::fail_producer()));
  auto bus = *rt.block_on(EventBus::create_with_adapter(c, adapter));
  std::vector<RawEvent> events;
  for (uint32_t i = 0; i < 20000; ++i) events.push_back(RawEvent::from_bytes(delivery_payload(0, i)));
  const uint64_t stored = bus->ingest_raw_batch(std::move(events));
  ASSERT_GT(stored, 0u);
  ASSERT_GE(bus->stats().events_dropped, stored);
  ASSERT_TRUE(rt.block_on(bus->flush()));
  EXPECT_EQ(adapter->event_count(), stored);
  ASSERT_TRUE(rt.block_on(bus->shutdown()));
}

}  // namespace
}  // namespace orv::bus

#include "bus/shard.h"

namespace orv::bus {
namespace {

// DropOldest evicting while a drainer takes chunks from the same small ring:
// the drainer sees each event at most once and in order, and every pushed
// event is either taken or counted as evicted.
TEST(BusDelivery, DropOldestRacingTheDrainLosesNothingUncounted) {
  Shard shard(4, 0, nullptr);
  constexpr uint32_t kPushes = 200'000;
  std::atomic<bool> done{false};
  std::vector<uint32_t> taken;
  std::thread drainer([&] {
    std::vector<QueuedEvent> chunk;
    for (;;) {
      const bool last = done.load();
      shard.ring.take_batch(chunk, 3);
      for (auto& e : chunk) taken.push_back(static_cast<uint32_t>(std::stoul(std::string(e.payload.view()))));
      chunk.clear();
      if (last) break;
    }
  });
  for (uint32_t i = 0; i < kPushes; ++i) {
    ASSERT_TRUE(Shard::push(BackpressureMode::drop_oldest(), shard.ring, 0, SharedBytes::copy_of(std::to_string(i))));
  }
  done.store(true);
  drainer.join();
  for (size_t i = 1; i < taken.size(); ++i) ASSERT_LT(taken[i - 1], taken[i]) << "at " << i;
  ASSERT_FALSE(taken.empty());
  EXPECT_EQ(taken.back(), kPushes - 1);
  EXPECT_EQ(taken.size() + shard.ring.counters()->events_dropped(), kPushes);
  EXPECT_EQ(shard.ring.counters()->events_ingested(), kPushes);
}

}  // namespace
}  // namespace orv::bus
