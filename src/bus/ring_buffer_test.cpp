#include "bus/ring_buffer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "bus/shard.h"
#include "common/clock.h"

namespace orv::bus {
namespace {

SharedBytes ev(std::string_view s) { return SharedBytes::copy_of(s); }

std::vector<std::string> contents(RingBuffer& ring) {
  std::vector<QueuedEvent> out;
  ring.take_batch(out, 1000);
  std::vector<std::string> s;
  for (auto& e : out) s.emplace_back(e.payload.view());
  return s;
}

TEST(BusRing, CapacityFourHoldsThree) {
  RingBuffer ring(4, 7);
  EXPECT_TRUE(ring.try_push(ev("a")));
  EXPECT_TRUE(ring.try_push(ev("b")));
  EXPECT_TRUE(ring.try_push(ev("c")));
  EXPECT_FALSE(ring.try_push(ev("d")));
  EXPECT_EQ(ring.counters()->events_dropped(), 1u);
  EXPECT_EQ(ring.counters()->events_ingested(), 3u);
  EXPECT_EQ(ring.len(), 3u);
}

// Shutdown closes the rings in place of counting single ingests in flight: a
// push after close stores and counts nothing, in every mode, on the fast
// path and on the full-ring path alike, and what was stored stays.
TEST(BusRing, ClosedRingRefusesEveryPushWithoutCountingIt) {
  using Kind = RingBuffer::PushOutcome::Kind;
  for (bool evict : {false, true}) {
    RingBuffer ring(4, 0);
    ASSERT_EQ(ring.push_one(ev("a"), evict).kind, Kind::Stored);
    ASSERT_EQ(ring.push_one(ev("b"), evict).kind, Kind::Stored);
    ASSERT_EQ(ring.push_one(ev("c"), evict).kind, Kind::Stored);
    ring.close();
    EXPECT_EQ(ring.push_one(ev("d"), evict).kind, Kind::Closed);
    EXPECT_FALSE(ring.try_push(ev("e")));
    EXPECT_FALSE(ring.push_evicting(ev("f")));
    std::vector<SharedBytes> more{ev("g"), ev("h")};
    EXPECT_EQ(ring.push_many(more, evict), 0u);
    EXPECT_EQ(ring.counters()->events_ingested(), 3u);
    EXPECT_EQ(ring.counters()->events_dropped(), 0u);
    EXPECT_EQ(contents(ring), (std::vector<std::string>{"a", "b", "c"}));
  }
  // A full ring that is also closed reports closed: shutdown, not backpressure.
  RingBuffer full(4, 0);
  for (auto s : {"a", "b", "c"}) ASSERT_TRUE(full.try_push(ev(s)));
  ASSERT_EQ(full.push_one(ev("x"), false).kind, Kind::Full);
  full.close();
  EXPECT_EQ(full.push_one(ev("y"), false).kind, Kind::Closed);
  EXPECT_EQ(full.counters()->events_dropped(), 1u);
}

// Pushes from other threads while the ring closes: each one either stored
// (and is there to take) or was told closed; none is lost or counted twice.
TEST(BusRing, PushesRacingCloseAreStoredOrToldClosed) {
  using Kind = RingBuffer::PushOutcome::Kind;
  RingBuffer ring(1 << 16, 0);
  constexpr int kThreads = 6;
  std::atomic<bool> go{false};
  std::vector<uint64_t> stored(kThreads, 0), full(kThreads, 0), closed(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (;;) {
        const Kind k = ring.push_one(ev("p"), false).kind;
        if (k == Kind::Closed) {
          ++closed[t];
          return;
        }
        ++(k == Kind::Stored ? stored[t] : full[t]);
      }
    });
  }
  go.store(true);
  std::vector<QueuedEvent> taken;
  while (ring.counters()->events_ingested() < 20000) {
    ring.take_batch(taken, 100000);
    std::this_thread::yield();
  }
  ring.close();
  const uint64_t at_close = ring.counters()->events_ingested();
  for (auto& th : threads) th.join();
  while (ring.take_batch(taken, 100000) > 0) {
  }
  uint64_t stored_sum = 0, full_sum = 0;
  for (int t = 0; t < kThreads; ++t) {
    stored_sum += stored[t];
    full_sum += full[t];
    EXPECT_EQ(closed[t], 1u);
  }
  // Nothing was stored after close returned.
  EXPECT_EQ(ring.counters()->events_ingested(), at_close);
  EXPECT_EQ(stored_sum, at_close);
  EXPECT_EQ(taken.size(), stored_sum);
  EXPECT_EQ(ring.counters()->events_dropped(), full_sum);
}

