/*
 * Drives the result cache through its public calls with a hand-advanced clock, so expiry is
 * checked to the nanosecond. The fixture's put helper prices an entry with result_cost and stamps
 * it from the clock the cache also holds, which is why a later advance ages it. The tests cover
 * expiry, recency and the running byte total.
 */
#include "query/cache.h"

#include <gtest/gtest.h>

#include "query/test_support.h"

namespace orv::query {
namespace {

using namespace testing;

struct CacheTest : ::testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  ZazuVuCache cache{clock};

  void put(uint64_t key, CachePolicy policy = {}, Rows rows = {row(1, 1, "x")}) {
    const uint64_t size = result_cost(rows);
    cache.put(key, 0, CacheEntry{std::move(rows), clock->monotonic_ns(), policy, size});
  }
};

TEST_F(CacheTest, TimeBoundEntriesExpireAndPermanentOnesDoNot) {
  put(1);
  put(2, CachePolicy::forever());
  clock->advance_ns(4'999'999'999);
  EXPECT_TRUE(cache.get(1, 0));
  EXPECT_FALSE(cache.get(1, 1));  // another epoch
  clock->advance_ns(1);
  EXPECT_FALSE(cache.get(1, 0));
  EXPECT_EQ(cache.len(), 1u);  // the stale entry was removed
  clock->advance_ns(1'000'000'000'000);
  EXPECT_TRUE(cache.get(2, 0));
}

TEST_F(CacheTest, ATimeToLivePastWhatNanosecondsCountStillEnds) {
  put(1, CachePolicy::time_bound(100'000'000'000, 0));  // about 3,170 years
  // The lifetime, 1e20 ns, does not fit 64 bits; wrapped, it would be about 7.8e18 and this
  // advance would already end it.
  clock->advance_ns(18'000'000'000'000'000'000u);
  EXPECT_TRUE(cache.get(1, 0));
  put(2, CachePolicy::time_bound(3, 500'000'000));
  clock->advance_ns(3'499'999'999);
  EXPECT_TRUE(cache.get(2, 0));
  clock->advance_ns(1);
  EXPECT_FALSE(cache.get(2, 0));
}

// An entry ends once its age reaches its lifetime, so age 0 already ends this one.
TEST_F(CacheTest, ZeroTtlStoresButNeverServes) {
  put(1, CachePolicy::time_bound_ns(0));
  EXPECT_EQ(cache.len(), 1u);
  EXPECT_FALSE(cache.get(1, 0));
  EXPECT_EQ(cache.len(), 0u);
}

TEST_F(CacheTest, LeastRecentlyUsedLeavesFirst) {
  for (uint64_t k = 0; k < kCacheMaxEntries; ++k) put(k);
  EXPECT_TRUE(cache.get(0, 0));  // protects the oldest
  // Entry 1025 forces one out: key 1, the oldest since key 0 was read.
  put(5000);
  EXPECT_EQ(cache.len(), kCacheMaxEntries);
  EXPECT_TRUE(cache.get(0, 0));
  EXPECT_FALSE(cache.get(1, 0));
  EXPECT_TRUE(cache.get(2, 0));
}

TEST_F(CacheTest, ByteLimitIsInclusive) {
  const uint64_t payload = kCacheMaxBytes - kCacheRowOverhead;
  put(1, {}, Rows{ResultRow{1, 1, std::vector<uint8_t>(payload, 'a')}});
  EXPECT_EQ(cache.len(), 1u);
  EXPECT_EQ(cache.total_bytes(), kCacheMaxBytes);
  // One byte past the limit: refused, and the stored entry is left alone.
  put(2, {}, Rows{ResultRow{1, 1, std::vector<uint8_t>(payload + 1, 'a')}});
  EXPECT_EQ(cache.len(), 1u);
  EXPECT_EQ(cache.total_bytes(), kCacheMaxBytes);
  // A small entry beside the full one evicts it.
  put(3);
  EXPECT_EQ(cache.len(), 1u);
  EXPECT_TRUE(cache.get(3, 0));
  EXPECT_EQ(cache.total_bytes(), 41u);
}

TEST_F(CacheTest, ReplacingAKeyKeepsTheTotalRight) {
  // Costs 43, then 41; the total must drop the replaced 43.
  put(1, {}, Rows{row(1, 1, "abc")});
  put(1, {}, Rows{row(1, 1, "a")});
  EXPECT_EQ(cache.len(), 1u);
  EXPECT_EQ(cache.total_bytes(), 41u);
  cache.clear();
  EXPECT_TRUE(cache.is_empty());
  EXPECT_EQ(cache.total_bytes(), 0u);
  put(4);
  EXPECT_TRUE(cache.get(4, 0));
}

}  // namespace
}  // namespace orv::query
