#include "sensing/route_table.h"

#include <gtest/gtest.h>

#include "sensing/test_support.h"

namespace orv::sensing {
namespace {

using testing::filled;

Duration secs(uint64_t s) { return Duration{s, 0}; }

struct Fixture {
  SensingRouteTable t;
  SensingRouteKey key = SensingRouteKey::org_scoped(5, filled(0xA0), filled(1));
  std::shared_ptr<const SensingInterest> handle = std::make_shared<SensingInterest>();
  RouteRegistration reg(uint64_t id) const { return {key, id}; }
};

TEST(SensingRouteTable, RowIntervalIsTheShortestRegistrant) {
  Fixture f;
  auto created = f.t.add_registrant(f.reg(1), secs(5), f.handle, true);
  EXPECT_EQ(created.kind, RouteRowChange::Kind::kCreated);
  EXPECT_EQ(f.t.add_registrant(f.reg(2), secs(2), f.handle, true).kind, RouteRowChange::Kind::kIntervalChanged);
  EXPECT_EQ(f.t.add_registrant(f.reg(3), secs(9), f.handle, true).kind, RouteRowChange::Kind::kUnchanged);
  EXPECT_EQ(f.t.row(f.key)->row_interval, secs(2));
  EXPECT_EQ(f.t.registrant_owner(f.reg(3)), 1u);
  EXPECT_FALSE(f.t.registrant_owner(f.reg(4)).has_value());
  // Plain and org-scoped keys never meet.
  EXPECT_FALSE(f.t.row(SensingRouteKey::plain(filled(0xA0), filled(1))).has_value());
}

TEST(SensingRouteTable, RemovalOutcomesAndPreview) {
  Fixture f;
  f.t.add_registrant(f.reg(1), secs(2), f.handle, false);
  f.t.add_registrant(f.reg(2), secs(2), f.handle, false);
  f.t.add_registrant(f.reg(3), secs(7), f.handle, false);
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
  f.t.add_registrant(f.reg(1), secs(2), f.handle, true);
  f.t.add_registrant(f.reg(2), secs(6), f.handle, true);
  auto preview = f.t.preview_removal(f.reg(1));
  EXPECT_EQ(preview.kind, RouteRowChange::Kind::kIntervalChanged);
  EXPECT_EQ(preview.interval, secs(6));
  EXPECT_EQ(f.t.row(f.key)->row_interval, secs(2));
  auto done = f.t.remove_registrant(f.reg(1));
  EXPECT_EQ(done.kind, RouteRowChange::Kind::kIntervalChanged);
  EXPECT_EQ(done.handle, f.handle);
  EXPECT_EQ(f.t.row(f.key)->row_interval, secs(6));
}

}  // namespace
}  // namespace orv::sensing
