#include "wire/cached_clock.h"

#include <gtest/gtest.h>

#include "common/clock.h"

namespace orv::wire {
namespace {

TEST(WireCachedClock, RereadsAtMostOncePerMillisecond) {
  WallReadingCache cache;
  uint64_t reads = 0;
  auto wall = [&] { return 1000 + ++reads; };
  struct Step {
    uint64_t mono;
    uint64_t want;  // the value returned; a new one means a re-read
  };
  const Step steps[] = {
      {5'000'000, 1001},   // the first call always reads
      {5'000'000, 1001},   // same instant
      {5'999'999, 1001},   // one nanosecond short of a millisecond
      {6'000'000, 1002},   // a millisecond later: read again
      {6'500'000, 1002},
      {90'000'000, 1003},  // long after
  };
  for (const Step& s : steps) EXPECT_EQ(cache.get(s.mono, wall), s.want) << s.mono;
  EXPECT_EQ(reads, 3u);
}

TEST(WireCachedClock, CachedValueIsTheWallClock) {
  const uint64_t before = unix_now_ns();
  const uint64_t cached = cached_unix_nanos();
  const uint64_t after = unix_now_ns();
  // At most a millisecond of monotonic time old; a generous bound keeps a
  // descheduled thread from failing the test.
  EXPECT_LE(cached, after);
  EXPECT_GT(cached + 2'000'000'000ULL, before);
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
