#include "redis/redis_dedup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace orv::redis {
namespace {

std::vector<bool> feed(RedisStreamDedup& d, std::initializer_list<std::string_view> ids) {
  std::vector<bool> out;
  for (auto id : ids) out.push_back(d.is_duplicate(id));
  return out;
}

TEST(RedisStreamDedup, CapacityRules) {
  EXPECT_EQ(RedisStreamDedup(0).capacity(), 1u);
  EXPECT_EQ(RedisStreamDedup(1).capacity(), 1u);
  EXPECT_EQ(RedisStreamDedup(4096).capacity(), 4096u);
  EXPECT_EQ(RedisStreamDedup(16'777'216).capacity(), 16'777'216u);
  EXPECT_EQ(RedisStreamDedup(16'777'217).capacity(), 16'777'216u);
  EXPECT_EQ(RedisStreamDedup(20'000'000).capacity(), 16'777'216u);
  EXPECT_EQ(RedisStreamDedup(SIZE_MAX).capacity(), 16'777'216u);
  RedisStreamDedup fresh(8);
  EXPECT_TRUE(fresh.is_empty());
  EXPECT_EQ(fresh.len(), 0u);
}

TEST(RedisStreamDedup, OldestFirstSeenIdIsForgottenEvenIfSeenAgain) {
  RedisStreamDedup d(2);
  EXPECT_EQ(feed(d, {"a", "b", "a", "c", "a"}), (std::vector<bool>{false, false, true, false, false}));
  EXPECT_EQ(d.len(), 2u);
}

TEST(RedisStreamDedup, CapacityOne) {
  RedisStreamDedup d(0);
  EXPECT_EQ(feed(d, {"x", "x", "y", "x"}), (std::vector<bool>{false, true, false, false}));
  EXPECT_EQ(d.len(), 1u);
}

TEST(RedisStreamDedup, IdsAreExactBytes) {
  RedisStreamDedup d(16);
  EXPECT_EQ(feed(d, {"", "", "1f:2:0:0", "1F:2:0:0", "1f:2:0:0"}),
            (std::vector<bool>{false, true, false, false, true}));
  const std::string with_nul("a\0b", 3);
  EXPECT_FALSE(d.is_duplicate(with_nul));
  EXPECT_FALSE(d.is_duplicate("a"));
  EXPECT_TRUE(d.is_duplicate(with_nul));
}

TEST(RedisStreamDedup, ClearForgetsButKeepsCapacity) {
  RedisStreamDedup d(3);
  feed(d, {"a", "b"});
  d.clear();
  EXPECT_TRUE(d.is_empty());
  EXPECT_EQ(d.len(), 0u);
  EXPECT_EQ(d.capacity(), 3u);
  EXPECT_FALSE(d.is_duplicate("a"));
  EXPECT_TRUE(d.is_duplicate("a"));
}

// A helper that was full and wrapped, then cleared, fills and evicts again
// oldest first.
TEST(RedisStreamDedup, ClearAfterWrappingStartsTheOrderAfresh) {
  RedisStreamDedup d(3);
  feed(d, {"a", "b", "c", "d", "e"});
  d.clear();
  feed(d, {"p", "q", "r", "s"});
  EXPECT_EQ(d.len(), 3u);
  EXPECT_FALSE(d.is_duplicate("p"));  // s evicted p; taking p back evicts q
  EXPECT_TRUE(d.is_duplicate("r"));
  EXPECT_TRUE(d.is_duplicate("s"));
  EXPECT_FALSE(d.is_duplicate("q"));
  EXPECT_FALSE(d.is_duplicate("c"));
}

TEST(RedisStreamDedup, LongRunKeepsExactlyTheNewestWindow) {
  RedisStreamDedup d(100);
  for (int i = 0; i < 10'000; ++i) {
    // Long ids too: they live on the heap, short ones inside the string.
    const std::string id = (i % 2 ? std::string(40, 'p') : std::string()) + std::to_string(i);
    ASSERT_FALSE(d.is_duplicate(id));
    ASSERT_LE(d.len(), 100u);
  }
  for (int i = 9'900; i < 10'000; ++i)
    EXPECT_TRUE(d.is_duplicate((i % 2 ? std::string(40, 'p') : std::string()) + std::to_string(i))) << i;
  EXPECT_FALSE(d.is_duplicate(std::string(40, 'p') + "9899"));
}

// Every thread offers the same ids, in slightly different orders.
void hammer(SharedRedisStreamDedup& d, int ids, std::atomic<int>& first_seen, std::atomic<bool>& over) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < ids; ++i) {
        const int id = (i / 4) * 4 + (i + t) % 4;
        if (!d.is_duplicate("id" + std::to_string(id))) first_seen.fetch_add(1);
        if (d.len() > d.capacity()) over = true;
      }
    });
  }
  for (auto& th : threads) th.join();
}

TEST(RedisStreamDedup, SharedHelperUnderEightThreads) {
  constexpr int kIds = 5'000;
  {
    // Room for every id: each is new exactly once, whoever offers it first.
    SharedRedisStreamDedup d(8192);
    std::atomic<int> first_seen{0};
    std::atomic<bool> over{false};
    hammer(d, kIds, first_seen, over);
    EXPECT_EQ(first_seen.load(), kIds);
    EXPECT_EQ(d.len(), static_cast<size_t>(kIds));
  }
  {
    SharedRedisStreamDedup d(64);
    std::atomic<int> first_seen{0};
    std::atomic<bool> over{false};
    hammer(d, kIds, first_seen, over);
    EXPECT_FALSE(over.load());
    EXPECT_EQ(d.len(), 64u);
  }
}

}  // namespace
}  // namespace orv::redis
