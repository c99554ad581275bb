/*
 * Exercises the limiter with instants passed as plain numbers, so no test waits on a clock. The
 * cases cover the clamping of settings, refills at whole-second boundaries, and the choice of
 * which caller is evicted from a full table.
 */
#include "org/rate_limiter.h"

#include <gtest/gtest.h>

namespace orv::org {
namespace {

constexpr uint64_t kLimiterSec = 1'000'000'000ULL;

TEST(AdmissionPenalties, SettingsAreBounded) {
  struct Case {
    AdmissionRateLimit given, kept;
  } cases[] = {
      {{64, 8, 4096}, {64, 8, 4096}},
      {{0, 0, 0}, {1, 1, 1}},
      {{UINT32_MAX, UINT32_MAX, SIZE_MAX}, {1024, 1024, 65536}},
      {{10, 50, 100}, {10, 10, 100}},
  };
  for (const auto& c : cases) {
    AdmissionRateLimiter l(c.given);
    EXPECT_EQ(l.limit().capacity, c.kept.capacity);
    EXPECT_EQ(l.limit().refill_per_sec, c.kept.refill_per_sec);
    EXPECT_EQ(l.limit().max_callers, c.kept.max_callers);
  }
}

TEST(AdmissionPenalties, EmptyBucketsRefillInWholeSeconds) {
  // Two tokens, one back per second, so two charges at t0 drain the bucket.
  AdmissionRateLimiter l({2, 1, 8});
  const uint64_t t0 = 100 * kLimiterSec;
  EXPECT_FALSE(l.check(1, t0));  // no bucket: passes
  l.charge(1, t0);
  l.charge(1, t0);
  EXPECT_TRUE(l.check(1, t0));
  // One nanosecond short of a whole second brings nothing back.
  EXPECT_TRUE(l.check(1, t0 + kLimiterSec - 1));
  EXPECT_FALSE(l.check(1, t0 + kLimiterSec));
  l.charge(1, t0 + kLimiterSec);
  EXPECT_TRUE(l.check(1, t0 + kLimiterSec));
  // A long silence refills no more than a full bucket.
  EXPECT_FALSE(l.check(1, t0 + 1000 * kLimiterSec));
  l.charge(1, t0 + 1000 * kLimiterSec);
  l.charge(1, t0 + 1000 * kLimiterSec);
  EXPECT_TRUE(l.check(1, t0 + 1000 * kLimiterSec));
  // Counts the checks that returned true: at t0, just before one second, at one second after the
  // charge, and at 1000 seconds.
  EXPECT_EQ(l.rate_limited(), 4u);
}

TEST(AdmissionPenalties, TheCallerSeenLongestAgoGivesWay) {
  AdmissionRateLimiter l({1, 1, 3});
  l.charge(1, 10);
  l.charge(2, 20);
  l.charge(3, 30);
  // Being throttled still updates the seen time, which leaves caller 2, last seen at 20, as the
  // oldest.
  EXPECT_TRUE(l.check(1, 40));  // seen again: now the newest
  l.charge(4, 50);              // evicts 2
  EXPECT_EQ(l.tracked(), 3u);
  EXPECT_FALSE(l.check(2, 60));  // forgotten: passes
  // These instants are nanoseconds apart, so no single-token bucket has refilled.
  EXPECT_TRUE(l.check(1, 60));
  EXPECT_TRUE(l.check(3, 60));
  EXPECT_TRUE(l.check(4, 60));
}

}  // namespace
}  // namespace orv::org
