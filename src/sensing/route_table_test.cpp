/*
 * Exercises the route table's two-step insertion, its removals, the floors left by a producer's
 * withdrawal, and its capacity limits. Each test starts from a fresh fixture whose ids begin at 1,
 * so registrants are named by the order in which they were prepared. A row's interval follows its
 * shortest registrant, and the change kinds checked here (created, changed, unchanged, removed)
 * describe how one operation moves that minimum. prepare either refuses or hands out an id with
 * the change to expect; insert then uses that id.
 */
#include "sensing/route_table.h"

#include <gtest/gtest.h>

#include <vector>

#include "sensing/test_support.h"

namespace orv::sensing {
namespace {

using testing::filled;

Duration route_secs(uint64_t s) { return Duration{s, 0}; }

// Adds the next registrant through both halves of an insertion; answers the
// change the route hook would have been shown.
inline RouteRowChange add_registrant(SensingRouteTable& t, const SensingRouteKey& key, Duration interval,
                                     const std::shared_ptr<const SensingInterest>& handle, bool attested) {
  // The change comes from prepare, before the registrant is in the row, so a first registrant
  // reports kCreated and not kUnchanged.
  auto p = t.prepare(key, interval, handle);
  EXPECT_TRUE(p.has_value());
  t.insert(key, p->registrant, interval, handle, attested);
  return p->change;
}

// Shared starting state for one test. A loop over cases builds a new one for each case, because
// ids and floors would otherwise carry over.
struct RouteTableFixture {
  SensingRouteTable t{1};  // registrant ids 1, 2, 3, ...
  SensingRouteKey key = SensingRouteKey::org_scoped(5, filled(0xA0), filled(1));
  // The registrants of a test share this one handle. shared_ptr equality compares pointers, so the
  // later handle checks prove that the table returns this very object.
  std::shared_ptr<const SensingInterest> handle = std::make_shared<SensingInterest>();
  RouteRegistration reg(uint64_t id) const { return {key, id}; }
};

TEST(SensingRouteTable, RowIntervalIsTheShortestRegistrant) {
  RouteTableFixture f;
  auto created = add_registrant(f.t, f.key, route_secs(5), f.handle, true);
  EXPECT_EQ(created.kind, RouteRowChange::Kind::kCreated);
  // The minimum goes from 5 s to 2 s, which is a change. The 9 s registrant that follows leaves it
  // at 2 s.
  EXPECT_EQ(add_registrant(f.t, f.key, route_secs(2), f.handle, true).kind, RouteRowChange::Kind::kIntervalChanged);
  EXPECT_EQ(add_registrant(f.t, f.key, route_secs(9), f.handle, true).kind, RouteRowChange::Kind::kUnchanged);
  EXPECT_EQ(f.t.row(f.key)->row_interval, route_secs(2));
  // Registrant 3 joined the row last, yet its owner is 1, the registrant that created the row. Id
  // 4 was never handed out, so it has no owner.
  EXPECT_EQ(f.t.registrant_owner(f.reg(3)), 1u);
  EXPECT_FALSE(f.t.registrant_owner(f.reg(4)).has_value());
  // Plain and org-scoped keys never meet.
  EXPECT_FALSE(f.t.row(SensingRouteKey::plain(filled(0xA0), filled(1))).has_value());
}

TEST(SensingRouteTable, RemovalOutcomesAndPreview) {
  RouteTableFixture f;
  add_registrant(f.t, f.key, route_secs(2), f.handle, false);
  add_registrant(f.t, f.key, route_secs(2), f.handle, false);
  add_registrant(f.t, f.key, route_secs(7), f.handle, false);
  // The steps run in order on one table and each relies on the removals before it. Registrant 1
  // leaves no change only because registrant 2 still asks for 2 s; with 2 gone as well, the row
  // has nobody left.
  struct Step {
    uint64_t id;
    RouteRowChange::Kind kind;
  } steps[] = {
      {9, RouteRowChange::Kind::kUnchanged},  // not registered
      {3, RouteRowChange::Kind::kUnchanged},  // longer than the row interval
      {1, RouteRowChange::Kind::kUnchanged},  // another asks the same interval
      {2, RouteRowChange::Kind::kRemoved},    // the last one
  };
  for (const auto& st : steps) {
    auto preview = f.t.preview_removal(f.reg(st.id));
    EXPECT_EQ(preview.kind, st.kind) << st.id;
    EXPECT_EQ(f.t.size(), 1u);  // a preview changes nothing
    // The real removal must report the same kind as the preview taken just before it, since a
    // caller may act on the preview first.
    auto done = f.t.remove_registrant(f.reg(st.id));
    EXPECT_EQ(done.kind, st.kind) << st.id;
  }
  EXPECT_EQ(f.t.size(), 0u);
}

TEST(SensingRouteTable, RemovingTheShortestLengthensTheRow) {
  RouteTableFixture f;
  add_registrant(f.t, f.key, route_secs(2), f.handle, true);
  add_registrant(f.t, f.key, route_secs(6), f.handle, true);
  auto preview = f.t.preview_removal(f.reg(1));
  EXPECT_EQ(preview.kind, RouteRowChange::Kind::kIntervalChanged);
  // Without registrant 1 the shortest interval left is 6 s. The row itself still reads 2 s until
  // the removal is carried out.
  EXPECT_EQ(preview.interval, route_secs(6));
  EXPECT_EQ(f.t.row(f.key)->row_interval, route_secs(2));
  auto done = f.t.remove_registrant(f.reg(1));
  EXPECT_EQ(done.kind, RouteRowChange::Kind::kIntervalChanged);
  EXPECT_EQ(done.handle, f.handle);
  EXPECT_EQ(f.t.row(f.key)->row_interval, route_secs(6));
}

TEST(SensingRouteTable, AProducersWithdrawalTakesOffShorterRegistrantsAndSetsAFloor) {
  using K = RouteFloorOutcome::Kind;
  // One withdrawal on a fresh row. row_after also serves as the expected new interval when the
  // kind is kChanged.
  struct Case {
    const char* what;
    std::vector<uint64_t> intervals;  // registrants 1, 2, ... in order
    uint64_t period;
    K kind;
    std::vector<uint64_t> removed;
    uint64_t row_after;  // 0: no row
  } cases[] = {
      {"every interval at or above the period", {3, 5}, 3, K::kUnchanged, {}, 3},
      {"the shorter one goes, the row lengthens", {1, 5}, 3, K::kChanged, {1}, 5},
      {"equal to the period stays", {1, 2, 3}, 3, K::kChanged, {1, 2}, 3},
      {"all shorter: the row goes", {1, 2}, 3, K::kGone, {1, 2}, 0},
  };
  for (const auto& c : cases) {
    RouteTableFixture f;
    for (uint64_t s : c.intervals) add_registrant(f.t, f.key, route_secs(s), f.handle, false);
    // The third argument is the time until which the floor holds. 100 s is arbitrary here, because
    // this test never expires floors.
    auto out = f.t.withdraw_below(f.key, route_secs(c.period), route_secs(100));
    EXPECT_EQ(out.kind, c.kind) << c.what;
    EXPECT_EQ(out.removed, c.removed) << c.what;
    if (c.kind == K::kChanged) {
      EXPECT_EQ(out.interval, route_secs(c.row_after)) << c.what;
    }
    // An unchanged row has nothing to pass on, so the handle is checked only when the row changed
    // or went.
    if (c.kind != K::kUnchanged) {
      EXPECT_EQ(out.handle, f.handle) << c.what;
    }
    auto row = f.t.row(f.key);
    EXPECT_EQ(row.has_value(), c.row_after != 0) << c.what;
    if (row) {
      EXPECT_EQ(row->row_interval, route_secs(c.row_after)) << c.what;
    }
    for (uint64_t id : c.removed) EXPECT_FALSE(f.t.registrant_owner(f.reg(id)).has_value()) << c.what;
    // The floor refuses what the producer withdrew, even once the row is
    // gone, and lets the period itself through.
    auto below = f.t.prepare(f.key, saturating_sub(route_secs(c.period), Duration::from_millis(1)), f.handle);
    // An ASSERT, because error() on the next line has a meaning only if prepare refused.
    ASSERT_FALSE(below.has_value()) << c.what;
    EXPECT_EQ(below.error(), RouteTableRefusal::kBelowFloor) << c.what;
    EXPECT_TRUE(f.t.prepare(f.key, route_secs(c.period), f.handle).has_value()) << c.what;
  }
}

TEST(SensingRouteTable, FloorsRiseOnlyAndGoWithTheProducersRestartOrTheirTime) {
  RouteTableFixture f;
  // No row: a withdrawal neither changes nor floors anything.
  EXPECT_EQ(f.t.withdraw_below(f.key, route_secs(4), route_secs(100)).kind, RouteFloorOutcome::Kind::kUnchanged);
  EXPECT_FALSE(f.t.floor(f.key).has_value());
  add_registrant(f.t, f.key, route_secs(9), f.handle, false);
  f.t.withdraw_below(f.key, route_secs(6), route_secs(100));
  // The weaker withdrawal differs in both value and time, 4 s until 50 s against 6 s until 100 s.
  // The check below sees the value still at 6 s.
  f.t.withdraw_below(f.key, route_secs(4), route_secs(50));  // neither lowers the floor nor shortens it
  EXPECT_EQ(f.t.floor(f.key), route_secs(6));
  // Differs from the fixture's key only in the first argument, 6 instead of 5. That is the number
  // clear_floors matches, so clearing 5 must leave this floor alone.
  const auto other = SensingRouteKey::org_scoped(6, filled(0xA0), filled(1));
  add_registrant(f.t, other, route_secs(9), f.handle, false);
  f.t.withdraw_below(other, route_secs(6), route_secs(200));
  // The producer's restart lifts its own floors only.
  f.t.clear_floors(5);
  EXPECT_FALSE(f.t.floor(f.key).has_value());
  EXPECT_EQ(f.t.floor(other), route_secs(6));
  // A floor holds until its time, not at it.
  f.t.expire_floors(saturating_sub(route_secs(200), Duration::from_nanos(1)));
  EXPECT_EQ(f.t.floor(other), route_secs(6));
  f.t.expire_floors(route_secs(200));
  EXPECT_FALSE(f.t.floor(other).has_value());
}

TEST(SensingRouteTable, InsertionChangesAndCreator) {
  RouteTableFixture f;
  auto first = f.t.prepare(f.key, route_secs(1), f.handle);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->change.kind, RouteRowChange::Kind::kCreated);
  EXPECT_FALSE(first->row_present);
  // insert answers the id of the row's creator. For the first registrant that is its own id.
  EXPECT_EQ(f.t.insert(f.key, first->registrant, route_secs(1), f.handle, true), first->registrant);

