#include "wire/packet_blocks.h"
#include "wire/packet_header.h"
#include "wire/shared_bytes.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace orv::wire {
namespace {

void fill(SharedBytes& b, uint32_t tag) {
  uint8_t* p = b.unique_data();
  ASSERT_NE(p, nullptr);
  for (size_t i = 0; i < b.size(); ++i) p[i] = uint8_t(tag * 131 + i * 7);
}
bool intact(const SharedBytes& b, uint32_t tag) {
  for (size_t i = 0; i < b.size(); ++i)
    if (b[i] != uint8_t(tag * 131 + i * 7)) return false;
  return true;
}

TEST(PacketBlocks, EverySizeUpToPastOnePacketIsWritableAndHeldUntilItsLastView) {
  const size_t sizes[] = {1, 64, 1000, small_blocks::kMaxBlock, small_blocks::kMaxBlock + 1, 4200,
                          kMaxPayloadLen, kMaxPacketLen, packet_blocks::kLargeBlock, packet_blocks::kLargeBlock + 1, 20000};
  uint32_t tag = 0;
  for (size_t n : sizes) {
    SharedBytes b(packet_blocks::block(n), 0, n);
    ASSERT_EQ(b.size(), n);
    fill(b, ++tag);
    // A view that outlives the first keeps the bytes, and a new block made
    // meanwhile does not take them.
    SharedBytes tail = b.slice_from(n / 2);
    b = SharedBytes{};
    SharedBytes other(packet_blocks::block(n), 0, n);
    fill(other, tag + 1000);
    for (size_t i = 0; i < tail.size(); ++i)
      ASSERT_EQ(tail[i], uint8_t(tag * 131 + (n / 2 + i) * 7)) << n << " at " << i;
  }
}

TEST(PacketBlocks, LargeBlocksFreedOnAnotherThreadAreTakenAgainAndTheIdleQueueIsBounded) {
  if (!small_blocks::kEnabled) GTEST_SKIP() << "the pool is off under AddressSanitizer";
  constexpr size_t n = kMaxPayloadLen;
  std::vector<SharedBytes> made;
  std::set<const uint8_t*> addresses;
  for (size_t i = 0; i < packet_blocks::kIdleLarge + 40; ++i) {
    made.emplace_back(packet_blocks::block(n), 0, n);
    addresses.insert(made.back().data());
  }
  // More blocks alive than the queue holds: none is left idle.
  EXPECT_EQ(packet_blocks::idle_large(), 0u);
  std::thread([&] { made.clear(); }).join();
  EXPECT_EQ(packet_blocks::idle_large(), packet_blocks::kIdleLarge);
  // What the other thread gave back is what this one gets next.
  std::vector<SharedBytes> again;
  for (size_t i = 0; i < packet_blocks::kIdleLarge; ++i) {
    again.emplace_back(packet_blocks::block(n), 0, n);
    EXPECT_TRUE(addresses.contains(again.back().data())) << i;
  }
}

// One thread fills blocks as a receive thread does and hands them to four
// others that check and drop them; no block is handed out while a view of
// it is alive.
TEST(PacketBlocks, BlocksCirculatingBetweenThreadsKeepTheirBytes) {
  constexpr uint32_t kBlocks = 20000;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<uint32_t, SharedBytes>> queue;
  bool done = false;
  std::atomic<uint32_t> checked{0}, broken{0};
  std::vector<std::thread> takers;
  for (int t = 0; t < 4; ++t) {
    takers.emplace_back([&] {
      for (;;) {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return !queue.empty() || done; });
        if (queue.empty()) return;
        auto [tag, block] = std::move(queue.front());
        queue.pop_front();
        lock.unlock();
        if (!intact(block, tag)) broken.fetch_add(1);
        checked.fetch_add(1);
      }
    });
  }
  for (uint32_t i = 0; i < kBlocks; ++i) {
    // Both sides of the small-block bound and a full packet.
    const size_t n = i % 3 == 0 ? 900 : i % 3 == 1 ? 4500 : kMaxPayloadLen;
    SharedBytes b(packet_blocks::block(n), 0, n);
    fill(b, i);
    {
      std::lock_guard lock(mu);
      queue.emplace_back(i, std::move(b));
    }
    cv.notify_one();
  }
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  for (auto& t : takers) t.join();
  EXPECT_EQ(checked.load(), kBlocks);
  EXPECT_EQ(broken.load(), 0u);
}

}  // namespace
}  // namespace orv::wire
