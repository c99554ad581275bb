/*
 * Exercises the queue from one thread at capacities 1 and 3, then with four producers and four
 * consumers sharing 64 cells. Full and empty come back as return values, so the threaded test
 * yields and retries.
 */
#include "wire/bounded_queue.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace orv::wire {
namespace {

TEST(WireBoundedQueue, OneCellTellsFullFromEmpty) {
  BoundedQueue<int> q(1);
  int a = 1, b = 2;
  EXPECT_FALSE(q.try_pop());
  EXPECT_TRUE(q.try_push(a));
  EXPECT_FALSE(q.try_push(b));
  EXPECT_EQ(b, 2);  // untouched when refused
  EXPECT_EQ(q.try_pop(), 1);
  EXPECT_FALSE(q.try_pop());
  // The pop at position 0 stored 2 * (0 + 1) = 2 in the only cell, the free mark for position 1,
  // so this push reuses it.
  EXPECT_TRUE(q.try_push(b));
  EXPECT_EQ(q.try_pop(), 2);
}

TEST(WireBoundedQueue, FifoAtCapacity) {
  BoundedQueue<int> q(3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(q.try_push(i));
  int x = 9;
  EXPECT_FALSE(q.try_push(x));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(q.try_pop(), i);
}

TEST(WireBoundedQueue, ConcurrentProducersAndConsumersLoseNothing) {
  BoundedQueue<int> q(64);
  constexpr int kPer = 20000, kProducers = 4;
  std::atomic<int> popped{0};
  std::vector<std::vector<int>> got(4);
  std::vector<std::thread> ts;
  for (int p = 0; p < kProducers; ++p)
    ts.emplace_back([&, p] {
      for (int i = 0; i < kPer; ++i) {
        int v = p * kPer + i;
        while (!q.try_push(v)) std::this_thread::yield();
      }
    });
  for (int c = 0; c < 4; ++c)
    ts.emplace_back([&, c] {
      while (popped.load() < kPer * kProducers) {
        if (auto v = q.try_pop()) {
          got[size_t(c)].push_back(*v);
          popped.fetch_add(1);
        } else {
          std::this_thread::yield();
        }
      }
    });
  for (auto& t : ts) t.join();
  std::set<int> all;
  for (auto& g : got) all.insert(g.begin(), g.end());
  // Producers push the distinct values 0 to 79999, so a value delivered twice in place of another
  // would leave the set smaller.
  EXPECT_EQ(all.size(), size_t(kPer * kProducers));
}

}  // namespace
}  // namespace orv::wire
