/*
 * Feeds the bucket fixed instants and compares each answer, and for the table the final balance
 * too. Every row starts with a fresh, full budget and runs its asks in order, so an ask depends on
 * the tokens and instants left by the ones before it.
 */
#include "redex/replication_budget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orv::redex {
namespace {

// Above zero so that a row can ask one second before construction without wrapping.
constexpr uint64_t kT0 = 5'000'000'000;
constexpr uint64_t kSecond = 1'000'000'000;

struct Ask {
  uint64_t at_ns;
  uint64_t bytes;
  BudgetClass cls;
  bool admitted;
};

struct Case {
  std::string name;
  std::vector<Ask> asks;
  // Compared exactly; reading the balance refills nothing, so it stands as the last ask left it.
  double tokens_after;
};

TEST(ReplicationBudget, AdmissionTable) {
  // Fraction 0.5: rate and capacity 62,500,000 bytes; background fraction
  // 0.3 keeps 43,750,000 in reserve; 10% of the bucket is 6,250,000.
  const auto N = BudgetClass::Normal;
  const auto G = BudgetClass::Background;
  const auto P = BudgetClass::Bypass;
  // In the refill row, half a second earns 31,250,000 tokens: one byte more is refused without a
  // charge, and the exact amount then passes. In the starved row, the 6,250,000-byte admission
  // restarts the window, so the single byte after it is refused.
  const std::vector<Case> cases = {
      {"full bucket at once, then one byte more", {{kT0, 62'500'000, N, true}, {kT0, 1, N, false}}, 0},
      {"refill is proportional to time",
       {{kT0, 62'500'000, N, true}, {kT0 + kSecond / 2, 31'250'001, N, false}, {kT0 + kSecond / 2, 31'250'000, N, true}},
       0},
      {"oversized only from a full bucket, which it empties",
       {{kT0, 1, N, true}, {kT0, 62'500'001, N, false}, {kT0 + kSecond, 62'500'001, N, true}, {kT0 + kSecond, 1, N, false}},
       0},
      {"background keeps the reserve", {{kT0, 18'750'000, G, true}, {kT0, 1, G, false}}, 43'750'000},
      {"background inside the starvation window is refused",
       {{kT0, 62'500'000, N, true}, {kT0 + 60 * kSecond, 62'500'000, N, true}, {kT0 + 60 * kSecond, 1, G, false}},
       0},
      {"starved background: a tenth of the bucket passes even when empty",
       {{kT0 + 60 * kSecond + 1, 62'500'000, N, true},
        {kT0 + 60 * kSecond + 1, 6'250'000, G, true},
        {kT0 + 60 * kSecond + 1, 1, G, false}},
       0},
      {"starved background larger than a tenth is refused",
       {{kT0 + 61 * kSecond, 62'500'000, N, true}, {kT0 + 61 * kSecond, 6'250'001, G, false}},
       0},
      {"bypass half the bucket from empty", {{kT0, 62'500'000, N, true}, {kT0, 31'250'000, P, true}}, 0},
      {"bypass one byte over half", {{kT0, 62'500'000, N, true}, {kT0, 31'250'001, P, false}}, 0},
      {"bypass leaves the rest", {{kT0, 1'000, P, true}}, 62'499'000},
      {"zero bytes pass and do not refill", {{kT0, 62'500'000, N, true}, {kT0 + kSecond, 0, N, true}}, 0},
      {"an earlier instant refills nothing", {{kT0, 62'500'000, N, true}, {kT0 - kSecond, 1, N, false}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplicationBudget budget(0.5f, kT0);
    EXPECT_EQ(budget.capacity(), 62'500'000.0);
    for (size_t i = 0; i < c.asks.size(); ++i) {
      const Ask& a = c.asks[i];
      // 0.3f is slightly above 0.3, which puts the reserve at about 43,749,999.25; after
      // 18,750,000 bytes the balance is 43,750,000, and one byte more would fall below it.
      EXPECT_EQ(budget.try_admit(a.bytes, a.cls, a.at_ns, 0.3f), a.admitted) << "ask " << i;
    }
    EXPECT_EQ(budget.tokens(), c.tokens_after);
  }
}

// Uncapped, 3600 s would earn 450,000,000,000 tokens; the last single byte is refused because only
// 125,000,000 were kept.
TEST(ReplicationBudget, AnHourIdleRefillsOneSecondOnly) {
  ReplicationBudget budget(1.0f, 0);
  ASSERT_TRUE(budget.try_admit(125'000'000, BudgetClass::Normal, 0, 0.3f));
  EXPECT_TRUE(budget.try_admit(125'000'000, BudgetClass::Normal, 3600 * kSecond, 0.3f));
  EXPECT_FALSE(budget.try_admit(1, BudgetClass::Normal, 3600 * kSecond, 0.3f));
}

}  // namespace
}  // namespace orv::redex
