/*
 * Drives the duplicate filter through its C functions alone, from how a requested capacity is
 * settled to which id gives way when the filter is full. An is_duplicate call both asks and
 * records, so the order of calls decides later answers. Handles stay callable after free, which
 * lets the tests probe a closed one, even from running threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "capi/status.h"
#include "orv/orv.h"

namespace orv::capi {
namespace {

TEST(CapiRedisDedup, CapacityIsDefaultedAndCapped) {
  // Zero selects the default, 20,000,000 is cut to the 16,777,216 cap, and 3, lying below the cap,
  // is kept.
  OrvRedisDedupHandle* a = orv_redis_dedup_new(0);
  OrvRedisDedupHandle* b = orv_redis_dedup_new(20'000'000);
  OrvRedisDedupHandle* c = orv_redis_dedup_new(3);
  EXPECT_EQ(orv_redis_dedup_capacity(a), 4096u);
  EXPECT_EQ(orv_redis_dedup_capacity(b), 16'777'216u);
  EXPECT_EQ(orv_redis_dedup_capacity(c), 3u);
  orv_redis_dedup_free(a);
  orv_redis_dedup_free(b);
  orv_redis_dedup_free(c);
}

TEST(CapiRedisDedup, OldestFirstSeenIdIsForgotten) {
  OrvRedisDedupHandle* h = orv_redis_dedup_new(2);
  EXPECT_EQ(orv_redis_dedup_is_empty(h), 1);
  EXPECT_EQ(orv_redis_dedup_is_duplicate(h, "a"), 0);
  EXPECT_EQ(orv_redis_dedup_is_empty(h), 0);
  EXPECT_EQ(orv_redis_dedup_is_duplicate(h, "b"), 0);
  EXPECT_EQ(orv_redis_dedup_is_duplicate(h, "c"), 0);  // forgets a
  EXPECT_EQ(orv_redis_dedup_is_duplicate(h, "a"), 0);  // forgets b
  // The filter now holds c and a, so c is a duplicate, while b was pushed out and counts as new
  // again on the next call.
  EXPECT_EQ(orv_redis_dedup_is_duplicate(h, "c"), 1);
  EXPECT_EQ(orv_redis_dedup_is_duplicate(h, "b"), 0);
  EXPECT_EQ(orv_redis_dedup_len(h), 2u);
  orv_redis_dedup_free(h);
}

TEST(CapiRedisDedup, ClearArgumentsAndFree) {
  OrvRedisDedupHandle* h = orv_redis_dedup_new(16);
  EXPECT_EQ(orv_redis_dedup_is_duplicate(h, "x"), 0);
  EXPECT_EQ(orv_redis_dedup_is_duplicate(h, "x"), 1);
  EXPECT_EQ(orv_redis_dedup_is_duplicate(h, ""), 0);  // an ordinary id
  EXPECT_EQ(orv_redis_dedup_is_duplicate(h, "\xC3\x28"), kNotUtf8);
  // Just x and the empty id are held: the repeat added nothing, and the malformed text was refused
  // before it reached the filter.
  EXPECT_EQ(orv_redis_dedup_len(h), 2u);
  EXPECT_EQ(orv_redis_dedup_is_duplicate(h, nullptr), kNullArgument);
  EXPECT_EQ(orv_redis_dedup_is_duplicate(nullptr, "x"), kNullArgument);
  orv_redis_dedup_clear(h);
  EXPECT_EQ(orv_redis_dedup_len(h), 0u);
  EXPECT_EQ(orv_redis_dedup_capacity(h), 16u);
  EXPECT_EQ(orv_redis_dedup_is_duplicate(h, "x"), 0);

  orv_redis_dedup_free(h);
  // The record outlives its filter, so the old pointer can still be passed; the status calls now
  // answer -1 and the counts 0.
  EXPECT_EQ(orv_redis_dedup_is_duplicate(h, "x"), kNullArgument);
  EXPECT_EQ(orv_redis_dedup_is_empty(h), kNullArgument);
  EXPECT_EQ(orv_redis_dedup_len(h), 0u);
  EXPECT_EQ(orv_redis_dedup_capacity(h), 0u);
  orv_redis_dedup_clear(h);
  orv_redis_dedup_free(h);  // a second free returns at once
  orv_redis_dedup_free(nullptr);
  orv_redis_dedup_clear(nullptr);
  EXPECT_EQ(orv_redis_dedup_is_empty(nullptr), kNullArgument);
  EXPECT_EQ(orv_redis_dedup_len(nullptr), 0u);
}

TEST(CapiRedisDedup, ConcurrentCallersSeeANewIdAsNewOnce) {
  // Capacity 1024 exceeds the 50 ids of the rounds, so none is pushed out and just the first of
  // eight callers gets 0.
  OrvRedisDedupHandle* h = orv_redis_dedup_new(1024);
  for (int round = 0; round < 50; ++round) {
    const std::string id = "id-" + std::to_string(round);
    std::atomic<int> fresh{0}, seen{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        int32_t r = orv_redis_dedup_is_duplicate(h, id.c_str());
        (r == 0 ? fresh : seen).fetch_add(1);
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(fresh.load(), 1);
    EXPECT_EQ(seen.load(), 7);
  }
  // Freed while other threads keep asking: each call answers, none crashes.
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; !stop.load(); ++i) {
        int32_t r = orv_redis_dedup_is_duplicate(h, std::to_string(t * 1'000'000 + i).c_str());
        if (r != 0 && r != 1 && r != kNullArgument) bad.fetch_add(1);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  orv_redis_dedup_free(h);
  EXPECT_EQ(orv_redis_dedup_is_duplicate(h, "after"), kNullArgument);
  // Set after the free, so the loops can run into the closed handle; -1 is then as valid an answer
  // as 0 or 1.
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace orv::capi
