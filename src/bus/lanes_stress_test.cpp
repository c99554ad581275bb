// Producer lanes under load, in every backpressure mode, with more producer
// threads than lanes (so some lanes are shared): every event handed in is
// stored and delivered, refused and counted, or evicted and counted, exactly
// once; one producer's events keep their order; a shard's events arrive in
// stamp order. Run under ThreadSanitizer by scripts/tsan.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bus/event_bus.h"
#include "bus/ring_buffer.h"
#include "bus/shard.h"
#include "bus/test_support.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace orv::bus {
namespace {

using namespace std::chrono_literals;
using testing::MemoryAdapter;
using testing::TestRuntime;

// Four more threads than lanes, so at least some of them have to share one.
constexpr int kProducers = static_cast<int>(kLanes) + 4;

// The text, such as "3:17" for event 17 of producer 3, is unique within a run. It lets the checks
// find duplicates and recover the order from the payload alone.
std::string stress_payload(int producer, uint32_t i) { return std::to_string(producer) + ":" + std::to_string(i); }
// Reverses stress_payload: "3:17" gives {3, 17}. It expects text of that shape.
std::pair<int, uint32_t> parse(std::string_view p) {
  const auto colon = p.find(':');
  return {std::stoi(std::string(p.substr(0, colon))), static_cast<uint32_t>(std::stoul(std::string(p.substr(colon + 1))))};
}

// The ring alone: producers push (some in runs), one consumer takes chunks
// and another thread pops the oldest now and then.
TEST(BusLanes, RingHandsOutEveryEventOnceInStampOrder) {
  // Runs once with a full ring refusing events and once with it evicting the oldest. The checks
  // after the threads have ended balance what was pushed against what came out.
  for (bool evict : {false, true}) {
    RingBuffer ring(256, 1);
    constexpr uint32_t kEach = 3000;
    std::atomic<int> running{kProducers};
    // A producer writes only its own slot and the slots are read after the joins, so plain
    // integers are enough.
    std::vector<uint64_t> stored(kProducers, 0);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (uint32_t i = 0; i < kEach;) {
          // Runs of four are mixed with single pushes: 0 to 3 go as a run, 4, 5 and 6 singly, then
          // 7 to 10 as a run. The second condition keeps a run from passing kEach.
          if (i % 7 == 0 && i + 4 <= kEach) {
            std::vector<SharedBytes> run;
            for (uint32_t k = 0; k < 4; ++k) run.push_back(SharedBytes::copy_of(stress_payload(p, i + k)));
            // The returned count may be below 4 when the ring refuses part of the run.
            stored[p] += ring.push_many(run, evict);
            i += 4;
          } else {
            auto s = SharedBytes::copy_of(stress_payload(p, i++));
            stored[p] += (evict ? ring.push_evicting(std::move(s)) : ring.try_push(std::move(s))).has_value();
          }
        }
        // Comes after the producer's last push, so a count of zero means that nothing more will be
        // added.
        running.fetch_sub(1);
      });
    }
    std::vector<QueuedEvent> taken;
    std::atomic<uint64_t> popped{0};
    std::thread popper([&] {
      while (running.load() > 0) {
        // Popped events are only counted, not kept, so they show up later as gaps in the taken
        // sequence.
        if (ring.pop_oldest()) popped.fetch_add(1);
        std::this_thread::sleep_for(100us);
      }
    });
    for (;;) {
      // Read before the take. Once it is true no push can follow, so an empty ring is final; read
      // after the length check, it could miss an event pushed in between.
      const bool last = running.load() == 0;
      ring.take_batch(taken, 50);
      if (last && ring.len() == 0) break;
    }
    for (auto& t : producers) t.join();
    popper.join();
    // The other threads are gone, and the limit is far above the ring's 256, so nothing can be
    // left out of the totals below.
    ring.take_batch(taken, 1u << 20);

    const auto& c = *ring.counters();
    uint64_t stored_total = 0;
    for (auto s : stored) stored_total += s;
    EXPECT_EQ(c.events_ingested(), stored_total);
    EXPECT_EQ(stored_total, taken.size() + popped.load() + c.events_evicted());
    // The drop counter covers refusals and evictions together, so taking off the evictions leaves
    // the refusals. With 10 sent, 8 stored and 3 evicted, it reads 5, and 5 - 3 = 10 - 8.
    EXPECT_EQ(c.events_dropped() - c.events_evicted(), uint64_t{kProducers} * kEach - stored_total);
    if (!evict) { EXPECT_EQ(c.events_evicted(), 0u); }
    std::set<std::string> seen;
    // Starts at -1 so that sequence number 0 passes the first comparison.
    std::vector<int64_t> last_of(kProducers, -1);
    for (size_t i = 0; i < taken.size(); ++i) {
      ASSERT_TRUE(seen.insert(std::string(taken[i].payload.view())).second) << "twice: " << taken[i].payload.view();
      if (i > 0) { ASSERT_LT(taken[i - 1].insertion_ts, taken[i].insertion_ts) << "at " << i; }
      auto [p, n] = parse(taken[i].payload.view());
      // Only increasing, not consecutive: refused, evicted and popped events leave gaps.
      ASSERT_GT(static_cast<int64_t>(n), last_of[p]);
      last_of[p] = n;
      EXPECT_EQ(taken[i].shard_id, 1);
    }
  }
}