// A ring holding more than a take asks for, spread over several lanes: each
// take gives no more than asked and at least one lane's share, and the takes
// together give every event once in increasing stamp order.
TEST(BusRing, TakesFromAFullerRingAreBoundedAndInStampOrder) {
  RingBuffer ring(1 << 12, 0);
  constexpr int kThreads = 4;
  constexpr int kEach = 300;
  for (int t = 0; t < kThreads; ++t) {
    // One thread at a time, each in its own lane, so the lanes' stamps
    // interleave only by when each thread ran.
    std::thread([&, t] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(ring.try_push(ev(std::to_string(t) + ":" + std::to_string(i))));
    }).join();
    ASSERT_TRUE(ring.try_push(ev("main:" + std::to_string(t))));
  }
  const size_t total = kThreads * kEach + kThreads;
  std::vector<QueuedEvent> out;
  // Five lanes hold events: a take gives at least a fifth of what it asks.
  size_t got = ring.take_batch(out, 7);
  ASSERT_LE(got, 7u);
  ASSERT_GE(got, 1u);
  while (ring.len() > 40) {
    got = ring.take_batch(out, 40);
    ASSERT_LE(got, 40u);
    ASSERT_GE(got, 8u);
  }
  ring.take_batch(out, 1000);
  EXPECT_EQ(ring.len(), 0u);
  ASSERT_EQ(out.size(), total);
  std::set<std::string> seen;
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_TRUE(seen.insert(std::string(out[i].payload.view())).second);
    if (i > 0) {
      EXPECT_LT(out[i - 1].insertion_ts, out[i].insertion_ts) << i;
    }
  }
  EXPECT_EQ(ring.counters()->events_ingested(), total);
  // Pushes after the takes stamp above everything taken.
  const uint64_t later = *ring.try_push(ev("later"));
  EXPECT_GT(later, out.back().insertion_ts);
}

// A thread of its own, so its pushes land in a lane of their own; runs what
// it is handed and waits for it.
class LaneThread {
 public:
  LaneThread() : t_([this] { loop(); }) {}
  ~LaneThread() {
    run(nullptr);
    t_.join();
  }
  void run(std::function<void()> f) {
    std::unique_lock<std::mutex> g(mu_);
    job_ = f ? std::move(f) : std::function<void()>([this] { stop_ = true; });
    cv_.notify_all();
    cv_.wait(g, [&] { return !job_; });
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> g(mu_);
    while (!stop_) {
      cv_.wait(g, [&] { return static_cast<bool>(job_); });
      job_();
      job_ = nullptr;
      cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> job_;
  bool stop_ = false;
  std::thread t_;
};

// Takes of fewer events than a shard holds, over lanes laid out in time in
// different ways: each take hands out the oldest events left (a stretch of
// the shard's stamp order), no more than asked and at least a lane's share
// of it, and its end positions count exactly what was handed out. Taking
// after close hands out the rest the same way.
TEST(BusRing, PartialTakesHandOutTheOldestLeftWhateverTheLaneLayout) {
  struct Segment {
    size_t lane;
    int events;
  };
  struct Case {
    const char* name;
    size_t lanes;
    std::vector<Segment> layout;  // in time order
    size_t max;
  };
  std::vector<Segment> fine, wide;
  for (int i = 0; i < 60; ++i) fine.push_back({static_cast<size_t>(i % 4), 1});
  for (int i = 0; i < 30; ++i) wide.push_back({static_cast<size_t>(i % 6), 3});
  const std::vector<Case> cases = {
      {"lanes interleaved event by event", 4, fine, 10},
      {"one lane far ahead of the rest", 4, {{0, 200}, {1, 5}, {2, 5}, {3, 5}, {0, 50}}, 16},
      {"the oldest in a short lane behind a long one", 2, {{1, 2}, {0, 500}, {1, 2}, {0, 3}}, 7},
      {"fewer asked than lanes hold events", 6, wide, 3},
      {"one at a time", 3, {{0, 4}, {1, 4}, {2, 4}, {0, 4}}, 1},
      {"everything fits", 6, wide, 100000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<ManualClock>();
    RingBuffer ring(1 << 12, 0, nullptr, clock);
    std::vector<std::unique_ptr<LaneThread>> threads;
    for (size_t l = 0; l < c.lanes; ++l) threads.push_back(std::make_unique<LaneThread>());
    // The clock moves between segments only, so the layout's order is the
    // stamp order.
    std::vector<std::string> expected;
    std::vector<int> next(c.lanes, 0);
    for (const auto& seg : c.layout) {
      clock->advance_ns(1'000'000);
      threads[seg.lane]->run([&] {
        for (int i = 0; i < seg.events; ++i) {
          std::string p = std::to_string(seg.lane) + ":" + std::to_string(next[seg.lane]++);
          ASSERT_TRUE(ring.try_push(ev(p)));
          expected.push_back(p);
        }
      });
    }
    std::vector<QueuedEvent> out;
    LanePositions end{};
    bool closed = false;
    const size_t at_least = std::max<size_t>(1, c.max / c.lanes);
    while (ring.len() > 0) {
      const size_t left = ring.len();
      const size_t got = ring.take_batch(out, c.max, &end);
      ASSERT_LE(got, c.max);
      ASSERT_GE(got, std::min(left, at_least));
      uint64_t positions = 0;
      for (auto p : end) positions += p;
      ASSERT_EQ(positions, out.size());
      // Halfway through, producers are shut out; the rest still comes out.
      if (!closed && out.size() * 2 >= expected.size()) {
        ring.close();
        closed = true;
      }
    }
    EXPECT_EQ(ring.take_batch(out, c.max, &end), 0u);
    ASSERT_EQ(out.size(), expected.size());
    for (size_t i = 0; i < out.size(); ++i) {
      ASSERT_EQ(out[i].payload.view(), expected[i]) << "at " << i;
      if (i > 0) { ASSERT_LT(out[i - 1].insertion_ts, out[i].insertion_ts); }
    }
    EXPECT_EQ(ring.counters()->events_ingested(), expected.size());
    EXPECT_EQ(ring.counters()->events_dropped(), 0u);
  }
}

TEST(BusRing, BadCapacityStops) {
  EXPECT_DEATH(RingBuffer(6, 0), "BUG: capacity must be a power of 2");
  EXPECT_DEATH(RingBuffer(1, 0), "BUG: capacity must be at least 2");
}

TEST(BusRing, TakeBatchKeepsOrderAndSlotsCarryShardAndStamp) {
  RingBuffer ring(8, 3);
  std::vector<uint64_t> stamps;
  for (auto s : {"a", "b", "c", "d", "e"}) stamps.push_back(*ring.try_push(ev(s)));
  std::vector<QueuedEvent> out;
  EXPECT_EQ(ring.take_batch(out, 2), 2u);
  EXPECT_EQ(ring.take_batch(out, 10), 3u);
  EXPECT_EQ(ring.take_batch(out, 10), 0u);
  ASSERT_EQ(out.size(), 5u);
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].payload.view(), std::string(1, static_cast<char>('a' + i)));
    EXPECT_EQ(out[i].insertion_ts, stamps[i]);
    EXPECT_EQ(out[i].shard_id, 3);
  }
  // Wrap-around keeps working.
  for (int round = 0; round < 5; ++round) {
    EXPECT_TRUE(ring.try_push(ev("x")));
    EXPECT_TRUE(ring.pop_oldest().has_value());
  }
  EXPECT_FALSE(ring.pop_oldest().has_value());
}

