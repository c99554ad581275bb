#include "sensing/refresh_debounce.h"

#include <gtest/gtest.h>

#include <string>

namespace orv::sensing {
namespace {

using K = OrgSensingRefreshTable::Decision::Kind;
constexpr uint64_t kNsPerMs = 1'000'000;

TEST(OrgSensingRefreshTable, BurstRunsOnceAtOnceAndOnceAtTheWindowsEnd) {
  OrgSensingRefreshTable t;
  const uint64_t base = 5'000 * kNsPerMs;
  auto first = t.request("orvrpc:svc", base);
  EXPECT_EQ(first.kind, K::kRunNow);
  auto second = t.request("orvrpc:svc", base + 10 * kNsPerMs);
  ASSERT_EQ(second.kind, K::kRunLater);
  EXPECT_EQ(second.delay_ns, 90 * kNsPerMs);  // due at the window's end, 100 ms after the first
  EXPECT_EQ(t.request("orvrpc:svc", base + 20 * kNsPerMs).kind, K::kNothing);  // absorbed
  EXPECT_TRUE(t.pending("orvrpc:svc"));
  // The deferred one wakes and runs.
  EXPECT_TRUE(t.take_deferred(second.key, second.generation, base + 100 * kNsPerMs));
  EXPECT_FALSE(t.pending("orvrpc:svc"));
  // Only once.
  EXPECT_FALSE(t.take_deferred(second.key, second.generation, base + 100 * kNsPerMs));
  // Another name has its own window.
  EXPECT_EQ(t.request("tool:x", base + 20 * kNsPerMs).kind, K::kRunNow);
}

TEST(OrgSensingRefreshTable, ARefreshAfterTheWindowCancelsAPendingOne) {
  OrgSensingRefreshTable t;
  const uint64_t base = 5'000 * kNsPerMs;
  EXPECT_EQ(t.request("n", base).kind, K::kRunNow);
  auto later = t.request("n", base + 10 * kNsPerMs);
  ASSERT_EQ(later.kind, K::kRunLater);
  // At 150 ms (the deferred task has not woken yet) a request runs at once.
  EXPECT_EQ(t.request("n", base + 150 * kNsPerMs).kind, K::kRunNow);
  EXPECT_FALSE(t.take_deferred(later.key, later.generation, base + 160 * kNsPerMs));
  // Exactly 99.999999 ms after is still inside; 100 ms is outside.
  auto again = t.request("n", base + 150 * kNsPerMs + 99'999'999);
  EXPECT_EQ(again.kind, K::kRunLater);
  EXPECT_EQ(again.delay_ns, 1u);
  EXPECT_EQ(again.generation, 2u);
  EXPECT_EQ(t.request("n", base + 250 * kNsPerMs).kind, K::kRunNow);
  // A last run later than now counts as inside the window.
  EXPECT_EQ(t.request("n", base).kind, K::kRunLater);
}

TEST(OrgSensingRefreshTable, SweepKeepsPendingAndRecentEntries) {
  OrgSensingRefreshTable t;
  for (size_t i = 0; i < OrgSensingRefreshTable::kSweepAbove; ++i) t.request("old" + std::to_string(i), 0);
  EXPECT_EQ(t.request("old0", 50 * kNsPerMs).kind, K::kRunLater);  // pending: kept by the sweep
  EXPECT_EQ(t.size(), OrgSensingRefreshTable::kSweepAbove);
  t.request("recent", 60 * kNsPerMs);  // 4,097 entries: nothing old enough yet
  EXPECT_EQ(t.size(), OrgSensingRefreshTable::kSweepAbove + 1);
  // At 200 ms the old ones and "recent" (140 ms) are out of their window;
  // the pending one and the new one stay.
  t.request("late", 200 * kNsPerMs);
  EXPECT_EQ(t.size(), 2u);
  EXPECT_TRUE(t.pending("old0"));
}

}  // namespace
}  // namespace orv::sensing
