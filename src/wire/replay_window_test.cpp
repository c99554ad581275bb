#include "wire/replay_window.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <set>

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

// Against a plain model of the rule (every accepted counter kept; a counter
// is fresh when unseen and less than 1024 below the highest), over runs in
// order, reordered, duplicated and jumping ahead by up to twice the window,
// so that the window moves across every bit position many times over.
TEST(WireReplayWindow, MatchesTheRuleOverLongMixedRuns) {
  struct Case {
    const char* name;
    uint64_t start;
    uint64_t max_back;   // how far below the highest a counter may come
    uint64_t max_jump;   // how far above it
    int duplicate_pct;
  };
  const Case cases[] = {
      {"in order", 0, 0, 1, 0},
      {"small reorder", 7, 40, 3, 10},
      {"wide reorder", 1000, 1100, 70, 20},
      {"large jumps", 5, 1030, 2100, 15},
      {"near the top", kMax - 200000, 1030, 300, 10},
  };
  for (const Case& c : cases) {
    std::mt19937_64 rng(42);
    ReplayWindow w;
    std::set<uint64_t> seen;
    uint64_t highest = c.start;
    bool any = false;
    for (int i = 0; i < 200000; ++i) {
      uint64_t n;
      if (any && !seen.empty() && int(rng() % 100) < c.duplicate_pct) {
        n = *seen.rbegin() - std::min<uint64_t>(*seen.rbegin(), rng() % (c.max_back + 1));
      } else if (any && rng() % 2 == 0 && c.max_back > 0) {
        n = highest - std::min<uint64_t>(highest, rng() % (c.max_back + 1));
      } else {
        n = (any ? highest : c.start) + rng() % (c.max_jump + 1);
      }
      if (n >= kMax) n = kMax - 1;
      const bool fresh = n != kMax && (!any || n > highest || (highest - n < 1024 && !seen.count(n)));
      const bool exhausted = any && highest == kMax - 1;
      const bool expect = fresh && !exhausted;
      ASSERT_EQ(w.check_and_set(n), expect) << c.name << " step " << i << " counter " << n;
      if (expect) {
        seen.insert(n);
        if (!any || n > highest) highest = n;
        any = true;
        // The model only needs the window's worth below the highest.
        while (!seen.empty() && highest - *seen.begin() >= 1024) seen.erase(seen.begin());
      }
    }
  }
}

}  // namespace
}  // namespace orv::wire
