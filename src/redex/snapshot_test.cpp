/*
 * Feeds hand-written byte strings to the two decoders and checks the parts or the exact error text
 * they return. The cases sit at the edges of the format: trailing bytes, padded varints, the
 * largest counter and lengths beyond the input.
 */
#include "redex/snapshot.h"

#include <gtest/gtest.h>

#include <limits>

namespace orv::redex {
namespace {

using V = std::vector<uint8_t>;

TEST(Snapshot, SplitsCounterAndState) {
  auto r = TasksSnapshot::decode(V{0x05, 0x03, 0x61, 0x62, 0x63}, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->counter, 5u);
  EXPECT_EQ(r->state, (V{0x61, 0x62, 0x63}));
  auto trailing = MemoriesSnapshot::decode(V{0x05, 0x03, 0x61, 0x62, 0x63, 0x00}, 18446744073709551614ull);
  ASSERT_TRUE(trailing);
  EXPECT_EQ(trailing->state, r->state);
  // Longer-than-needed varints are accepted.
  auto padded = TasksSnapshot::decode(V{0x85, 0x80, 0x00, 0x00}, std::nullopt);
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->counter, 5u);
}

TEST(Snapshot, RefusalTexts) {
  auto text = [](auto r) { return r ? std::string("ok") : r.error().to_string(); };
  uint64_t max = std::numeric_limits<uint64_t>::max();
  // The bytes alone would decode, so the refusal comes from last_seq, and its text carries no
  // model prefix.
  EXPECT_EQ(text(TasksSnapshot::decode(V{0x05, 0x00}, max)), "decode failed: snapshot last_seq at u64::MAX; cannot resume");
  EXPECT_EQ(text(TasksSnapshot::decode(V{}, std::nullopt)),
            "decode failed: tasks snapshot unwrap: Hit the end of buffer, expected more data");
  EXPECT_EQ(text(MemoriesSnapshot::decode(V{0x05, 0x04, 0x61, 0x62, 0x63}, std::nullopt)),
            "decode failed: memories snapshot unwrap: Hit the end of buffer, expected more data");
  V ten(9, 0xff);
  ten.push_back(0x02);
  ten.push_back(0x00);
  EXPECT_EQ(text(TasksSnapshot::decode(ten, std::nullopt)),
            "decode failed: tasks snapshot unwrap: Found a varint that didn't terminate. Is the usize too big for this "
            "platform?");
  // Nine 0xff bytes set bits 0 to 62 and the tenth now sets bit 63, giving 2^64 - 1; the trailing
  // 0x00 is the state's length.
  ten[9] = 0x01;
  auto top = TasksSnapshot::decode(ten, std::nullopt);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->counter, max);
}

TEST(Snapshot, AForgedLengthReservesNothingItCannotFill) {
  // The five length bytes decode to 2^32 - 1 while one byte is left, so the length check fails
  // before the reserve.
  V forged{0x00, 0xff, 0xff, 0xff, 0xff, 0x0f, 0x61};
  EXPECT_FALSE(TasksSnapshot::decode(forged, std::nullopt));
}

}  // namespace
}  // namespace orv::redex