// Takes that find room for everything held cut the lanes one at a time while
// producers keep pushing into them: across takes every event still comes
// once, in increasing stamp order, each producer's in its own order.
TEST(BusLanes, TakesOfAllHeldRacingPushesKeepStampOrder) {
  constexpr int kWriters = 8;
  constexpr uint32_t kEach = 20000;
  // Room for every event, however far a slow consumer falls behind.
  RingBuffer ring(1 << 18, 2);
  std::atomic<int> running{kWriters};
  std::vector<std::thread> producers;
  for (int p = 0; p < kWriters; ++p) {
    producers.emplace_back([&, p] {
      for (uint32_t i = 0; i < kEach;) {
        // Runs of three start at multiples of five: 0 to 2 together, 3 and 4 singly, then 5 to 7
        // together.
        if (i % 5 == 0 && i + 3 <= kEach) {
          std::vector<SharedBytes> run;
          for (uint32_t k = 0; k < 3; ++k) run.push_back(SharedBytes::copy_of(stress_payload(p, i + k)));
          // The ring has 1 << 18 = 262144 places for 8 * 20000 = 160000 events, so no push may be
          // refused or cut short.
          EXPECT_EQ(ring.push_many(run, false), 3u);
          i += 3;
        } else {
          EXPECT_TRUE(ring.try_push(SharedBytes::copy_of(stress_payload(p, i++))));
        }
      }
      running.fetch_sub(1);
    });
  }
  std::vector<QueuedEvent> taken;
  for (;;) {
    const bool last = running.load() == 0;
    // The limit equals the ring's capacity, so a take is never cut off by it.
    ring.take_batch(taken, 1u << 18);
    if (last && ring.len() == 0) break;
  }
  for (auto& t : producers) t.join();

  ASSERT_EQ(taken.size(), uint64_t{kWriters} * kEach);
  std::vector<int64_t> last_of(kWriters, -1);
  for (size_t i = 0; i < taken.size(); ++i) {
    if (i > 0) { ASSERT_LT(taken[i - 1].insertion_ts, taken[i].insertion_ts) << "at " << i; }
    auto [p, n] = parse(taken[i].payload.view());
    // Exactly one more than the last, since nothing is refused, evicted or popped here and a gap
    // would mean a lost event.
    ASSERT_EQ(static_cast<int64_t>(n), last_of[p] + 1) << "producer " << p;
    last_of[p] = n;
  }
}

// Delivers after a pause, so rings fill and each mode's rule takes effect.
class SlowMemoryAdapter : public MemoryAdapter {
 public:
  asio::awaitable<AdapterResult<void>> on_batch(std::shared_ptr<const Batch> batch) override {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(1ms);
    // as_tuple hands the wait's error back as a value instead of throwing it, so an interrupted
    // wait still goes on to deliver the batch.
    co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    co_return co_await MemoryAdapter::on_batch(std::move(batch));
  }
};

// Filled by one producer thread without locking and read only after that thread is joined.
struct ProducerLog {
  uint64_t sent = 0;
  uint64_t stored = 0;
  uint64_t refused = 0;           // by a full ring
  uint64_t refused_shutdown = 0;  // by the shutdown flag
  // Batches report just a count, so only single ingests can be checked against the stamp that was
  // delivered.
  std::map<std::string, uint64_t> stamps;  // single ingests: payload -> stamp
};

