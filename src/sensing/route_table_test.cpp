#include "sensing/route_table.h"

#include <gtest/gtest.h>

#include "sensing/test_support.h"

namespace orv::sensing {
namespace {

using testing::filled;

Duration secs(uint64_t s) { return Duration{s, 0}; }

// Adds the next registrant through both halves of an insertion; answers the
// change the route hook would have been shown.
inline RouteRowChange add_registrant(SensingRouteTable& t, const SensingRouteKey& key, Duration interval,
                                     const std::shared_ptr<const SensingInterest>& handle, bool attested) {
  auto p = t.prepare(key, interval, handle);
  EXPECT_TRUE(p.has_value());
  t.insert(key, p->registrant, interval, handle, attested);
  return p->change;
}

struct Fixture {
  SensingRouteTable t{1};  // registrant ids 1, 2, 3, ...
  SensingRouteKey key = SensingRouteKey::org_scoped(5, filled(0xA0), filled(1));
  std::shared_ptr<const SensingInterest> handle = std::make_shared<SensingInterest>();
  RouteRegistration reg(uint64_t id) const { return {key, id}; }
};

TEST(SensingRouteTable, RowIntervalIsTheShortestRegistrant) {
  Fixture f;
  auto created = add_registrant(f.t, f.key, secs(5), f.handle, true);
  EXPECT_EQ(created.kind, RouteRowChange::Kind::kCreated);
  EXPECT_EQ(add_registrant(f.t, f.key, secs(2), f.handle, true).kind, RouteRowChange::Kind::kIntervalChanged);
  EXPECT_EQ(add_registrant(f.t, f.key, secs(9), f.handle, true).kind, RouteRowChange::Kind::kUnchanged);
  EXPECT_EQ(f.t.row(f.key)->row_interval, secs(2));
  EXPECT_EQ(f.t.registrant_owner(f.reg(3)), 1u);
  EXPECT_FALSE(f.t.registrant_owner(f.reg(4)).has_value());
  // Plain and org-scoped keys never meet.
  EXPECT_FALSE(f.t.row(SensingRouteKey::plain(filled(0xA0), filled(1))).has_value());
}

TEST(SensingRouteTable, RemovalOutcomesAndPreview) {
  Fixture f;
  add_registrant(f.t, f.key, secs(2), f.handle, false);
  add_registrant(f.t, f.key, secs(2), f.handle, false);
  add_registrant(f.t, f.key, secs(7), f.handle, false);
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
    auto done = f.t.remove_registrant(f.reg(st.id));
    EXPECT_EQ(done.kind, st.kind) << st.id;
  }
  EXPECT_EQ(f.t.size(), 0u);
}

TEST(SensingRouteTable, RemovingTheShortestLengthensTheRow) {
  Fixture f;
  add_registrant(f.t, f.key, secs(2), f.handle, true);
  add_registrant(f.t, f.key, secs(6), f.handle, true);
  auto preview = f.t.preview_removal(f.reg(1));
  EXPECT_EQ(preview.kind, RouteRowChange::Kind::kIntervalChanged);
  EXPECT_EQ(preview.interval, secs(6));
  EXPECT_EQ(f.t.row(f.key)->row_interval, secs(2));
  auto done = f.t.remove_registrant(f.reg(1));
  EXPECT_EQ(done.kind, RouteRowChange::Kind::kIntervalChanged);
  EXPECT_EQ(done.handle, f.handle);
  EXPECT_EQ(f.t.row(f.key)->row_interval, secs(6));
}

TEST(SensingRouteTable, InsertionChangesAndCreator) {
  Fixture f;
  auto first = f.t.prepare(f.key, secs(1), f.handle);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->change.kind, RouteRowChange::Kind::kCreated);
  EXPECT_FALSE(first->row_present);
  EXPECT_EQ(f.t.insert(f.key, first->registrant, secs(1), f.handle, true), first->registrant);

  auto slower = f.t.prepare(f.key, secs(2), f.handle);
  ASSERT_TRUE(slower.has_value());
  EXPECT_EQ(slower->change.kind, RouteRowChange::Kind::kUnchanged);
  EXPECT_TRUE(slower->attested);
  auto faster = f.t.prepare(f.key, Duration::from_millis(500), f.handle);
  ASSERT_TRUE(faster.has_value());
  EXPECT_EQ(faster->change.kind, RouteRowChange::Kind::kIntervalChanged);
  EXPECT_EQ(faster->change.interval, Duration::from_millis(500));
  // Ids are used up even when never inserted; the creator stays the first.
  EXPECT_EQ(faster->registrant, first->registrant + 2);
  EXPECT_EQ(f.t.insert(f.key, faster->registrant, Duration::from_millis(500), f.handle, true), first->registrant);
  EXPECT_EQ(f.t.row(f.key)->row_interval, Duration::from_millis(500));
}

TEST(SensingRouteTable, InsertionLimits) {
  Fixture f;
  for (size_t i = 0; i < SensingRouteTable::kMaxRegistrants; ++i) {
    auto p = f.t.prepare(f.key, secs(1), f.handle);
    ASSERT_TRUE(p.has_value());
    f.t.insert(f.key, p->registrant, secs(1), f.handle, false);
  }
  EXPECT_EQ(f.t.prepare(f.key, secs(1), f.handle).error(), RouteTableRefusal::kRowFull);
  EXPECT_EQ(f.t.row_full_refusals(), 1u);

  for (uint8_t i = 0; f.t.size() < SensingRouteTable::kMaxRows; ++i) {
    auto key = SensingRouteKey::plain(filled(i), filled(0));
    auto p = f.t.prepare(key, secs(1), f.handle);
    ASSERT_TRUE(p.has_value());
    f.t.insert(key, p->registrant, secs(1), f.handle, false);
  }
  EXPECT_EQ(f.t.prepare(SensingRouteKey::plain(filled(1), filled(1)), secs(1), f.handle).error(),
            RouteTableRefusal::kTableFull);
  EXPECT_EQ(f.t.table_full_refusals(), 1u);
  // A full table still takes registrants on existing rows.
  EXPECT_TRUE(f.t.prepare(SensingRouteKey::plain(filled(0), filled(0)), secs(1), f.handle).has_value());

  SensingRouteTable last(UINT64_MAX - 1);
  EXPECT_EQ(last.next_registrant_id(), UINT64_MAX - 1);
  EXPECT_FALSE(last.next_registrant_id().has_value());
  EXPECT_EQ(last.prepare(f.key, secs(1), f.handle).error(), RouteTableRefusal::kIdsExhausted);
  EXPECT_EQ(last.id_exhaustion_refusals(), 1u);
}

}  // namespace
}  // namespace orv::sensing
