#include "wire/stream_id.h"

#include <gtest/gtest.h>

namespace orv::wire {
namespace {

// Hashes from `xxhsum -H3`: "" = 2d06800538d394c2, "hello" = 9555e8555c62dcfd.
TEST(WireStreamId, TagAndLow48BitsOfTheLabelHash) {
  EXPECT_EQ(stream_id_from_label(""), (uint64_t{1} << 49) | 0x800538d394c2ULL);
  EXPECT_EQ(stream_id_from_label("hello"), (uint64_t{1} << 49) | 0xe8555c62dcfdULL);
}

}  // namespace
}  // namespace orv::wire
