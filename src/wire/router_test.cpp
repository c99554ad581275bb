/*
 * Drives the router from one thread, without the router task, and checks the order in which items
 * come out, the counters and the sweep of unused stream queues. Some tests open their streams
 * first to set weights; others let the first enqueue for a stream create its queue.
 */
#include "wire/router.h"

#include <gtest/gtest.h>

#include <map>

namespace orv::wire {
namespace {

PeerEndpoint loopback_ep(int port = 9000) {
  return PeerEndpoint::direct(SocketAddr::v4({127, 0, 0, 1}, uint16_t(port)));
}

// The one-byte tag is the whole payload, so a test can tell items of the same stream apart.
OutboundItem item(std::optional<uint64_t> stream, uint8_t tag = 0) {
  return OutboundItem{loopback_ep(), SharedBytes::copy_of(std::span<const uint8_t>(&tag, 1)), stream};
}

TEST(WireRouter, ZeroCapacityRefused) {
  auto r = Router::make(1, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "router queue capacity must be at least 1");
}

TEST(WireRouter, WeightedRoundsServeQuantumTimesWeight) {
  auto r = *Router::make(2, 1000);
  r->open_stream(1, 1);
  r->open_stream(2, 3);
  // 200 items per stream keep both queues from running dry: ten rounds take only 20 and 60.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(r->enqueue(item(1)));
    ASSERT_TRUE(r->enqueue(item(2)));
  }
  std::map<uint64_t, int> got;
  for (int round = 0; round < 10; ++round) {
    std::map<uint64_t, int> in_round;
    // One full round is 2 × 1 + 2 × 3 = 8 items.
    for (int i = 0; i < 8; ++i) {
      auto it = r->dequeue();
      ASSERT_TRUE(it);
      ++in_round[*it->stream_id];
      ++got[*it->stream_id];
    }
    EXPECT_EQ(in_round[1], 2) << round;
    EXPECT_EQ(in_round[2], 6) << round;
  }
  EXPECT_EQ(got[2], 3 * got[1]);
  EXPECT_EQ(r->pending(), 400u - 80u);
  EXPECT_EQ(r->dequeued(), 80u);
}

TEST(WireRouter, QuantumZeroIsPlainRoundRobin) {
  auto r = *Router::make(0, 100);
  for (uint64_t s : {1, 2, 3}) r->open_stream(s, 5);
  for (int i = 0; i < 10; ++i)
    for (uint64_t s : {1, 2, 3}) r->enqueue(item(s));
  std::vector<uint64_t> order;
  for (int i = 0; i < 9; ++i) order.push_back(*r->dequeue()->stream_id);
  for (int i = 0; i < 9; ++i) {
    // The index wraps, so the last item is compared with the first as well.
    EXPECT_NE(order[size_t(i)], order[size_t((i + 1) % 9)]) << i;
  }
  std::map<uint64_t, int> count;
  for (auto s : order) ++count[s];
  EXPECT_EQ(count[1], 3);
  EXPECT_EQ(count[2], 3);
  EXPECT_EQ(count[3], 3);
}

TEST(WireRouter, ItemsWithoutStreamGoFirst) {
  auto r = *Router::make(1, 100);
  r->enqueue(item(7, 1));
  r->enqueue(item(std::nullopt, 2));
  r->enqueue(item(7, 3));
  r->enqueue(item(std::nullopt, 4));
  std::vector<uint8_t> tags;
  while (auto it = r->dequeue()) tags.push_back(it->bytes[0]);
  // The items without a stream (2, 4) overtake the earlier 1, and each queue keeps its own order.
  EXPECT_EQ(tags, (std::vector<uint8_t>{2, 4, 1, 3}));
  EXPECT_EQ(r->pending(), 0u);
}

TEST(WireRouter, FullQueueDropsAndCounts) {
  auto r = *Router::make(1, 2);
  int woke = 0;
  r->set_wake([&] { ++woke; });
  EXPECT_TRUE(r->enqueue(item(std::nullopt)));
  EXPECT_TRUE(r->enqueue(item(std::nullopt)));
  EXPECT_FALSE(r->enqueue(item(std::nullopt)));
  // Capacity counts per queue: stream 3 still has two free slots although the queue for items
  // without a stream is full.
  EXPECT_TRUE(r->enqueue(item(3)));
  EXPECT_TRUE(r->enqueue(item(3)));
  EXPECT_FALSE(r->enqueue(item(3)));
  EXPECT_EQ(r->dropped(), 2u);
  EXPECT_EQ(r->enqueued(), 4u);
  EXPECT_EQ(woke, 4);
}

TEST(WireRouter, SweepRemovesOnlyEmptyUnheldQueues) {
  auto r = *Router::make(1, 10);
  auto held = r->open_stream(1, 1);
  r->enqueue(item(2));
  r->dequeue();  // stream 2 is now empty and held only by the map
  EXPECT_EQ(r->round_robin().size(), 2u);
  // 1100 calls pass kSweepEvery (1024), so a sweep falls among them even though they find no item.
  for (int i = 0; i < 1100; ++i) r->dequeue();
  EXPECT_TRUE(r->has_stream_queue(1));
  EXPECT_FALSE(r->has_stream_queue(2));
  EXPECT_EQ(r->round_robin(), std::vector<uint64_t>{1});
  held.reset();
  for (int i = 0; i < 1100; ++i) r->dequeue();
  EXPECT_FALSE(r->has_stream_queue(1));
  EXPECT_TRUE(r->round_robin().empty());
}

TEST(WireRouter, OpenStreamReweights) {
  auto r = *Router::make(1, 10);
  auto q = r->open_stream(4, 0);
  EXPECT_EQ(q->weight.load(), 1u);
  r->open_stream(4, 9);
  // Seen through the first pointer, so the second open changed the same queue and did not replace
  // it.
  EXPECT_EQ(q->weight.load(), 9u);
}

}  // namespace
}  // namespace orv::wire
