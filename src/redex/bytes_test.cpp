#include "redex/bytes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <numeric>
#include <vector>

#include "redex/test_support.h"

namespace orv::redex {
namespace {

using namespace orv::redex::testing;

std::vector<uint8_t> heap_pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 7 + i / 4096);
  return out;
}

// A heap far past its first reservation, in both growth paths: alone (its
// pages are moved, nothing is copied) and under a live view (copied once,
// the view keeps its bytes).
TEST(ByteHeap, GrowingKeepsEveryByteAndCopiesOnlyAwayFromViews) {
  const auto chunk = heap_pattern(4096, 3);
  ByteHeap heap(300u << 10);
  std::vector<uint8_t> expect;
  for (int i = 0; i < 4096; ++i) {  // 16 MiB
    heap.append(chunk);
    expect.insert(expect.end(), chunk.begin(), chunk.end());
  }
  EXPECT_EQ(heap.copies(), 0u);
  EXPECT_GE(heap.capacity(), heap.size());
  ASSERT_EQ(heap.size(), expect.size());
  EXPECT_TRUE(std::equal(expect.begin(), expect.end(), heap.span().begin()));

  Bytes held = heap.view(4096 * 100, 4096);
  heap.append(chunk);
  heap.append(chunk);
  EXPECT_EQ(heap.copies(), 1u);
  EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), held.span().begin()));
  held = Bytes();
  for (int i = 0; i < 8192; ++i) heap.append(chunk);  // grows again, nothing shared
  EXPECT_EQ(heap.copies(), 1u);
  EXPECT_TRUE(std::equal(expect.begin(), expect.end(), heap.span().begin()));
  EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), heap.span().end() - 4096));
}

// Readying a heap for more bytes grows it only where no view shares it and
// never touches what it holds: the writes that follow land after the old
// bytes, with no copy.
TEST(ByteHeap, PrepareGrowsOnlyAnUnsharedHeapAndKeepsItsBytes) {
  const auto chunk = heap_pattern(4096, 9);
  ByteHeap heap(300u << 10);
  for (int i = 0; i < 70; ++i) heap.append(chunk);
  const size_t before = heap.size();

  Bytes held = heap.view(4096, 4096);
  const size_t cap = heap.capacity();
  heap.prepare(4u << 20);  // shared: left alone, so a write copies once as before
  EXPECT_EQ(heap.capacity(), cap);
  EXPECT_EQ(heap.copies(), 0u);
  held = Bytes();

  heap.prepare(4u << 20);
  EXPECT_TRUE(heap.prepared(4u << 20));
  EXPECT_GE(heap.capacity(), before + (4u << 20));
  EXPECT_EQ(heap.size(), before);
  const size_t grown = heap.capacity();
  for (int i = 0; i < 1024; ++i) heap.append(chunk);  // exactly the 4 MiB readied
  EXPECT_EQ(heap.capacity(), grown);
  EXPECT_EQ(heap.copies(), 0u);
  for (size_t at = 0; at < heap.size(); at += 4096) {
    ASSERT_TRUE(std::equal(chunk.begin(), chunk.end(), heap.span().begin() + at)) << at;
  }

  // A buffer from the allocator (no pages of its own) is not readied.
  ByteHeap small = ByteHeap::transient(1024);
  small.append(chunk);
  const size_t small_cap = small.capacity();
  small.prepare(1u << 20);
  EXPECT_EQ(small.capacity(), small_cap);
  EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), small.span().begin()));
}

}  // namespace
}  // namespace orv::redex
