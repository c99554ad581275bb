/*
 * Checks the sensing table's floors, quotas, expiry and change reports through its public calls.
 * The number given to the constructor is how many rows one target may hold. Tests that don't
 * depend on time pass {} as now, the zero instant, so a 60 s lease is live throughout. Those that
 * do depend on it step now by hand, since the table reads no clock of its own.
 */
#include "sensing/table.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "sensing/test_support.h"

namespace orv::sensing {
namespace {

using testing::filled;

Duration secs(uint64_t s) { return Duration{s, 0}; }
// Two rows built with different targets share a digest by default, so tests can tell matching by
// node from matching by digest.
SensingRowKey row(uint64_t target, uint8_t digest = 1) { return {"t", filled(digest), target}; }
const Digest32 kOwner = filled(0x11);

TEST(SensingTable, FloorIsInclusiveAndComesBeforeQuota) {
  // With a quota of 1, peer 7 is at its limit after the first upsert. Its later calls on the same
  // row are renewals and don't meet the quota.
  SensingTable t(1);
  ASSERT_TRUE(t.upsert(row(1), SensingTarget::peer(7), secs(5), secs(60), kOwner, {}).accepted());
  t.set_floor(row(1), secs(2), {});
  EXPECT_TRUE(t.upsert(row(1), SensingTarget::peer(7), secs(2), secs(60), kOwner, {}).accepted());
  // One nanosecond short of the 2 s floor.
  auto below = t.upsert(row(1), SensingTarget::peer(7), Duration{1, 999'999'999}, secs(60), kOwner, {});
  EXPECT_EQ(below.kind, UpsertOutcome::Kind::kBelowFloor);
  EXPECT_EQ(below.floor, secs(2));
  // A second peer would exceed nothing (its own quota is free) but is below the floor first.
  auto other = t.upsert(row(1), SensingTarget::peer(8), secs(1), secs(60), kOwner, {});
  EXPECT_EQ(other.kind, UpsertOutcome::Kind::kBelowFloor);
}

TEST(SensingTable, FloorsClearPerProducer) {
  SensingTable t(8);
  t.upsert(row(1), SensingTarget::peer(7), secs(5), secs(60), kOwner, {});
  t.upsert(row(2), SensingTarget::peer(7), secs(5), secs(60), kOwner, {});
  t.set_floor(row(1), secs(4), {});
  t.set_floor(row(2), secs(4), {});
  t.clear_floors(1);
  EXPECT_FALSE(t.find_row(row(1))->floor.has_value());
  EXPECT_EQ(t.find_row(row(2))->floor, secs(4));
  // 1 s was below the lifted 4 s floor and is accepted again.
  EXPECT_TRUE(t.upsert(row(1), SensingTarget::peer(7), secs(1), secs(60), kOwner, {}).accepted());
}

TEST(SensingTable, QuotaPerTarget) {
  SensingTable t(2);
  auto p = SensingTarget::peer(7);
  EXPECT_TRUE(t.upsert(row(1), p, secs(5), secs(60), kOwner, {}).accepted());
  EXPECT_TRUE(t.upsert(row(2), p, secs(5), secs(60), kOwner, {}).accepted());
  EXPECT_EQ(t.upsert(row(3), p, secs(5), secs(60), kOwner, {}).kind, UpsertOutcome::Kind::kQuotaExceeded);
  // Peer 7 holds both of its rows, yet renewing row 2 passes because it adds no row. rows_of stays
  // at 2.
  auto refresh = t.upsert(row(2), p, secs(3), secs(60), kOwner, {});
  EXPECT_TRUE(refresh.accepted());
  EXPECT_FALSE(refresh.new_entry);
  EXPECT_EQ(t.rows_of(p), 2u);

  // A quota of zero refuses even the first row, and the refusal must not leave an empty row in the
  // table.
  SensingTable none(0);
  EXPECT_EQ(none.upsert(row(1), p, secs(5), secs(60), kOwner, {}).kind, UpsertOutcome::Kind::kQuotaExceeded);
  EXPECT_EQ(none.row_count(), 0u);
}

TEST(SensingTable, EffectiveIntervalFollowsLiveEntries) {
  SensingTable t(8);
  auto a = t.upsert(row(1), SensingTarget::peer(1), secs(5), secs(10), kOwner, secs(0));
  EXPECT_EQ(a.change, IntervalChange::changed(secs(5)));
  EXPECT_TRUE(a.new_entry);
  // Peer 2 asks for 2 s until time 5, peer 1 for 5 s until time 10. The minimum is therefore 2 s
  // before time 5, then 5 s, then nothing.
  auto b = t.upsert(row(1), SensingTarget::peer(2), secs(2), secs(5), kOwner, secs(0));
  EXPECT_EQ(b.change, IntervalChange::changed(secs(2)));
  EXPECT_EQ(t.effective_interval(row(1), secs(0)), secs(2));
  // An entry whose end equals now is gone.
  EXPECT_EQ(t.effective_interval(row(1), secs(5)), secs(5));
  // The query above already saw 5 s but did not store it, so the change from 2 s to 5 s is still
  // reported here.
  auto first = t.expire(secs(5));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].second, IntervalChange::changed(secs(5)));
  auto last = t.expire(secs(10));
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].second, IntervalChange::cleared());
  // The last entry took the row with it, and the count of peer 1 went back to zero.
  EXPECT_EQ(t.find_row(row(1)), nullptr);
  EXPECT_EQ(t.rows_of(SensingTarget::peer(1)), 0u);
}

