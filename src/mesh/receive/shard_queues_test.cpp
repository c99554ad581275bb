// The inbound shard queues the host polls.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "mesh/receive/shard_queues.h"
#include "mesh/test_support.h"

namespace orv::mesh {
namespace {

// An event's id is its packet's sequence number and its index in the
// packet; the sequence is its insertion timestamp too.
TEST(ShardQueues, TakesOldestFirstAndBounds) {
  InboundShardQueues q(4, 6, 1000);
  std::vector<wire::SharedBytes> five;
  for (int i = 0; i < 5; ++i) five.push_back(wire::SharedBytes::copy_of("e" + std::to_string(i)));
  EXPECT_EQ(q.push(2, five, 42), 0u);
  auto none = q.take(2, 0);
  EXPECT_TRUE(none.events.empty());
  EXPECT_FALSE(none.next_id);
  EXPECT_TRUE(none.has_more);
  auto first = q.take(2, 3);
  ASSERT_EQ(first.events.size(), 3u);
  EXPECT_EQ(first.events[0].id(), "42:0");
  EXPECT_EQ(first.events[2].id(), "42:2");
  EXPECT_EQ(first.next_id, "42:2");
  EXPECT_TRUE(first.has_more);
  EXPECT_EQ(first.events[0].shard_id, 2);
  EXPECT_EQ(first.events[0].insertion_ts, 42u);
  auto second = q.take(2, 3);
  EXPECT_EQ(second.events.size(), 2u);
  EXPECT_FALSE(second.has_more);
  EXPECT_TRUE(q.take(2, 3).events.empty());
  EXPECT_TRUE(q.take(9, 3).events.empty());
  // Six events fit; the seventh and eighth are dropped and counted.
  std::vector<wire::SharedBytes> eight(8, wire::SharedBytes::copy_of("x"));
  EXPECT_EQ(q.push(1, eight, 0), 2u);
  EXPECT_EQ(q.dropped(), 2u);
  // Bytes bound: 1000 bytes per queue.
  std::vector<wire::SharedBytes> big{wire::SharedBytes::copy_of(std::string(600, 'a')),
                                     wire::SharedBytes::copy_of(std::string(600, 'b'))};
  EXPECT_EQ(q.push(3, big, 0), 1u);
}

TEST(ShardQueues, PushMovingQueuesAsPushDoesAndLeavesTheDroppedEvents) {
  // Three fit (event bound), the fourth and fifth are dropped: the same ids
  // and counts as a copying push; the dropped ones stay with the caller.
  InboundShardQueues q(1, 3, 1000);
  std::vector<wire::SharedBytes> events;
  for (int i = 0; i < 5; ++i) events.push_back(wire::SharedBytes::copy_of("m" + std::to_string(i)));
  EXPECT_EQ(q.push_moving(0, events, 9), 2u);
  EXPECT_EQ(q.dropped(), 2u);
  EXPECT_EQ(events[0].data(), nullptr);
  EXPECT_EQ(events[2].data(), nullptr);
  ASSERT_EQ(events[3].size(), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(events[4].data()), 2), "m4");
  auto page = q.take(0, 10);
  ASSERT_EQ(page.events.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(page.events[i].id(), "9:" + std::to_string(i));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(page.events[i].payload.data()), 2), "m" + std::to_string(i));
  }
  // The byte bound counts what was moved in.
  InboundShardQueues b(1, 10, 1000);
  std::vector<wire::SharedBytes> big{wire::SharedBytes::copy_of(std::string(600, 'a')),
                                     wire::SharedBytes::copy_of(std::string(600, 'b'))};
  EXPECT_EQ(b.push_moving(0, big, 0), 1u);
  EXPECT_EQ(big[1].size(), 600u);
  EXPECT_EQ(b.take(0, 10).events.size(), 1u);
}

TEST(ShardQueues, EventsGivenBackComeFirstInTheirOrderUnderTheirIds) {
  InboundShardQueues q(2, 4, 1000);
  auto bytes = [](std::initializer_list<const char*> texts) {
    std::vector<wire::SharedBytes> out;
    for (const char* t : texts) out.push_back(wire::SharedBytes::copy_of(t));
    return out;
  };
  auto texts = [](const ShardPage& page) {
    std::vector<std::string> out;
    for (const auto& e : page.events) {
      out.push_back(e.id() + "=" + std::string(reinterpret_cast<const char*>(e.payload.data()), e.payload.size()));
    }
    return out;
  };
  q.push(0, bytes({"a", "b", "c"}), 7);
  q.push(1, bytes({"x"}), 8);
  // One sweep over both shards, then later events arrive behind it.
  std::vector<ShardEvent> swept = q.take(0, 2).events;
  for (auto& e : q.take(1, 1).events) swept.push_back(std::move(e));
  q.push(0, bytes({"d", "e"}), 9);
  EXPECT_EQ(q.queued(0), 3u);
  q.give_back(std::move(swept));
  // Back within the bounds' reach, never refused by them: five in a queue of four.
  EXPECT_EQ(q.queued(0), 5u);
  EXPECT_EQ(q.dropped(), 0u);
  auto zero = q.take(0, 10);
  EXPECT_EQ(texts(zero), (std::vector<std::string>{"7:0=a", "7:1=b", "7:2=c", "9:0=d", "9:1=e"}));
  ASSERT_EQ(zero.events.size(), 5u);
  EXPECT_EQ(zero.events[0].insertion_ts, 7u);
  EXPECT_EQ(zero.events[3].insertion_ts, 9u);
  auto one = q.take(1, 10);
  EXPECT_EQ(texts(one), (std::vector<std::string>{"8:0=x"}));
  ASSERT_EQ(one.events.size(), 1u);
  EXPECT_EQ(one.events[0].shard_id, 1);
  EXPECT_EQ(q.push(0, bytes({"f"}), 0), 0u) << "the bytes given back were taken out again";
}

TEST(ShardQueues, ConcurrentTakesAreDisjoint) {
  InboundShardQueues q(1, 100'000, 1ull << 30);
  std::vector<wire::SharedBytes> batch(10, wire::SharedBytes::copy_of("e"));
  for (int i = 0; i < 2000; ++i) q.push(0, batch, uint64_t(i));
  std::vector<std::vector<std::string>> got(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (;;) {
        auto page = q.take(0, 7);
        if (page.events.empty()) return;
        for (auto& e : page.events) got[t].push_back(e.id());
      }
    });
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  size_t n = 0;
  for (auto& g : got) {
    n += g.size();
    all.insert(g.begin(), g.end());
  }
  EXPECT_EQ(n, 20'000u);
  EXPECT_EQ(all.size(), 20'000u);
}

}  // namespace
}  // namespace orv::mesh
