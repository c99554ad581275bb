/*
 * Compares the shared system clock with std::chrono and steps a ManualClock through fixed numbers.
 * Live readings cannot be matched exactly, so the tests take one reading before and one after and
 * check the order, which makes the sequence of calls part of each check. The conversion from
 * seconds and nanoseconds is tested apart from any clock, through a table of edge values.
 */
#include "common/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace orv {
namespace {

TEST(ClockTest, SystemIsOneSharedInstance) {
  auto a = Clock::system();
  auto b = Clock::system();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_NE(dynamic_cast<SystemClock*>(a.get()), nullptr);
}

TEST(ClockTest, WallClockMatchesSystemClockAndUnitsAgree) {
  auto clock = Clock::system();
  auto before =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Must stay between the two chrono readings: they are its lower and upper bounds.
  uint64_t wall = clock->wall_ns();
  auto after =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GE(wall, static_cast<uint64_t>(before));
  EXPECT_LE(wall, static_cast<uint64_t>(after));
  uint64_t us = clock->wall_us();
  EXPECT_GE(us, wall / 1000);
  // The millisecond reading is taken after us, so it may already have ticked into the next
  // millisecond; the + 1 allows for that.
  EXPECT_LE(clock->wall_ms(), us / 1000 + 1);
  EXPECT_GE(unix_now_ns(), wall);
}

TEST(ClockTest, AWallReadingBeforeTheEpochIsZeroAndOneTooLargeIsClamped) {
  constexpr uint64_t kMax = ~uint64_t{0};
  struct Case {
    int64_t sec, nsec;
    uint64_t ns;
  } cases[] = {
      {0, 0, 0},
      {0, 1, 1},
      {1, 5, 1'000'000'005},
      {1'700'000'000, 999'999'999, 1'700'000'000'999'999'999ULL},
      {-1, 999'999'999, 0},  // one nanosecond before 1970
      {-1'000'000, 0, 0},
      {18'446'744'073, 709'551'615, kMax},  // exactly 2^64 - 1 ns
      {18'446'744'073, 709'551'616, kMax},  // one past
      {18'446'744'074, 0, kMax},
      {INT64_MAX, 999'999'999, kMax},
  };
  // A negative second count gives 0 even when nsec is positive, so {-1, 999'999'999} does not wrap
  // to a huge unsigned value.
  for (const auto& c : cases) EXPECT_EQ(unix_ns_of(c.sec, c.nsec), c.ns) << c.sec << "s " << c.nsec << "ns";
}

TEST(ClockTest, MonotonicNeverGoesBackAcrossThreads) {
  auto clock = Clock::system();
  std::vector<std::thread> threads;
  // Atomic because four threads may write it.
  std::atomic<bool> ok{true};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Seeded through the object while the loop uses the free function, so the two must read the
      // same time line.
      uint64_t prev = clock->monotonic_ns();
      for (int i = 0; i < 20000; ++i) {
        uint64_t now = monotonic_now_ns();
        if (now < prev) ok = false;
        prev = now;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(ok);
  // The monotonic clock is CLOCK_MONOTONIC (what steady_clock reads), not
  // boot time or wall time: a steady_clock reading lands between two of ours.
  uint64_t first = clock->monotonic_ns();
  auto steady =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  uint64_t second = clock->monotonic_ns();
  EXPECT_LE(first, static_cast<uint64_t>(steady));
  EXPECT_GE(second, static_cast<uint64_t>(steady));
}

TEST(ClockTest, ManualClockMovesOnlyWhenTold) {
  ManualClock clock(5, 100);
  EXPECT_EQ(clock.monotonic_ns(), 5u);
  EXPECT_EQ(clock.wall_ns(), 100u);
  clock.advance_ns(2'000'000);
  EXPECT_EQ(clock.monotonic_ns(), 2'000'005u);
  EXPECT_EQ(clock.wall_ns(), 2'000'100u);
  // 2'000'100 ns is 2.0001 ms, cut down to 2.
  EXPECT_EQ(clock.wall_ms(), 2u);
  clock.set_wall_ns(7);
  EXPECT_EQ(clock.wall_ns(), 7u);
  EXPECT_EQ(clock.monotonic_ns(), 2'000'005u);
}

}  // namespace
}  // namespace orv