TEST(BusRing, StampsStrictlyIncreaseAcrossRefusedPushes) {
  RingBuffer ring(4, 0);
  uint64_t a = *ring.try_push(ev("a"));
  uint64_t b = *ring.try_push(ev("b"));
  uint64_t c = *ring.try_push(ev("c"));
  EXPECT_FALSE(ring.try_push(ev("d")));
  ring.pop_oldest();
  uint64_t e = *ring.try_push(ev("e"));
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(c + kLanes, e);  // the refused push consumed a stamp (a lane steps by kLanes)
}

TEST(BusRing, ReleasingRingReleasesHeldEvents) {
  SharedBytes held = ev("payload");
  {
    RingBuffer ring(4, 0);
    ring.try_push(held);
    ring.try_push(held);
    EXPECT_EQ(held.use_count(), 3u);
  }
  EXPECT_EQ(held.use_count(), 1u);
}

TEST(BusRing, MetricsSampleOnePushIn64) {
  auto metrics = std::make_shared<ShardMetrics>(1024, 0, 0);
  RingBuffer ring(1024, 0, metrics);
  for (int i = 0; i < 130; ++i) ring.try_push(ev("x"));
  EXPECT_EQ(metrics->pushes(), 130u);
  EXPECT_EQ(metrics->latency.load() >> 32, 2u);
  EXPECT_EQ(metrics->fill.load(), 128u);  // last written at the 128th push
  std::vector<QueuedEvent> out;
  ring.take_batch(out, 100);
  EXPECT_EQ(metrics->fill.load(), 30u);
}

struct ModeCase {
  BackpressureMode mode;
  const char* error;  // nullptr: the push succeeds
  std::vector<std::string> left;
};

