#include "wire/replay_window.h"

#include <gtest/gtest.h>

#include <limits>

namespace orv::wire {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(WireReplayWindow, DuplicateBelowNext) {
  ReplayWindow w;
  ASSERT_TRUE(w.check_and_set(99));
  EXPECT_EQ(w.next(), 100u);
  EXPECT_FALSE(w.check_and_set(99));
  EXPECT_TRUE(w.check_and_set(98));
  EXPECT_FALSE(w.check_and_set(98));
}

TEST(WireReplayWindow, EdgesOfTheWindow) {
  ReplayWindow a;
  ASSERT_TRUE(a.check_and_set(1023));  // next = 1024
  EXPECT_TRUE(a.check_and_set(0));     // 1023 below the highest
  ReplayWindow b;
  ASSERT_TRUE(b.check_and_set(1024));  // next = 1025
  EXPECT_FALSE(b.check_and_set(0));    // 1024 below: too old
  EXPECT_TRUE(b.check_and_set(1));
}

TEST(WireReplayWindow, FirstCounterMayBeAnything) {
  ReplayWindow w;
  EXPECT_TRUE(w.check_and_set(5000));
  EXPECT_TRUE(w.check_and_set(4000));
  EXPECT_FALSE(w.check_and_set(4000));
  ReplayWindow z;
  EXPECT_TRUE(z.check_and_set(0));
  EXPECT_FALSE(z.check_and_set(0));
}

TEST(WireReplayWindow, MaxCounterAlwaysRefusedAndExhaustion) {
  ReplayWindow w;
  EXPECT_FALSE(w.check_and_set(kMax));
  EXPECT_TRUE(w.check_and_set(kMax - 1));
  EXPECT_FALSE(w.check_and_set(kMax));
  EXPECT_FALSE(w.check_and_set(kMax - 2));  // window exhausted: nothing more
  EXPECT_FALSE(w.check_and_set(0));
}

TEST(WireReplayWindow, ShiftMovesOldBits) {
  // Seen: 1000 and 999 (bits 0 and 1). Move by 64: they become bits 64, 65.
  ReplayWindow w;
  ASSERT_TRUE(w.check_and_set(1000));
  ASSERT_TRUE(w.check_and_set(999));
  ASSERT_TRUE(w.check_and_set(1064));
  EXPECT_FALSE(w.check_and_set(1000));
  EXPECT_FALSE(w.check_and_set(999));
  EXPECT_TRUE(w.check_and_set(998));

  // Move by 1023 keeps only the old bit 0 (now bit 1023).
  ReplayWindow x;
  ASSERT_TRUE(x.check_and_set(2000));
  ASSERT_TRUE(x.check_and_set(1999));
  ASSERT_TRUE(x.check_and_set(3023));
  EXPECT_FALSE(x.check_and_set(2000));  // bit 1023, still remembered
  EXPECT_FALSE(x.check_and_set(1999));  // fell off: too old now

  // Move by 1024 clears everything; the old highest is too old.
  ReplayWindow y;
  ASSERT_TRUE(y.check_and_set(2000));
  ASSERT_TRUE(y.check_and_set(3024));
  EXPECT_FALSE(y.check_and_set(2000));
  EXPECT_TRUE(y.check_and_set(2001));  // 1023 below, never seen
}

TEST(WireReplayWindow, ShiftAcrossWordBoundaryKeepsEveryBit) {
  ReplayWindow w;
  for (uint64_t c = 0; c < 200; c += 3) ASSERT_TRUE(w.check_and_set(c));
  ASSERT_TRUE(w.check_and_set(237));  // shift by 39 (not a multiple of 64)
  for (uint64_t c = 0; c < 200; ++c) EXPECT_EQ(w.check_and_set(c), c % 3 != 0) << c;
}

}  // namespace
}  // namespace orv::wire
