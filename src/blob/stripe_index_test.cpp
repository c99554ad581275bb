/*
 * Checks two things about stripes: how an index records them and how a throttle limits repeated
 * repairs. The index tests record overlapping stripes and look at the count of stripes and the
 * membership lists of their chunks. The throttle test moves a manual clock by hand, so the
 * one-minute limit is met to the nanosecond without waiting.
 */
#include "blob/stripe_index.h"

#include <gtest/gtest.h>

#include "blob/test_support.h"

namespace orv::blob {
namespace {

Hash member_hash(uint8_t fill) { return testing::filled_hash(fill); }

TEST(StripeIndex, RecordsEachStripeOnce) {
  StripeIndex index;
  std::vector<Hash> s1 = {member_hash(1), member_hash(2), member_hash(3)};
  std::vector<Hash> s2 = {member_hash(3), member_hash(4), member_hash(5)};
  index.record_stripe(s1, 2);
  index.record_stripe(s1, 2);
  EXPECT_EQ(index.stripes_indexed(), 1u);
  EXPECT_EQ(index.memberships(member_hash(1))->size(), 1u);
  index.record_stripe(s2, 2);
  EXPECT_EQ(index.memberships(member_hash(3))->size(), 2u);
  EXPECT_EQ(index.memberships(member_hash(3))->at(1).chunks, s2);
  // With a parity count of 0 nothing is indexed: the chunk gets no membership and the count stays
  // at 2.
  index.record_stripe(std::vector<Hash>{member_hash(7)}, 0);
  EXPECT_EQ(index.memberships(member_hash(7)), nullptr);
  EXPECT_EQ(index.stripes_indexed(), 2u);
  // A coded stripe with no chunk hashes is still a stripe of its own key:
  // counted once, with no membership to hand out.
  index.record_stripe(std::vector<Hash>{}, 2);
  index.record_stripe(std::vector<Hash>{}, 2);
  EXPECT_EQ(index.stripes_indexed(), 3u);
  // The key depends on chunk order, so the same three hashes reversed are another stripe.
  std::vector<Hash> reversed = {member_hash(3), member_hash(2), member_hash(1)};
  EXPECT_NE(StripeIndex::stripe_key(s1, 2), StripeIndex::stripe_key(reversed, 2));
}

TEST(RepairThrottle, OncePerMinute) {
  auto clock = std::make_shared<ManualClock>();
  RepairThrottle throttle(clock);
  std::vector<TreeChunk> stripe = {{member_hash(1), 1, {}}, {member_hash(2), 1, uint8_t{0}}};
  std::vector<TreeChunk> reordered = {stripe[1], stripe[0]};
  EXPECT_TRUE(throttle.admit(stripe));
  // Admitted at the same instant as the first, since another chunk order is another stripe to the
  // throttle as well.
  EXPECT_TRUE(throttle.admit(reordered));
  clock->advance_ns(59'999'999'999ULL);
  // One nanosecond short of 60 seconds. This refusal must not restart the wait, or the admit one
  // nanosecond later would fail.
  EXPECT_FALSE(throttle.admit(stripe));
  clock->advance_ns(1);
  EXPECT_TRUE(throttle.admit(stripe));
  EXPECT_FALSE(throttle.admit(stripe));
}

}  // namespace
}  // namespace orv::blob
