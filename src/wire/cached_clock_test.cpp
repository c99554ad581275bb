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

}  // namespace
}  // namespace orv::wire