// Runs producers, a flusher, a poller and finally shutdown against one bus in four modes, then
// balances the producers' own logs with the bus counters and with what the adapter received.
TEST(BusLanes, EveryModeAccountsForEveryEventWithFlushPollAndShutdownRacing) {
  const BackpressureMode modes[] = {BackpressureMode::drop_oldest(), BackpressureMode::drop_newest(),
                                    BackpressureMode::fail_producer(), BackpressureMode::sample(2)};
  for (const auto& mode : modes) {
    SCOPED_TRACE(static_cast<int>(mode.tag));
    // One worker: while a job holds it, drain tasks stand still and the
    // rings fill up.
    TestRuntime rt(1);
    auto adapter = std::make_shared<SlowMemoryAdapter>();
    auto c = EventBusConfig::resolve_defaults(
        EventBusConfigBuilder{}.num_shards(3).ring_buffer_capacity(1024).adapter_timeout(5s).backpressure_mode(mode));
    ASSERT_TRUE(c);
    auto bus = rt.block_on(EventBus::create_with_adapter(*c, adapter));
    ASSERT_TRUE(bus);

    constexpr uint32_t kEach = 2500;
    std::vector<ProducerLog> logs(kProducers);
    std::atomic<uint64_t> sent{0};
    // Batches stop (acknowledged) before shutdown, so a batch of zero is
    // never a shutdown refusal that cannot be told from a full ring.
    std::atomic<bool> singles_only{false};
    // Counts the producers that have promised to send no further batch; shutdown waits until it
    // reaches kProducers.
    std::atomic<int> acknowledged{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        ProducerLog& log = logs[p];
        bool acked = false;
        for (uint32_t i = 0; i < kEach;) {
          // Checked before the batch branch, so once a producer has acknowledged, it cannot start
          // another batch.
          if (!acked && singles_only.load()) {
            acked = true;
            acknowledged.fetch_add(1);
          }
          if (!acked && i % 5 == 0 && i + 8 <= kEach) {
            std::vector<RawEvent> batch;
            for (uint32_t k = 0; k < 8; ++k) batch.push_back(RawEvent::from_bytes(stress_payload(p, i + k)));
            const uint64_t n = (*bus)->ingest_raw_batch(std::move(batch));
            log.sent += 8;
            log.stored += n;
            // The shortfall is put down to full rings without knowing the cause, which holds only
            // because batches end before shutdown begins.
            log.refused += 8 - n;
            i += 8;
            sent.fetch_add(8);
            continue;
          } else {
            const std::string text = stress_payload(p, i++);
            auto r = (*bus)->ingest_raw(RawEvent::from_bytes(text));
            ++log.sent;
            if (r) {
              ++log.stored;
              log.stamps[text] = r->timestamp;
            } else if (r.error().kind == IngestError::Kind::ShuttingDown) {
              ++log.refused_shutdown;
              // The refused event is already in the log, and the producer's remaining events are
              // never sent, so the totals compare events handed in and not kProducers * kEach.
              break;
            } else {
              ++log.refused;
            }
          }
          sent.fetch_add(1);
        }
        // A producer that finishes before the flag is raised must still be counted, or the wait
        // for acknowledgements would never end.
        if (!acked) acknowledged.fetch_add(1);
      });
    }
    std::atomic<bool> done{false};
    std::thread flusher([&] {
      // A runtime of its own, so these calls do not depend on the bus's single worker, which is
      // held up on purpose.
      TestRuntime own(1);
      while (!done.load()) {
        (void)own.block_on((*bus)->flush());
        std::this_thread::sleep_for(2ms);
      }
    });
    std::thread poller([&] {
      TestRuntime own(1);
      std::optional<std::string> cursor;
      while (!done.load()) {
        PollRequest q;
        q.limit = 200;
        q.cursor = cursor;
        auto r = own.block_on((*bus)->poll(std::move(q)));
        // The cursor moves on only while more is waiting. What the polls return is not checked;
        // they are here to race with ingest and delivery.
        if (r && r->has_more) cursor = r->next_id;
      }
    });

    std::atomic<bool> thaw{false};
    std::thread freezer([&] {
      while (!thaw.load()) {
        // Blocks the bus's only worker for 10 ms, with a new job posted about every 20 ms, while
        // the producers keep pushing.
        asio::post(rt.runtime().io_context(), [] { std::this_thread::sleep_for(10ms); });
        std::this_thread::sleep_for(20ms);
      }
    });

    while (sent.load() < uint64_t{kProducers} * kEach / 2) std::this_thread::sleep_for(1ms);
    // By now half the planned events have been attempted. The freezer is stopped and joined first,
    // so that no new blocking jobs are posted while shutdown runs.
    thaw.store(true);
    freezer.join();
    // The order matters: raise the flag, wait until the producers have acknowledged it, then shut
    // down. From here on only single ingests race with shutdown, and these report their reason for
    // refusal.
    singles_only.store(true);
    while (acknowledged.load() < kProducers) std::this_thread::sleep_for(1ms);
    auto shut = rt.block_on((*bus)->shutdown());
    for (auto& t : producers) t.join();
    // Set after the producers are joined, so flushes and polls go on during shutdown as well.
    done.store(true);
    flusher.join();
    poller.join();
    // Asserted only after the joins, because a fatal assertion leaves the function, and destroying
    // a std::thread that is still joinable ends the program.
    ASSERT_TRUE(shut);

    uint64_t sent_total = 0, stored = 0, refused = 0, refused_shutdown = 0;
    for (const auto& l : logs) {
      sent_total += l.sent;
      stored += l.stored;
      refused += l.refused;
      refused_shutdown += l.refused_shutdown;
    }
    EXPECT_EQ(sent_total, stored + refused + refused_shutdown);
    uint64_t evicted = 0, shard_dropped = 0;
    for (const auto& counters : (*bus)->shard_manager().shards().counters) {
      evicted += counters->events_evicted();
      shard_dropped += counters->events_dropped();
    }
    const Stats s = (*bus)->stats();
    EXPECT_EQ(s.events_ingested, stored);
    // Events refused by the shutdown flag are left out: the drop counters are expected to hold
    // only full-ring refusals and evictions.
    EXPECT_EQ(shard_dropped, refused + evicted);
    EXPECT_EQ(s.events_dropped, refused + evicted);
    // The rings did fill: the full-ring rule of the mode was exercised.
    if (mode.tag == BackpressureMode::Tag::DropOldest) {
      EXPECT_EQ(refused, 0u);
      EXPECT_GT(evicted, 0u);
    } else {
      // The other three modes turn new events away and must leave stored ones in place.
      EXPECT_EQ(evicted, 0u);
      EXPECT_GT(refused, 0u);
    }

    // The adapter's lists are read under its own mutex.
    std::lock_guard<std::mutex> g(adapter->mu);
    std::set<std::string> delivered;
    for (const auto& [shard, list] : adapter->shards) {
      // Kept per shard, since order is checked only within one shard's list, where a producer's
      // numbers may have gaps.
      std::map<int, int64_t> last_of;
      for (size_t i = 0; i < list.size(); ++i) {
        const std::string text(list[i].payload.view());
        ASSERT_TRUE(delivered.insert(text).second) << "delivered twice: " << text;
        if (i > 0) { ASSERT_LT(list[i - 1].insertion_ts, list[i].insertion_ts) << "shard " << shard << " at " << i; }
        auto [p, n] = parse(text);
        auto it = logs[p].stamps.find(text);
        // Payloads sent in a batch have no logged stamp and are skipped.
        if (it != logs[p].stamps.end()) { EXPECT_EQ(it->second, list[i].insertion_ts) << text; }
        // emplace leaves an existing entry alone. The first event of a producer therefore sets the
        // starting point, and later ones are compared with it and then replace it.
        auto [pos, fresh] = last_of.emplace(p, n);
        if (!fresh) {
          ASSERT_GT(static_cast<int64_t>(n), pos->second) << text;
          pos->second = n;
        }
      }
    }
    // Closes the balance: what was stored was either delivered or evicted, so nothing remains in a
    // ring after shutdown.
    EXPECT_EQ(delivered.size() + evicted, stored);
    EXPECT_EQ((*bus)->stats_block()->events_dispatched.load(), delivered.size());
    // Every single ingest told it was stored arrived, unless evicted.
    if (mode.tag != BackpressureMode::Tag::DropOldest) {
      for (const auto& l : logs)
        for (const auto& [text, ts] : l.stamps) EXPECT_TRUE(delivered.count(text)) << text;
    }
  }
}

}  // namespace
}  // namespace orv::bus
