#include "common/fresh_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace orv::fresh_memory {
namespace {

// Prefaulting leaves the bytes as they were, whatever the range's alignment
// and the pages asked for.
TEST(FreshMemory, PrefaultingChangesNoByte) {
  std::vector<uint8_t> buf((size_t(5) << 20) + 123);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i * 13);
  for (PageSize pages : {PageSize::Large, PageSize::Small}) {
    for (size_t at : {size_t(0), size_t(1), size_t(4095), size_t(100)}) {
      prefault_for_writing(buf.data() + at, buf.size() - at, pages);
    }
  }
  prefault_for_writing(buf.data(), 10);
  prefault_for_writing(nullptr, 0);
  for (size_t i = 0; i < buf.size(); ++i) ASSERT_EQ(buf[i], static_cast<uint8_t>(i * 13)) << i;
}

}  // namespace
}  // namespace orv::fresh_memory
