#include "bus/timestamp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bus/stamp_clock.h"
#include "common/clock.h"

namespace orv::bus {
namespace {

// A clock that can also go backwards.
class SettableClock final : public Clock {
 public:
  explicit SettableClock(uint64_t t) : t_(t) {}
  uint64_t monotonic_ns() const noexcept override { return t_.load(); }
  uint64_t wall_ns() const noexcept override { return 0; }
  void set(uint64_t t) { t_.store(t); }

 private:
  std::atomic<uint64_t> t_;
};

TEST(BusTimestamp, FirstStampIsAtLeastOneOnAFrozenClock) {
  auto clock = std::make_shared<SettableClock>(5000);
  TimestampGenerator g(clock);
  EXPECT_EQ(g.next(), 1u);
  EXPECT_EQ(g.next(), 2u);
  EXPECT_EQ(g.next(), 3u);
}

TEST(BusTimestamp, FrozenClockGivesMaxOfElapsedThenPlusOne) {
  auto clock = std::make_shared<SettableClock>(1000);
  TimestampGenerator g(clock);
  clock->set(1500);  // 500 ns elapsed
  EXPECT_EQ(g.next(), 500u);
  EXPECT_EQ(g.next(), 501u);
  EXPECT_EQ(g.next(), 502u);
  clock->set(2000);
  EXPECT_EQ(g.next(), 1000u);
}

TEST(BusTimestamp, BackwardsClockNeverMovesStampsBack) {
  auto clock = std::make_shared<SettableClock>(1000);
  TimestampGenerator g(clock);
  clock->set(11000);
  EXPECT_EQ(g.next(), 10000u);
  clock->set(3000);
  EXPECT_EQ(g.next(), 10001u);
  clock->set(500);  // before the origin: elapsed counts as 0
  EXPECT_EQ(g.next(), 10002u);
  clock->set(21000);
  EXPECT_EQ(g.next(), 20000u);
}

TEST(BusTimestamp, ConcurrentCallersGetDistinctStamps) {
  TimestampGenerator g;
  constexpr int kThreads = 8, kEach = 20000;
  std::vector<std::vector<uint64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      got[t].reserve(kEach);
      for (int i = 0; i < kEach; ++i) got[t].push_back(g.next());
    });
  for (auto& th : threads) th.join();
  std::vector<uint64_t> all;
  for (auto& v : got) {
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    all.insert(all.end(), v.begin(), v.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_GE(all.front(), 1u);
}

// Without a test clock the generator reads the process's stamp clock (the
// processor's counter where usable): its stamps are CLOCK_MONOTONIC's time
// since the origin, while the clock calibrates and across its refits.
TEST(BusTimestamp, SystemStampsAreTheMonotonicClocksTimeSinceTheOrigin) {
  const uint64_t created_lo = monotonic_now_ns();
  TimestampGenerator g;
  const uint64_t created_hi = monotonic_now_ns();
  constexpr uint64_t kSlack = 200'000;
  uint64_t checks = 0, off = 0;
  const uint64_t lines_at_start = StampClock::process().lines_fitted();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Until the process clock has fitted a few lines (where the counter is
  // used at all), else for a fixed number of stamps.
  while (std::chrono::steady_clock::now() < deadline &&
         (StampClock::process().counter_in_use() ? StampClock::process().lines_fitted() < lines_at_start + 3
                                                   : checks < 100'000)) {
    const uint64_t before = monotonic_now_ns();
    const uint64_t s = g.next();
    const uint64_t after = monotonic_now_ns();
    // Elapsed since the origin, which lies between created_lo and created_hi.
    if (s + kSlack < before - created_hi || s > after - created_lo + kSlack) ++off;
    ++checks;
  }
  EXPECT_EQ(off, 0u) << "of " << checks;
  if (StampClock::counter_usable()) {
    EXPECT_TRUE(StampClock::process().counter_in_use());
  }
}

}  // namespace
}  // namespace orv::bus
