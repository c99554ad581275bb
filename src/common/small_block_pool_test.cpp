#include "common/small_block_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace orv::small_blocks {
namespace {

// Fills a block's whole capacity with a pattern of its own.
void fill(void* block, size_t bytes, uint32_t tag) {
  auto* p = static_cast<uint8_t*>(block);
  for (size_t i = 0; i < bytes; ++i) p[i] = uint8_t(tag * 131 + i * 7);
}
bool intact(const void* block, size_t bytes, uint32_t tag) {
  const auto* p = static_cast<const uint8_t*>(block);
  for (size_t i = 0; i < bytes; ++i)
    if (p[i] != uint8_t(tag * 131 + i * 7)) return false;
  return true;
}

TEST(SmallBlockPool, ClassesCoverWhatIsAskedAndGrowWithIt) {
  size_t last = 0;
  for (size_t bytes = 1; bytes <= kMaxBlock + 64; ++bytes) {
    const size_t cap = block_size(bytes);
    ASSERT_GE(cap, bytes) << bytes;
    ASSERT_GE(cap, last) << bytes;
    if (bytes > kMaxBlock || !kEnabled) {
      ASSERT_EQ(cap, bytes);
    }
    // No class wastes more than a quarter of its block beyond the smallest.
    if (bytes > 64 && bytes <= kMaxBlock) {
      ASSERT_LE(cap - bytes, bytes / 4 + 16) << bytes;
    }
    last = cap;
  }
}

// Many blocks of many sizes alive at once, each filled to its capacity: no
// two overlap and none is changed by the others being freed and reused.
TEST(SmallBlockPool, BlocksOfEverySizeKeepTheirBytes) {
  struct Live {
    void* p;
    size_t bytes;
    uint32_t tag;
  };
  std::vector<Live> live;
  uint32_t tag = 0;
  for (int round = 0; round < 3; ++round) {
    for (size_t bytes = 1; bytes <= kMaxBlock + 300; bytes += (bytes < 300 ? 1 : 37)) {
      void* p = allocate(bytes);
      ASSERT_NE(p, nullptr);
      ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u);
      fill(p, block_size(bytes), ++tag);
      live.push_back({p, bytes, tag});
    }
    // Free every other one, so the next round reuses blocks between live ones.
    std::vector<Live> kept;
    for (size_t i = 0; i < live.size(); ++i) {
      ASSERT_TRUE(intact(live[i].p, block_size(live[i].bytes), live[i].tag)) << live[i].bytes;
      if (i % 2 == 0) {
        deallocate(live[i].p, live[i].bytes);
      } else {
        kept.push_back(live[i]);
      }
    }
    live = std::move(kept);
  }
  for (const auto& l : live) {
    ASSERT_TRUE(intact(l.p, block_size(l.bytes), l.tag));
    deallocate(l.p, l.bytes);
  }
}

TEST(SmallBlockPool, AFreedBlockIsReusedByItsThread) {
  if (!kEnabled) GTEST_SKIP() << "the pool is off under AddressSanitizer";
  void* a = allocate(80);
  deallocate(a, 80);
  void* b = allocate(72);  // same class
  EXPECT_EQ(a, b);
  deallocate(b, 72);
}

// One thread allocates, another frees (the bus's producer and batch worker):
// the blocks come back to the allocating thread through the depot, and
// nothing is lost or damaged on the way.
TEST(SmallBlockPool, BlocksFreedOnAnotherThreadReturnToTheAllocator) {
  constexpr size_t kBytes = 100;
  constexpr int kRounds = 20;
  constexpr size_t kPerRound = 5000;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::vector<void*>> handed;
  int rounds_freed = 0;
  bool done = false;
  std::set<void*> freed_by_consumer;
  size_t damaged = 0;

  std::thread consumer([&] {
    uint32_t tag = 0;
    for (;;) {
      std::vector<void*> batch;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return done || !handed.empty(); });
        if (handed.empty()) break;
        batch = std::move(handed.front());
        handed.pop_front();
      }
      for (void* p : batch) {
        if (!intact(p, kBytes, tag++)) ++damaged;
        freed_by_consumer.insert(p);
        deallocate(p, kBytes);
      }
      {
        std::lock_guard lock(mu);
        ++rounds_freed;
      }
      cv.notify_all();
    }
    flush_thread_cache();
  });

  size_t reused = 0;
  {
    uint32_t tag = 0;
    for (int r = 0; r < kRounds; ++r) {
      std::vector<void*> batch;
      for (size_t i = 0; i < kPerRound; ++i) {
        void* p = allocate(kBytes);
        fill(p, kBytes, tag++);
        batch.push_back(p);
      }
      {
        std::lock_guard lock(mu);
        handed.push_back(std::move(batch));
      }
      cv.notify_all();
      // Wait until the consumer freed this round, so the next one can draw
      // on what it freed.
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return rounds_freed == r + 1; });
    }
    std::vector<void*> last;
    for (size_t i = 0; i < 64; ++i) last.push_back(allocate(kBytes));
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
    consumer.join();
    for (void* p : last) {
      if (freed_by_consumer.contains(p)) ++reused;
      deallocate(p, kBytes);
    }
  }
  EXPECT_EQ(damaged, 0u);
  if (kEnabled) {
    EXPECT_GT(reused, 0u);
  }
  EXPECT_LE(depot_bytes(), kDepotBytes);
}

// Freeing far more than the depot keeps leaves it at its bound: the rest went
// back to the heap. Allocating past what is cached takes new heap blocks.
TEST(SmallBlockPool, DepotStaysWithinItsBound) {
  const size_t bytes = 1000;
  const size_t n = 4 * kDepotClassBytes / block_size(bytes) + 100;
  std::thread t([&] {
    std::vector<void*> blocks;
    blocks.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      blocks.push_back(allocate(bytes));
      fill(blocks.back(), bytes, uint32_t(i));
    }
    std::set<void*> distinct(blocks.begin(), blocks.end());
    EXPECT_EQ(distinct.size(), n);
    for (size_t i = 0; i < n; ++i) {
      EXPECT_TRUE(intact(blocks[i], bytes, uint32_t(i)));
      deallocate(blocks[i], bytes);
    }
  });
  t.join();  // the thread's exit hands its cache over as well
  EXPECT_LE(depot_bytes(), kDepotBytes);
  if (kEnabled) {
    EXPECT_GT(depot_bytes(), 0u);
  }
  // Drain the class again so later tests start from a depot within bounds.
  std::vector<void*> again;
  for (size_t i = 0; i < n; ++i) again.push_back(allocate(bytes));
  for (void* p : again) deallocate(p, bytes);
  flush_thread_cache();
  EXPECT_LE(depot_bytes(), kDepotBytes);
}

TEST(SmallBlockPool, BlocksFreedDuringThreadExitGoToTheHeap) {
  // A thread-local freed after the cache's own end must not touch it.
  struct FreesLate {
    void* p = nullptr;
    ~FreesLate() { deallocate(p, 64); }
  };
  std::thread t([] {
    static thread_local FreesLate late;
    late.p = allocate(64);  // the cache is made after `late`, so ends first
    fill(late.p, 64, 9);
  });
  t.join();
  SUCCEED();
}

}  // namespace
}  // namespace orv::small_blocks
