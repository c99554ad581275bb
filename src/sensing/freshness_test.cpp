// The attestation freshness table: outcomes per (origin, subject), the
// conflict that refuses its epoch until the origin moves on, and the trim
// that keeps memory bounded and conflicts longer.
#include "sensing/freshness.h"

#include <gtest/gtest.h>

namespace orv::sensing {
namespace {

Digest32 d(uint8_t b) {
  Digest32 out{};
  out.fill(b);
  return out;
}

Digest32 subject_of(uint32_t i) {
  Digest32 out{};
  for (int k = 0; k < 4; ++k) out[k] = static_cast<uint8_t>(i >> (8 * k));
  return out;
}

TEST(AttestationFreshness, OutcomesOfOneKey) {
  const uint64_t o = 42;
  const Digest32 s = d(0x11);
  struct Step {
    uint64_t epoch, sequence;
    uint8_t digest;
    Freshness want;
  };
  const std::vector<std::vector<Step>> cases = {
      // Applying the same attestation twice: accepted, then a repeat.
      {{5, 10, 1, Freshness::kAccepted}, {5, 10, 1, Freshness::kRepeat}},
      // A second statement for the same position conflicts; the epoch is
      // refused from then on; a newer epoch is taken.
      {{5, 10, 1, Freshness::kAccepted},
       {5, 10, 2, Freshness::kConflict},
       {5, 11, 3, Freshness::kRefused},
       {6, 1, 4, Freshness::kAccepted}},
      // An older epoch, then an older sequence of the same epoch.
      {{5, 10, 1, Freshness::kAccepted}, {4, 99, 1, Freshness::kOlderEpoch}, {5, 9, 1, Freshness::kRepeat}},
      // A newer sequence is taken; a lower one after it is a repeat.
      {{5, 10, 1, Freshness::kAccepted}, {5, 12, 2, Freshness::kAccepted}, {5, 11, 3, Freshness::kRepeat}},
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    AttestationFreshnessTable t;
    for (size_t i = 0; i < cases[c].size(); ++i) {
      const auto& step = cases[c][i];
      EXPECT_EQ(t.apply(o, s, step.epoch, step.sequence, d(step.digest)), step.want) << "case " << c << " step " << i;
    }
  }
}

TEST(AttestationFreshness, ConflictOutlivesANewerEpochButRefusesOnlyItsOwnAndOlder) {
  AttestationFreshnessTable t;
  const Digest32 s = d(1);
  ASSERT_EQ(t.apply(1, s, 5, 10, d(1)), Freshness::kAccepted);
  ASSERT_EQ(t.apply(1, s, 5, 10, d(2)), Freshness::kConflict);
  EXPECT_EQ(t.apply(1, s, 4, 1, d(3)), Freshness::kRefused);
  EXPECT_EQ(t.apply(1, s, 6, 1, d(4)), Freshness::kAccepted);
  EXPECT_EQ(t.apply(1, s, 6, 2, d(5)), Freshness::kAccepted);
  // Keys apart: another origin or subject is untouched by the conflict.
  EXPECT_EQ(t.apply(2, s, 5, 10, d(2)), Freshness::kAccepted);
  EXPECT_EQ(t.apply(1, d(2), 5, 10, d(2)), Freshness::kAccepted);
}

TEST(AttestationFreshness, TrimKeepsTheMostRecentlyTouchedAndConflictedKeys) {
  AttestationFreshnessTable t;
  // Key 0 conflicted first of all, key 1 touched again late: both survive
  // the trim, which removes the least recently touched unconflicted keys.
  ASSERT_EQ(t.apply(1, subject_of(0), 1, 1, d(1)), Freshness::kAccepted);
  ASSERT_EQ(t.apply(1, subject_of(0), 1, 1, d(2)), Freshness::kConflict);
  for (uint32_t i = 1; i < 8192; ++i) ASSERT_EQ(t.apply(1, subject_of(i), 1, 1, d(1)), Freshness::kAccepted);
  EXPECT_EQ(t.size(), 8192u);
  // A repeat counts as a touch.
  EXPECT_EQ(t.apply(1, subject_of(1), 1, 1, d(1)), Freshness::kRepeat);
  // The 8193rd distinct key: 2049 go, 6144 stay.
  ASSERT_EQ(t.apply(1, subject_of(8192), 1, 1, d(1)), Freshness::kAccepted);
  EXPECT_EQ(t.size(), 6144u);
  EXPECT_TRUE(t.contains(1, subject_of(0)));
  EXPECT_TRUE(t.contains(1, subject_of(1)));
  EXPECT_TRUE(t.contains(1, subject_of(8192)));
  // Keys 2 .. 2050 were the 2049 least recently touched.
  EXPECT_FALSE(t.contains(1, subject_of(2)));
  EXPECT_FALSE(t.contains(1, subject_of(2050)));
  EXPECT_TRUE(t.contains(1, subject_of(2051)));
  // The conflict is still remembered.
  EXPECT_EQ(t.apply(1, subject_of(0), 1, 5, d(9)), Freshness::kRefused);
}

TEST(AttestationFreshness, ConflictedKeysGoOnlyWhenTooFewOthersRemain) {
  AttestationFreshnessTable t;
  for (uint32_t i = 0; i < 8192; ++i) {
    ASSERT_EQ(t.apply(1, subject_of(i), 1, 1, d(1)), Freshness::kAccepted);
    ASSERT_EQ(t.apply(1, subject_of(i), 1, 1, d(2)), Freshness::kConflict);
  }
  // One unconflicted key beside 8192 conflicted ones: it goes first, then
  // the 2048 least recently touched conflicted keys.
  ASSERT_EQ(t.apply(1, subject_of(8192), 1, 1, d(1)), Freshness::kAccepted);
  EXPECT_EQ(t.size(), 6144u);
  EXPECT_FALSE(t.contains(1, subject_of(8192)));
  EXPECT_FALSE(t.contains(1, subject_of(0)));
  EXPECT_FALSE(t.contains(1, subject_of(2047)));
  EXPECT_TRUE(t.contains(1, subject_of(2048)));
  EXPECT_TRUE(t.contains(1, subject_of(8191)));
}

}  // namespace
}  // namespace orv::sensing
