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

}  // namespace
}  // namespace orv::wire
