/*
 * Checks how the shard manager maps a hash or an event to a shard, how it reports drained rings
 * and dispatched batches, and how it accepts or refuses a scaling policy. Fixed managers compute
 * the shard id straight from the hash, while scaling managers use the computed number as an index
 * into an active table, which some tests replace to reach shapes the constructor is not asked for
 * here. The last part checks event hashes, error texts and mutual exclusion of the lock. The
 * manager tests build their own managers, so no routing state carries over between them.
 */
#include "bus/shard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

namespace orv::bus {
namespace {

TEST(BusShardManager, FixedManagerRoutesByMultiplyHigh) {
  auto m = ShardManager::new_fixed(4, 1024, BackpressureMode::drop_oldest());
  EXPECT_FALSE(m->is_scaling());
  // The shard is the high 64 bits of shard count times hash, so four shards split the hash range
  // into equal quarters. The values below sit on the edges: 4 * 0x3FFF...FF is 2^64 - 4, whose
  // high half is 0, while 4 * 0x4000...00 is exactly 2^64, giving 1.
  EXPECT_EQ(m->shard_for(0), 0);
  EXPECT_EQ(m->shard_for(0xFFFFFFFFFFFFFFFFULL), 3);
  EXPECT_EQ(m->shard_for(0x8000000000000000ULL), 2);
  EXPECT_EQ(m->shard_for(0x3FFFFFFFFFFFFFFFULL), 0);
  EXPECT_EQ(m->shard_for(0x4000000000000000ULL), 1);
  EXPECT_EQ(*m->resolve(3), 3u);
  // In a fixed manager the id is itself the position, so the first id past the end is the shard
  // count.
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
  // Filling the second shard rather than the first shows that every ring has to be empty, not just
  // the one at index 0.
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
  // The policy's maximum is raised to the eight shards asked for, so a starting count above it is
  // not an error.
  EXPECT_EQ((*a)->policy()->max_shards, 8);
  EXPECT_EQ(*(*a)->active_table(), (std::vector<uint16_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  // The manager took the policy by value, so the raise above left p untouched. Here the maximum is
  // below both the minimum and the shard count, and still comes out as 8.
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
  // A zero cooldown makes creation return an error value, whose text nests the configuration
  // message behind the scaling prefix.
  p.cooldown = std::chrono::nanoseconds(0);
  auto r = ShardManager::new_scaling(4, 1024, BackpressureMode::drop_oldest(), p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid scaling policy: invalid configuration: cooldown must be > 0");
}

TEST(BusShardManager, EmptyActiveTableRoutesNowhere) {
  auto m = *ShardManager::new_scaling(2, 1024, BackpressureMode::drop_oldest(), ScalingPolicy::defaults(2));
  m->replace_active_table_for_testing({});
  EXPECT_EQ(m->shard_for(12345), ShardManager::kNoShard);
  // The no-shard marker has no position in the set either, so a caller that passes it on to
  // resolve gets nullopt rather than an index.
  EXPECT_FALSE(m->resolve(ShardManager::kNoShard));
}

// Routing an event skips its hash where one shard or none could come out;
// the answer must still be the one its hash gives, for every manager shape.
TEST(BusShardManager, RoutingAnEventMatchesRoutingItsHash) {
  std::vector<RawEvent> events;
  for (int i = 0; i < 200; ++i) events.push_back(RawEvent::from_bytes("event-" + std::to_string(i)));
  // Empty bytes have a hash too, so the comparison must hold for them as well.
  events.push_back(RawEvent::from_bytes(""));
  struct Shape {
    const char* name;
    std::shared_ptr<ShardManager> manager;
  };
  std::vector<Shape> shapes;
  for (uint16_t n : {1, 2, 3, 4, 8, 16})
    shapes.push_back({"fixed", ShardManager::new_fixed(n, 1024, BackpressureMode::drop_oldest())});
  for (uint16_t n : {1, 2, 4, 8})
    shapes.push_back({"scaling", *ShardManager::new_scaling(n, 1024, BackpressureMode::drop_oldest(),
                                                            ScalingPolicy::defaults(n))});
  using Table = std::vector<uint16_t>;
  // The tables cover no route, one route that is not shard 0, and ids out of order, so returning
  // the index instead of the table entry would fail. All ids are below 4, the shard count of the
  // manager built here.
  for (const Table& table : {Table{}, Table{3}, Table{2, 0}, Table{3, 1, 2}}) {
    auto m = *ShardManager::new_scaling(4, 1024, BackpressureMode::drop_oldest(), ScalingPolicy::defaults(4));
    m->replace_active_table_for_testing(table);
    shapes.push_back({"scaling, replaced table", m});
  }
  for (const auto& [name, m] : shapes) {
    const size_t routes = m->is_scaling() ? m->active_table()->size() : m->active_count();
    std::set<uint16_t> seen;
    for (const auto& e : events) {
      const uint16_t got = m->shard_for(e);
      EXPECT_EQ(got, m->shard_for(e.hash())) << name << ", " << routes << " routes, event " << e.bytes.view();
      seen.insert(got);
    }
    // Enough events to reach every route, so a constant answer cannot pass.
    EXPECT_EQ(seen.size(), std::max<size_t>(routes, 1)) << name << ", " << routes << " routes";
  }
}

// The hash is the XXH3-64 of whatever the bytes are when it is asked for,
// however the event was made, copied or given new bytes.
TEST(BusRawEvent, HashIsXxh3OfTheCurrentBytes) {
  // XXH3-64 (seed 0) values from xxhsum -H3.
  constexpr uint64_t kHello = 0x9555e8555c62dcfdULL, kEmpty = 0x2d06800538d394c2ULL;
  const std::string_view hello = "hello";
  const auto* p = reinterpret_cast<const uint8_t*>(hello.data());
  EXPECT_EQ(RawEvent::from_bytes(hello).hash(), kHello);
  EXPECT_EQ(RawEvent::from_bytes(std::span<const uint8_t>(p, hello.size())).hash(), kHello);
  EXPECT_EQ(RawEvent::from_shared(SharedBytes::copy_of(hello)).hash(), kHello);
  EXPECT_EQ(RawEvent::from_bytes("").hash(), kEmpty);
  EXPECT_EQ(RawEvent{}.hash(), kEmpty);  // no buffer reads as no bytes
  RawEvent ev = RawEvent::from_bytes("");
  EXPECT_EQ(ev.hash(), kEmpty);
  // The hash was already asked for while the bytes were empty, so a value remembered from then
  // would fail here.
  ev.bytes = SharedBytes::copy_of(hello);
  EXPECT_EQ(ev.hash(), kHello);
  const RawEvent copy = ev;
  EXPECT_EQ(copy.hash(), kHello);
}

TEST(BusShardManager, RecordBatchDispatchedCountsPerShard) {
  auto m = ShardManager::new_fixed(2, 1024, BackpressureMode::drop_oldest());
  m->record_batch_dispatched(1);
  m->record_batch_dispatched(1);
  // Id 9 is outside the two shards; the counts checked below show it lands on neither.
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
  // Deliberately not atomic: if two holders overlapped, increments could be lost and the total
  // fall short of 8 * 100000.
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
  // The lock is not recursive: a second attempt fails even on the thread that holds it.
  EXPECT_FALSE(lock.try_lock());
  lock.unlock();
}

}  // namespace
}  // namespace orv::bus
