#include "bus/shard.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace orv::bus {
namespace {

TEST(BusShardManager, FixedManagerRoutesByMultiplyHigh) {
  auto m = ShardManager::new_fixed(4, 1024, BackpressureMode::drop_oldest());
  EXPECT_FALSE(m->is_scaling());
  EXPECT_EQ(m->shard_for(0), 0);
  EXPECT_EQ(m->shard_for(0xFFFFFFFFFFFFFFFFULL), 3);
  EXPECT_EQ(m->shard_for(0x8000000000000000ULL), 2);
  EXPECT_EQ(m->shard_for(0x3FFFFFFFFFFFFFFFULL), 0);
  EXPECT_EQ(m->shard_for(0x4000000000000000ULL), 1);
  EXPECT_EQ(*m->resolve(3), 3u);
  EXPECT_FALSE(m->resolve(4));
}

TEST(BusShardManager, ShardIdsListEveryShard) {
  auto m = ShardManager::new_fixed(4, 1024, BackpressureMode::drop_oldest());
  auto ids = m->shard_ids();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<uint16_t>{0, 1, 2, 3}));
}

TEST(BusShardManager, AllDrainedFollowsTheRings) {
  auto m = ShardManager::new_fixed(2, 1024, BackpressureMode::drop_oldest());
  EXPECT_TRUE(m->all_drained());
  auto& shard = *m->shards().shards[1];
  shard.ring.try_push(SharedBytes::copy_of("x"));
  EXPECT_FALSE(m->all_drained());
  std::vector<QueuedEvent> out;
  shard.ring.take_batch(out, 10);
  EXPECT_TRUE(m->all_drained());
}

TEST(BusShardManager, ScalingManagerAdjustsMaxShardsAndListsAllShards) {
  ScalingPolicy p = ScalingPolicy::defaults(4);
  auto a = ShardManager::new_scaling(8, 1024, BackpressureMode::drop_oldest(), p);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->policy()->max_shards, 8);
  EXPECT_EQ(*(*a)->active_table(), (std::vector<uint16_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  p.min_shards = 6;
  p.max_shards = 2;
  auto b = ShardManager::new_scaling(8, 1024, BackpressureMode::drop_oldest(), p);
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)->policy()->max_shards, 8);
  EXPECT_EQ((*b)->shard_for(0xFFFFFFFFFFFFFFFFULL), 7);
  EXPECT_TRUE((*b)->shards().shards[0]->ring.metrics() != nullptr);
}

TEST(BusShardManager, ScalingManagerRefusesBadPolicy) {
  ScalingPolicy p = ScalingPolicy::defaults(4);
  p.cooldown = std::chrono::nanoseconds(0);
  auto r = ShardManager::new_scaling(4, 1024, BackpressureMode::drop_oldest(), p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid scaling policy: invalid configuration: cooldown must be > 0");
}

TEST(BusShardManager, EmptyActiveTableRoutesNowhere) {
  auto m = *ShardManager::new_scaling(2, 1024, BackpressureMode::drop_oldest(), ScalingPolicy::defaults(2));
  m->replace_active_table_for_testing({});
  EXPECT_EQ(m->shard_for(12345), ShardManager::kNoShard);
  EXPECT_FALSE(m->resolve(ShardManager::kNoShard));
}

TEST(BusShardManager, RecordBatchDispatchedCountsPerShard) {
  auto m = ShardManager::new_fixed(2, 1024, BackpressureMode::drop_oldest());
  m->record_batch_dispatched(1);
  m->record_batch_dispatched(1);
  m->record_batch_dispatched(9);  // unknown: ignored
  EXPECT_EQ(m->shards().counters[1]->batches_dispatched.load(), 2u);
  EXPECT_EQ(m->shards().counters[0]->batches_dispatched.load(), 0u);
}

TEST(BusScalingError, Texts) {
  using K = ScalingError::Kind;
  EXPECT_EQ((ScalingError{K::AtMaximum, ""}).to_string(), "already at maximum shard count");
  EXPECT_EQ((ScalingError{K::AtMinimum, ""}).to_string(), "already at minimum shard count");
  EXPECT_EQ((ScalingError{K::InCooldown, ""}).to_string(), "scaling operation in cooldown");
  EXPECT_EQ((ScalingError{K::CreationFailed, "x"}).to_string(), "shard creation failed: x");
}

}  // namespace
}  // namespace orv::bus

#include <thread>

namespace orv::bus {
namespace {

TEST(BusLaneLock, ExcludesConcurrentHolders) {
  FutexLock lock;
  uint64_t counter = 0;  // guarded by lock
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 100000; ++i) {
        std::lock_guard<FutexLock> g(lock);
        ++counter;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, 800000u);
  EXPECT_TRUE(lock.try_lock());
  EXPECT_FALSE(lock.try_lock());
  lock.unlock();
}

}  // namespace
}  // namespace orv::bus