TEST(BusBackpressure, FullRingPerMode) {
  const std::vector<ModeCase> cases = {
      {BackpressureMode::drop_oldest(), nullptr, {"b", "c", "d"}},
      {BackpressureMode::drop_newest(), "backpressure: ring buffer full", {"a", "b", "c"}},
      {BackpressureMode::fail_producer(), "backpressure: ring buffer full", {"a", "b", "c"}},
      {BackpressureMode::sample(10), "event dropped due to sampling", {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    RingBuffer ring(4, 2);
    uint64_t last = 0;
    for (auto s : {"a", "b", "c"}) {
      auto r = Shard::push(c.mode, ring, 2, ev(s));
      ASSERT_TRUE(r);
      EXPECT_GT(r->timestamp, last);
      last = r->timestamp;
    }
    SharedBytes d = ev("d");
    auto r = Shard::push(c.mode, ring, 2, d);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
      EXPECT_EQ(d.use_count(), 1u);  // the refused event was released
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->shard_id, 2);
      EXPECT_GT(r->timestamp, last);
    }
    EXPECT_EQ(ring.counters()->events_dropped(), 1u);
    EXPECT_EQ(contents(ring), c.left);
  }
}

TEST(BusBackpressure, DropOldestReturnsStampOfStoredEvent) {
  RingBuffer ring(4, 0);
  for (auto s : {"a", "b", "c"}) Shard::push(BackpressureMode::drop_oldest(), ring, 0, ev(s));
  auto r = Shard::push(BackpressureMode::drop_oldest(), ring, 0, ev("d"));
  ASSERT_TRUE(r);
  std::vector<QueuedEvent> out;
  ring.take_batch(out, 10);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out.back().insertion_ts, r->timestamp);
  EXPECT_LT(out[1].insertion_ts, out[2].insertion_ts);
  EXPECT_EQ(ring.counters()->events_ingested(), 4u);
}

}  // namespace
}  // namespace orv::bus

#include <thread>

namespace orv::bus {
namespace {

class FrozenClock final : public Clock {
 public:
  uint64_t monotonic_ns() const noexcept override { return 1000; }
  uint64_t wall_ns() const noexcept override { return 0; }
};

// A lane that stamped ahead of the clock (stamps only step up) must not let
// another lane's next event come out below what the consumer already took.
TEST(BusRing, LaterPushesStampAboveWhatWasTaken) {
  RingBuffer ring(1024, 0, nullptr, std::make_shared<FrozenClock>());
  std::vector<QueuedEvent> out;
  std::atomic<int> step{0};
  std::thread first([&] {
    for (int i = 0; i < 3; ++i) ring.try_push(ev("a"));
    step = 1;
    while (step != 2) std::this_thread::yield();  // keeps its lane meanwhile
  });
  while (step != 1) std::this_thread::yield();
  ring.take_batch(out, 10);
  std::thread second([&] { ring.try_push(ev("b")); });
  second.join();
  step = 2;
  first.join();
  ring.take_batch(out, 10);
  ASSERT_EQ(out.size(), 4u);
  for (size_t i = 1; i < out.size(); ++i) EXPECT_LT(out[i - 1].insertion_ts, out[i].insertion_ts);
  EXPECT_EQ(out.back().payload.view(), "b");
}

// A lane's large buffer outlives a burst while the lane stays busy, and goes
// back after a quiet spell, whether a trickle or nothing follows.
TEST(BusRing, LargeLaneBufferGoesBackOnlyAfterAQuietSpell) {
  RingBuffer ring(1 << 16, 0);
  std::vector<QueuedEvent> out;
  auto push = [&](int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(ring.try_push(ev("e")));
  };
  auto trickle = [&](int takes) {
    for (int t = 0; t < takes; ++t) {
      push(1);
      ring.take_batch(out, 20000);
    }
  };
  push(10000);
  ring.take_batch(out, 20000);
  const uint64_t large = ring.allocated_slots();
  EXPECT_GE(large, 10000u);
  trickle(1000);
  push(5000);
  ring.take_batch(out, 20000);
  trickle(1000);
  EXPECT_EQ(ring.allocated_slots(), large);
  trickle(100);
  EXPECT_LE(ring.allocated_slots(), 4096u);

  push(10000);
  ring.take_batch(out, 20000);
  EXPECT_GE(ring.allocated_slots(), 10000u);
  for (int t = 0; t < 1100; ++t) ring.take_batch(out, 20000);
  EXPECT_EQ(ring.allocated_slots(), 0u);
  EXPECT_EQ(out.size(), 10000u + 1000 + 5000 + 1000 + 100 + 10000);
  for (size_t i = 1; i < out.size(); ++i) ASSERT_LT(out[i - 1].insertion_ts, out[i].insertion_ts);
}

}  // namespace
}  // namespace orv::bus
