#include "wire/cached_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/clock.h"

namespace orv::wire {
namespace {

TEST(WireCachedClock, RereadsAtMostOncePerMillisecond) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    // After 2 ms the first call surely re-reads; the next ones within the
    // same millisecond must return that value.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const uint64_t before = monotonic_now_ns();
    const uint64_t fresh = cached_unix_nanos();
    const uint64_t a = cached_unix_nanos();
    const uint64_t b = cached_unix_nanos();
    const uint64_t after = monotonic_now_ns();
    if (after - before < 1'000'000) {
      EXPECT_EQ(fresh, a);
      EXPECT_EQ(a, b);
      const uint64_t wall = unix_now_ns();
      EXPECT_LE(a, wall);
      EXPECT_GT(a + 2'000'000'000ULL, wall);
      return;
    }
  }
  GTEST_SKIP() << "machine too busy to observe two reads within a millisecond";
}

TEST(WireCachedClock, WallReadingsBeforeTheEpochOrTooLargeAreClamped) {
  constexpr uint64_t kMax = ~uint64_t{0};
  struct Case {
    int64_t secs, nanos;
    uint64_t want;
  } cases[] = {
      {0, 0, 0},
      {1, 5, 1'000'000'005},
      {-1, 999'999'999, 0},           // 1969-12-31T23:59:59.999999999
      {-1'000'000, 0, 0},
      {18'446'744'073, 709'551'615, kMax},  // exactly 2^64 - 1 ns
      {18'446'744'073, 709'551'616, kMax},  // one past
      {18'446'744'074, 0, kMax},
      {INT64_MAX, 999'999'999, kMax},
  };
  for (const auto& c : cases) EXPECT_EQ(unix_nanos_from(c.secs, c.nanos), c.want) << c.secs << "s " << c.nanos;
}

}  // namespace
}  // namespace orv::wire
