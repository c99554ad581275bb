#include "common/fresh_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orv::fresh_memory {
namespace {

// Growth keeps every element in order, at least doubles the capacity when
// the elements do not fit, and leaves a vector with room alone.
TEST(FreshMemory, ReserveMoreGrowsGeometricallyAndKeepsTheElements) {
  struct Case {
    size_t start, extra;
  };
  for (Case c : {Case{0, 1}, Case{1, 1}, Case{1000, 1}, Case{100000, 100}, Case{10, 5000000}}) {
    std::vector<uint64_t> v;
    for (size_t i = 0; i < c.start; ++i) v.push_back(i * 7);
    const size_t before = v.capacity();
    reserve_more(v, c.extra);
    EXPECT_GE(v.capacity(), v.size() + c.extra) << c.start;
    if (c.start + c.extra > before) {
      EXPECT_GE(v.capacity(), 2 * before) << c.start;
    }
    ASSERT_EQ(v.size(), c.start);
    for (size_t i = 0; i < c.start; ++i) ASSERT_EQ(v[i], i * 7) << i;
    const uint64_t* data = v.data();
    const size_t room = v.capacity() - v.size();
    reserve_more(v, room);
    EXPECT_EQ(v.data(), data);
  }
}

TEST(FreshMemory, ReserveMoreMovesElementsThatCannotBeCopied) {
  std::vector<std::unique_ptr<std::string>> v;
  for (int i = 0; i < 3; ++i) v.push_back(std::make_unique<std::string>(std::to_string(i)));
  reserve_more(v, 1u << 20);
  ASSERT_EQ(v.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*v[size_t(i)], std::to_string(i));
}

// Prefaulting leaves the bytes as they were, whatever the range's alignment.
TEST(FreshMemory, PrefaultingChangesNoByte) {
  std::vector<uint8_t> buf((size_t(5) << 20) + 123);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i * 13);
  for (size_t at : {size_t(0), size_t(1), size_t(4095), size_t(100)}) {
    prefault_for_writing(buf.data() + at, buf.size() - at);
  }
  prefault_for_writing(buf.data(), 10);
  prefault_for_writing(nullptr, 0);
  for (size_t i = 0; i < buf.size(); ++i) ASSERT_EQ(buf[i], static_cast<uint8_t>(i * 13)) << i;
}

}  // namespace
}  // namespace orv::fresh_memory