  auto slower = f.t.prepare(f.key, route_secs(2), f.handle);
  ASSERT_TRUE(slower.has_value());
  EXPECT_EQ(slower->change.kind, RouteRowChange::Kind::kUnchanged);
  // The flag reflects the existing row, whose first registrant was inserted as attested.
  EXPECT_TRUE(slower->attested);
  auto faster = f.t.prepare(f.key, Duration::from_millis(500), f.handle);
  ASSERT_TRUE(faster.has_value());
  EXPECT_EQ(faster->change.kind, RouteRowChange::Kind::kIntervalChanged);
  // 500 ms is below the current 1 s, so the change carries the interval the row would take once
  // this registrant is inserted.
  EXPECT_EQ(faster->change.interval, Duration::from_millis(500));
  // Ids are used up even when never inserted; the creator stays the first.
  EXPECT_EQ(faster->registrant, first->registrant + 2);
  // Registrant 3 is inserted while 2 never is, and the answer is still 1, the creator.
  EXPECT_EQ(f.t.insert(f.key, faster->registrant, Duration::from_millis(500), f.handle, true), first->registrant);
  EXPECT_EQ(f.t.row(f.key)->row_interval, Duration::from_millis(500));
}

TEST(SensingRouteTable, InsertionLimits) {
  RouteTableFixture f;
  // Equal intervals are fine, since each registrant counts separately towards the row's limit. The
  // next prepare on this key must then be refused.
  for (size_t i = 0; i < SensingRouteTable::kMaxRegistrants; ++i) {
    auto p = f.t.prepare(f.key, route_secs(1), f.handle);
    ASSERT_TRUE(p.has_value());
    f.t.insert(f.key, p->registrant, route_secs(1), f.handle, false);
  }
  EXPECT_EQ(f.t.prepare(f.key, route_secs(1), f.handle).error(), RouteTableRefusal::kRowFull);
  EXPECT_EQ(f.t.row_full_refusals(), 1u);

  // The fixture's row already counts towards the limit. Every pass must open a new row for the
  // loop to end, hence a different fill byte each time.
  for (uint8_t i = 0; f.t.size() < SensingRouteTable::kMaxRows; ++i) {
    auto key = SensingRouteKey::plain(filled(i), filled(0));
    auto p = f.t.prepare(key, route_secs(1), f.handle);
    ASSERT_TRUE(p.has_value());
    f.t.insert(key, p->registrant, route_secs(1), f.handle, false);
  }
  // This key differs from the ones above in its second digest, so it needs a row of its own and
  // meets the table limit.
  EXPECT_EQ(f.t.prepare(SensingRouteKey::plain(filled(1), filled(1)), route_secs(1), f.handle).error(),
            RouteTableRefusal::kTableFull);
  EXPECT_EQ(f.t.table_full_refusals(), 1u);
  // A full table still takes registrants on existing rows.
  EXPECT_TRUE(f.t.prepare(SensingRouteKey::plain(filled(0), filled(0)), route_secs(1), f.handle).has_value());

  // The first call hands out UINT64_MAX - 1 and the next one fails, so UINT64_MAX itself is never
  // an id.
  SensingRouteTable last(UINT64_MAX - 1);
  EXPECT_EQ(last.next_registrant_id(), UINT64_MAX - 1);
  EXPECT_FALSE(last.next_registrant_id().has_value());
  EXPECT_EQ(last.prepare(f.key, route_secs(1), f.handle).error(), RouteTableRefusal::kIdsExhausted);
  // Two requests for an id have failed by now, but the count is 1: the direct call to
  // next_registrant_id is not counted, the refused prepare is.
  EXPECT_EQ(last.id_exhaustion_refusals(), 1u);
}

}  // namespace
}  // namespace orv::sensing
