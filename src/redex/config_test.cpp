/*
 * Checks the replication and file configs by value: which settings validate() accepts, the exact
 * text it gives for those it rejects, how equality treats order and NaN, and how the helpers turn
 * numbers and flush policies into text. Most configs start from the defaults and change only the
 * fields under test, so a result can be traced to that change. The expected strings are compared
 * whole, so rewording a message or changing how a float is printed fails these tests.
 */
#include "redex/config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orv::redex {
namespace {

// Sets the placement and the pinned leader and leaves the other fields at their defaults, so a
// rejection comes from the node list or the leader.
RedexReplicationConfig pinned(std::vector<NodeId> nodes, std::optional<NodeId> leader = std::nullopt) {
  RedexReplicationConfig c;
  c.placement = PlacementPinned{std::move(nodes)};
  c.leader_pinned = leader;
  return c;
}

// Folds success and failure into one string, so accepted and rejected configs fit the same table;
// the error is read only when validation failed.
std::string message_of(const RedexReplicationConfig& c) {
  auto r = c.validate();
  return r ? "valid" : r.error();
}

// Rows with two faults fix the order of the checks: factor 0 with heartbeat 99 reports the factor,
// and 17 copies of node 1 report the count, not the duplicate. For 5, 3, 5, 3 the message names
// 0x3, although 0x5 is the first to repeat in list order.
TEST(ReplicationConfig, ValidationMessagesInOrder) {
  auto with = [](auto change) {
    RedexReplicationConfig c;
    change(c);
    return c;
  };
  float nan = std::numeric_limits<float>::quiet_NaN();
  float inf = std::numeric_limits<float>::infinity();
  struct Case {
    RedexReplicationConfig c;
    const char* message;
  } cases[] = {
      {RedexReplicationConfig{}, "valid"},
      {with([](auto& c) { c.factor = 16; c.heartbeat_ms = 300000; }), "valid"},
      {with([](auto& c) { c.heartbeat_ms = 100; }), "valid"},
      {with([](auto& c) { c.factor = 0; c.heartbeat_ms = 99; }), "replication factor 0 below minimum 1"},
      {with([](auto& c) { c.factor = 17; }), "replication factor 17 above maximum 16"},
      {with([](auto& c) { c.heartbeat_ms = 99; }), "heartbeat_ms 99 below minimum 100 ms"},
      {with([](auto& c) { c.heartbeat_ms = 300001; }), "heartbeat_ms 300001 above maximum 300000 ms"},
      {with([](auto& c) { c.replication_budget_fraction = 1.0f; }), "valid"},
      {with([](auto& c) { c.replication_budget_fraction = 1e-45f; }), "valid"},
      {with([](auto& c) { c.replication_budget_fraction = 0.0f; }),
       "replication_budget_fraction 0 outside (0.0, 1.0] or non-finite"},
      {with([](auto& c) { c.replication_budget_fraction = -0.0f; }),
       "replication_budget_fraction -0 outside (0.0, 1.0] or non-finite"},
      {with([](auto& c) { c.replication_budget_fraction = 1.0000001f; }),
       "replication_budget_fraction 1.0000001 outside (0.0, 1.0] or non-finite"},
      {with([&](auto& c) { c.replication_budget_fraction = nan; }),
       "replication_budget_fraction NaN outside (0.0, 1.0] or non-finite"},
      {with([](auto& c) { c.background_fraction = 0.0f; }), "valid"},
      {with([](auto& c) { c.background_fraction = -0.0f; }), "valid"},
      {with([](auto& c) { c.background_fraction = 1.0f; }), "background_fraction 1 outside [0.0, 1.0) or non-finite"},
      {with([](auto& c) { c.background_fraction = -0.25f; }),
       "background_fraction -0.25 outside [0.0, 1.0) or non-finite"},
      {with([&](auto& c) { c.background_fraction = -inf; }),
       "background_fraction -inf outside [0.0, 1.0) or non-finite"},
      {pinned({}), "PlacementStrategy::Pinned must list at least one NodeId"},
      {pinned(std::vector<NodeId>(17, 1)), "PlacementStrategy::Pinned has 17 nodes; ceiling is 16"},
      {pinned({0x5, 0x3, 0x5, 0x3}), "PlacementStrategy::Pinned contains duplicate NodeId 0x3"},
      {pinned({7}, 8), "leader_pinned 0x8 is not in the PlacementStrategy::Pinned set"},
      {pinned({7}, 7), "valid"},
      {with([](auto& c) { c.leader_pinned = 8; }), "valid"},
  };
  // message_of returns a std::string, so this compares text, not pointers, and a failing row does
  // not stop the later ones.
  for (const auto& c : cases) EXPECT_EQ(message_of(c.c), c.message);
}

TEST(ReplicationConfig, EqualityComparesEveryFieldInOrder) {
  EXPECT_EQ(pinned({1, 2}), pinned({1, 2}));
  EXPECT_NE(pinned({1, 2}), pinned({2, 1}));
  RedexReplicationConfig a, b;
  b.sync_class = BudgetClass::Background;
  EXPECT_NE(a, b);
  a.replication_budget_fraction = b.replication_budget_fraction = std::numeric_limits<float>::quiet_NaN();
  // Makes the sync classes equal again; otherwise the next check would pass on that difference and
  // prove nothing about NaN.
  b.sync_class = a.sync_class;
  EXPECT_NE(a, b);  // exact float equality: NaN equals nothing
}

TEST(FileConfig, DefaultsAndConversions) {
  RedexFileConfig c;
  EXPECT_FALSE(c.persistent);
  EXPECT_EQ(c.fsync_policy, FsyncPolicy(FsyncNever{}));
  EXPECT_EQ(c.heap_capacity, 67108864u);
  EXPECT_EQ(c.tail_capacity, 1024u);
  EXPECT_FALSE(c.has_retention());
  EXPECT_EQ(ms_to_ns_saturating(3), 3000000u);
  // The product does not fit in 64 bits, so the result stays at the maximum instead of wrapping to
  // a small duration.
  EXPECT_EQ(ms_to_ns_saturating(std::numeric_limits<uint64_t>::max()), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(float_text(0.5f), "0.5");
  EXPECT_EQ(float_text(2.0f), "2");
  EXPECT_EQ(float_text(std::numeric_limits<float>::infinity()), "inf");
  EXPECT_EQ(describe(FsyncEveryN{5}), "EveryN(5)");
  EXPECT_EQ(describe(FsyncInterval{std::chrono::milliseconds(250)}), "Interval(250ms)");
}


// The shortest digits that read back as the same 32-bit float, written
// without an exponent: a large value ends in zeros, not in the digits of its
// exact binary value.
TEST(ReplicationConfig, OutOfRangeFractionsShowTheirShortestDigits) {
  // 16777217 is 2^24 + 1, which a float cannot hold, so the literal is already 16777216 before
  // float_text sees it.
  const std::pair<float, const char*> cases[] = {
      {123456789.0f, "123456790"},
      {1e20f, "100000000000000000000"},
      {16777217.0f, "16777216"},
      {3e9f, "3000000000"},
      {-1e10f, "-10000000000"},
      {1.5e-7f, "0.00000015"},
      {1e-45f, "0.000000000000000000000000000000000000000000001"},
      {-0.25f, "-0.25"},
      {-0.0f, "-0"},
      {0.0f, "0"},
      {1.0000001f, "1.0000001"},
  };
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(float_text(value), text);
  }
  RedexReplicationConfig c;
  c.replication_budget_fraction = 123456789.0f;
  EXPECT_EQ(c.validate().error(), "replication_budget_fraction 123456790 outside (0.0, 1.0] or non-finite");
  // Back in range, so the background fraction is the only field left to reject.
  c.replication_budget_fraction = 0.5f;
  c.background_fraction = 1e20f;
  EXPECT_EQ(c.validate().error(), "background_fraction 100000000000000000000 outside [0.0, 1.0) or non-finite");
}

}  // namespace
}  // namespace orv::redex
