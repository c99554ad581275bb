#include "redex/grow_array.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "redex/segment.h"

namespace orv::redex {
namespace {

RedexEntry entry(uint64_t i) {
  return RedexEntry{i, static_cast<uint32_t>(i * 3), static_cast<uint32_t>(i ^ 0x55), static_cast<uint32_t>(i * 7)};
}

// Past a few megabytes the array moves its pages instead of copying them:
// every element stays where its index says through each growth, from the
// heap into a mapping and from one mapping into the next, by one element or
// by many at a time.
TEST(GrowArray, KeepsEveryElementThroughEachGrowth) {
  constexpr uint64_t kCount = 400'000;  // about 9.6 MB of entries
  GrowArray<RedexEntry> one, many;
  for (uint64_t i = 0; i < kCount; ++i) one.push_back(entry(i));
  for (uint64_t i = 0; i < kCount;) {
    const uint64_t n = std::min<uint64_t>(kCount - i, 1 + i / 3);
    RedexEntry* at = many.extend(n);
    for (uint64_t k = 0; k < n; ++k) {
      EXPECT_EQ(at[k], RedexEntry{}) << "extend gives value-initialised room";
      at[k] = entry(i + k);
    }
    i += n;
  }
  ASSERT_EQ(one.size(), kCount);
  ASSERT_EQ(many.size(), kCount);
  for (uint64_t i = 0; i < kCount; ++i) {
    ASSERT_EQ(one[i], entry(i)) << i;
    ASSERT_EQ(many[i], entry(i)) << i;
  }
  EXPECT_EQ(one.back(), entry(kCount - 1));
}

TEST(GrowArray, CopiesAndMovesAreIndependent) {
  for (size_t count : {size_t(0), size_t(10), size_t(1) << 20}) {
    SCOPED_TRACE(count);
    GrowArray<uint64_t> a;
    a.append(count, 7);
    GrowArray<uint64_t> b = a;
    if (count > 0) b[0] = 1;
    EXPECT_EQ(a.size(), count);
    if (count > 0) {
      EXPECT_EQ(a[0], 7u);
    }
    GrowArray<uint64_t> c = std::move(b);
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(c.size(), count);
    if (count > 0) {
      EXPECT_EQ(c.front(), 1u);
    }
    b = c;
    b.push_back(9);
    EXPECT_EQ(b.size(), count + 1);
    EXPECT_EQ(c.size(), count);
    a = std::move(b);
    EXPECT_EQ(a.back(), 9u);
  }
}

TEST(GrowArray, ResizeClearAndFromAList) {
  const std::vector<uint64_t> list = {5, 6, 7};
  GrowArray<uint64_t> a(list);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(std::vector<uint64_t>(a.begin(), a.end()), list);
  a.resize(1);
  a.resize(4);
  EXPECT_EQ(std::vector<uint64_t>(a.begin(), a.end()), (std::vector<uint64_t>{5, 0, 0, 0}));
  a.clear();
  EXPECT_TRUE(a.empty());
  a.append(list.data(), list.size());
  a.append(2, 8);
  EXPECT_EQ(std::vector<uint64_t>(a.begin(), a.end()), (std::vector<uint64_t>{5, 6, 7, 8, 8}));
  // Shrunk within a mapping and grown again: the room past the size is
  // value-initialised anew, never what was there before.
  GrowArray<uint64_t> big;
  big.append(size_t(1) << 20, 3);
  big.resize(10);
  big.resize(size_t(1) << 20);
  EXPECT_EQ(big[9], 3u);
  EXPECT_EQ(big[10], 0u);
  EXPECT_EQ(big[(size_t(1) << 20) - 1], 0u);
}

}  // namespace
}  // namespace orv::redex