TEST(SensingTable, LocalEffectiveIntervalCountsLocalKindsOnly) {
  SensingTable t(8);
  t.upsert(row(1), SensingTarget::peer(1), secs(1), secs(60), kOwner, {});
  t.upsert(row(1), SensingTarget::relay(), secs(2), secs(60), kOwner, {});
  // Neither a peer nor a relay is a local kind, so there is no local interval although the row has
  // live entries.
  EXPECT_FALSE(t.local_effective_interval(row(1), {}).has_value());
  t.upsert(row(1), SensingTarget::local_route(), secs(4), secs(60), kOwner, {});
  t.upsert(row(1), SensingTarget::local(), secs(3), secs(60), kOwner, {});
  // Of the two local entries, 4 s and 3 s, the shorter counts. The peer's 1 s shows only in the
  // overall interval.
  EXPECT_EQ(t.local_effective_interval(row(1), {}), secs(3));
  EXPECT_EQ(t.effective_interval(row(1), {}), secs(1));
}

TEST(SensingTable, RemovalsReportOnlyChanges) {
  SensingTable t(8);
  // Without a row, set_floor neither reports a change nor creates one.
  EXPECT_EQ(t.set_floor(row(1), secs(1), {}).second, IntervalChange::unchanged());
  EXPECT_EQ(t.row_count(), 0u);

  t.upsert(row(1), SensingTarget::peer(1), secs(5), secs(60), kOwner, {});
  t.upsert(row(2), SensingTarget::peer(1), secs(5), secs(60), kOwner, {});
  t.upsert(row(2), SensingTarget::peer(2), secs(5), secs(60), kOwner, {});
  // Rows 1 and 2 have the same digest and both hold peer 1. The node argument limits the removal
  // to row 1, which leaves row 2 for remove_peer below.
  auto gone = t.remove_target(filled(1), 1, SensingTarget::peer(1), {});
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].first, row(1));
  EXPECT_EQ(gone[0].second, IntervalChange::cleared());
  // Row 2 keeps peer 2 at the same interval: removed, but unchanged, so not reported.
  EXPECT_TRUE(t.remove_peer(1, {}).empty());
  EXPECT_FALSE(t.entry(row(2), SensingTarget::peer(1)).has_value());
  EXPECT_TRUE(t.remove_peer(99, {}).empty());

  // Peer 2 asked for 5 s, below the new 6 s floor. It was the last entry, so the row goes and the
  // floor isn't kept.
  auto [removed, change] = t.set_floor(row(2), secs(6), {});
  EXPECT_EQ(removed, std::vector<SensingTarget>{SensingTarget::peer(2)});
  EXPECT_EQ(change, IntervalChange::cleared());
  EXPECT_EQ(t.row_count(), 0u);
}

TEST(SensingTable, HugeLeaseSaturates) {
  SensingTable t(8);
  // 100 s plus the largest duration would overflow; the end is held at the maximum instead, so the
  // entry does not look expired.
  ASSERT_TRUE(t.upsert(row(1), SensingTarget::peer(1), secs(1), Duration::max(), kOwner, secs(100)).accepted());
  EXPECT_EQ(t.entry(row(1), SensingTarget::peer(1))->expires_at, Duration::max());
  EXPECT_TRUE(t.expire(secs(1'000'000)).empty());
}

}  // namespace
}  // namespace orv::sensing
