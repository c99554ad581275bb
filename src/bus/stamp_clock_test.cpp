#include "bus/stamp_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace orv::bus {
namespace {

// References the clock must follow: CLOCK_MONOTONIC itself, or run 1000 ppm
// fast or slow (twice the kernel's largest frequency correction), or
// switching between the two every 20 ms. Functions of CLOCK_MONOTONIC only,
// so any thread may read them.
enum class Shape { Plain, Fast, Slow, Switching };
std::atomic<Shape> g_shape{Shape::Plain};
std::atomic<uint64_t> g_t0{0};

uint64_t shaped() noexcept {
  const uint64_t real = StampClock::monotonic_ns();
  const uint64_t t0 = g_t0.load(std::memory_order_relaxed);
  const uint64_t d = real - t0;
  switch (g_shape.load(std::memory_order_relaxed)) {
    case Shape::Plain:
      return real;
    case Shape::Fast:
      return real + d / 1000;
    case Shape::Slow:
      return real - d / 1000;
    case Shape::Switching: {
      constexpr uint64_t kHalf = 20'000'000;
      const uint64_t phase = d % (2 * kHalf);
      return real + (phase < kHalf ? phase : 2 * kHalf - phase) / 1000;
    }
  }
  return real;
}

void use_shape(Shape s) {
  g_t0.store(StampClock::monotonic_ns());
  g_shape.store(s);
}

const char* shape_name(Shape s) {
  switch (s) {
    case Shape::Plain: return "plain";
    case Shape::Fast: return "fast";
    case Shape::Slow: return "slow";
    case Shape::Switching: return "switching";
  }
  return "?";
}

// The error the clock promises to stay within. What it shows here is some
// microseconds at most (see the printed figure); the margin is for a loaded
// machine and sanitizers.
constexpr uint64_t kBound = 200'000;
// Lines short enough that a test sees a hundred of them in a fraction of a second.
constexpr uint64_t kInterval = 2'000'000;
// How long a test waits for the lines it counts on; it stops as soon as they came.
constexpr auto kPatience = std::chrono::seconds(20);

bool counter_here() { return StampClock::counter_usable(); }

struct TrackCase {
  Shape shape;
  bool counter;
};

class StampClockTracks : public ::testing::TestWithParam<TrackCase> {};

// Every reading lies within the bound of the reference read just before and
// just after it, across a hundred lines, some of them fitted ahead of their
// start (continuous reading) and some only once a reading found the old
// line ended (idle spells longer than a line).
TEST_P(StampClockTracks, ReadingsStayWithinTheBoundOfTheReference) {
  const TrackCase c = GetParam();
  if (c.counter && !counter_here()) GTEST_SKIP() << "no usable counter on this machine";
  use_shape(c.shape);
  StampClock clock(StampClock::Options{
      .interval_ns = kInterval, .calibration_ns = 1'000'000, .use_counter = c.counter, .reference = &shaped});
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  uint64_t last = 0, worst = 0, reads = 0, below = 0, above = 0, backwards = 0;
  // The reference path fits no lines: it runs as many reads as the counter
  // path needs for 100 lines, roughly.
  const auto enough = [&] {
    return c.counter ? clock.lines_fitted() >= 100 : reads >= 200'000;
  };
  while (!enough() && std::chrono::steady_clock::now() < deadline) {
    const uint64_t before = shaped();
    const uint64_t v = clock.now();
    const uint64_t after = shaped();
    ++reads;
    if (v + kBound < before) ++below;
    if (v > after + kBound) ++above;
    if (v < last) ++backwards;
    worst = std::max({worst, before > v ? before - v : 0, v > after ? v - after : 0});
    last = v;
    // An idle spell of more than a line now and then.
    if (reads % 4096 == 0) std::this_thread::sleep_for(std::chrono::microseconds(2 * kInterval / 1000));
  }
  ASSERT_TRUE(enough()) << "lines fitted: " << clock.lines_fitted() << " after " << reads << " reads";
  EXPECT_EQ(clock.counter_in_use(), c.counter);
  EXPECT_EQ(below, 0u);
  EXPECT_EQ(above, 0u);
  EXPECT_EQ(backwards, 0u);
  std::printf("[ info ] %s %s: %llu reads, %llu lines, worst error %llu ns\n", shape_name(c.shape),
              c.counter ? "counter" : "reference", static_cast<unsigned long long>(reads),
              static_cast<unsigned long long>(clock.lines_fitted()), static_cast<unsigned long long>(worst));
}

INSTANTIATE_TEST_SUITE_P(Shapes, StampClockTracks,
                         ::testing::Values(TrackCase{Shape::Plain, true}, TrackCase{Shape::Fast, true},
                                           TrackCase{Shape::Slow, true}, TrackCase{Shape::Switching, true},
                                           TrackCase{Shape::Plain, false}, TrackCase{Shape::Switching, false}),
                         [](const auto& info) {
                           return std::string(shape_name(info.param.shape)) +
                                  (info.param.counter ? "_counter" : "_reference");
                         });

// A thread's readings never decrease across hundreds of lines fitted by
// several threads (a careless refit would hand out readings a line's error
// lower), and a reading taken after seeing another thread's lies below it
// by no more than the counter's read-ahead. The reference runs slow (or
// switches), so that new lines start ahead of it and have to slow down.
TEST(StampClock, ReadingsNeverDecreaseAcrossThreadsAndLines) {
  if (!counter_here()) GTEST_SKIP() << "no usable counter on this machine";
  for (Shape shape : {Shape::Slow, Shape::Switching}) {
    use_shape(shape);
    StampClock clock(StampClock::Options{.interval_ns = 1'000'000, .calibration_ns = 500'000, .reference = &shaped});
    constexpr int kThreads = 4;
    std::atomic<uint64_t> latest{0};
    // The counter is read without waiting for the load of `latest`, which
    // may wait microseconds on a contended cache line.
    constexpr uint64_t kReadAhead = 20'000;
    std::atomic<uint64_t> own_back{0}, cross_back{0}, cross_exact{0}, cross_worst{0}, reads{0};
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        uint64_t last = 0, n = 0;
        while (clock.lines_fitted() < 300 && std::chrono::steady_clock::now() < deadline) {
          const uint64_t seen = latest.load(std::memory_order_acquire);
          const uint64_t v = clock.now();
          if (v < last) own_back.fetch_add(1);
          if (v + kReadAhead < seen) cross_back.fetch_add(1);
          if (v < seen) {
            cross_exact.fetch_add(1);
            uint64_t w = cross_worst.load();
            while (w < seen - v && !cross_worst.compare_exchange_weak(w, seen - v)) {
            }
          }
          last = v;
          uint64_t cur = latest.load(std::memory_order_relaxed);
          while (cur < v && !latest.compare_exchange_weak(cur, v, std::memory_order_acq_rel)) {
          }
          // Staggered pauses: now and then every thread is idle past a
          // line's end and the next reading has to fit a line first.
          if (++n % (1000 + 300 * i) == 0) std::this_thread::sleep_for(std::chrono::microseconds(1500));
        }
        reads.fetch_add(n);
      });
    for (auto& t : threads) t.join();
    ASSERT_GE(clock.lines_fitted(), 300u) << shape_name(shape);
    EXPECT_EQ(own_back.load(), 0u) << shape_name(shape);
    EXPECT_EQ(cross_back.load(), 0u) << shape_name(shape);
    EXPECT_GT(reads.load(), 0u);
    std::printf("[ info ] %s: %llu reads, %llu lines, %llu below another thread's, by %llu ns at most\n",
                shape_name(shape), static_cast<unsigned long long>(reads.load()),
                static_cast<unsigned long long>(clock.lines_fitted()),
                static_cast<unsigned long long>(cross_exact.load()), static_cast<unsigned long long>(cross_worst.load()));
  }
}

uint64_t g_frozen = 0;
uint64_t frozen() noexcept { return g_frozen; }

// Without the counter every reading is the reference's own, exactly, and
// no line is ever fitted.
TEST(StampClock, ReferencePathReadsTheReferenceItself) {
  StampClock clock(StampClock::Options{.calibration_ns = 0, .use_counter = false, .reference = &frozen});
  for (uint64_t t : {uint64_t{5}, uint64_t{5}, uint64_t{1'000'000'007}, uint64_t{3}}) {
    g_frozen = t;
    EXPECT_EQ(clock.now(), t);
  }
  EXPECT_FALSE(clock.counter_in_use());
  EXPECT_EQ(clock.lines_fitted(), 0u);
}

}  // namespace
}  // namespace orv::bus
