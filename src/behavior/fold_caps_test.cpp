// The bounds on what peers can make a fold keep, and the restore that only
// an empty fold takes.
#include <gtest/gtest.h>

#include "behavior/fold.h"

namespace orv::behavior {
namespace {

constexpr uint64_t kSelf = 1000;

FoldEnvelope island(uint64_t id, uint64_t publisher, uint64_t generation) {
  FoldEnvelope e;
  e.kind = static_cast<uint16_t>(FoldKind::Island);
  e.publisher = publisher;
  e.generation = generation;
  e.payload = IslandRecord{id, {1}, publisher, {}, 0.5f, 0};
  return e;
}

FoldEnvelope reservation(uint64_t id, uint64_t publisher, uint64_t generation, ReservationState::Kind kind) {
  FoldEnvelope e;
  e.kind = static_cast<uint16_t>(FoldKind::Resource);
  e.publisher = publisher;
  e.generation = generation;
  e.payload = ReservationRecord{id, ReservationState{kind, publisher, 0}};
  return e;
}

ApplyOutcome apply(Fold& f, const FoldEnvelope& e) {
  auto r = f.apply(e);
  EXPECT_TRUE(r);
  return r ? *r : ApplyOutcome::Stale;
}

TEST(BehaviorFoldCaps, PerPublisherAndTotalCapsRefuseOnlyPeers) {
  auto clock = std::make_shared<ManualClock>();
  Fold f(FoldKind::Island, clock);
  f.set_local_publisher(kSelf);
  f.set_caps_for_testing(3, 5);

  // Publisher 1 reaches its cap of 3; its fourth island is refused, while
  // replacing one it holds is not growth and passes.
  for (uint64_t id = 1; id <= 3; ++id) EXPECT_EQ(apply(f, island(id, 1, 1)), ApplyOutcome::Inserted);
  EXPECT_EQ(apply(f, island(4, 1, 1)), ApplyOutcome::Stale);
  EXPECT_EQ(apply(f, island(3, 1, 2)), ApplyOutcome::Replaced);
  // Publisher 2 fills the fold to 5; a third publisher finds it full.
  EXPECT_EQ(apply(f, island(10, 2, 1)), ApplyOutcome::Inserted);
  EXPECT_EQ(apply(f, island(11, 2, 1)), ApplyOutcome::Inserted);
  EXPECT_EQ(apply(f, island(20, 3, 1)), ApplyOutcome::Stale);
  // The node's own records pass both caps and evict nothing.
  for (uint64_t id = 100; id < 105; ++id) EXPECT_EQ(apply(f, island(id, kSelf, 1)), ApplyOutcome::Inserted);
  EXPECT_EQ(f.len(), 10u);

  const auto& c = f.counters();
  EXPECT_EQ(c.capped.load(), 2u);
  EXPECT_EQ(c.rejected.load(), 2u);
  EXPECT_EQ(c.entries.load(), 10u);
  // The refusals show where the fold's statistics are read.
  const FoldStats stats = f.stats();
  EXPECT_EQ(stats.capped, 2u);
  EXPECT_EQ(stats.rejected, 2u);
}

TEST(BehaviorFoldRestore, FillsOnlyAnEmptyFold) {
  Fold f(FoldKind::Island, std::make_shared<ManualClock>());
  const std::vector<FoldEnvelope> snapshot = {island(1, 1, 3), island(2, 2, 1), island(1, 1, 2), island(5, 5, 0)};
  auto restored = f.restore(snapshot);
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_EQ(*restored, 2u);  // island 1's older record and the generation 0 are left out
  EXPECT_EQ(f.len(), 2u);
  EXPECT_EQ(f.stats().rejected, 2u);
  auto again = f.restore(snapshot);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, FoldApplyErrorKind::RestoreNonEmpty);
  EXPECT_EQ(again.error().message, "restore refused: fold is non-empty (len=2)");
  EXPECT_EQ(f.len(), 2u);
  EXPECT_EQ(f.stats().inserted, 2u);
}

TEST(BehaviorFoldCaps, TakingOverAnotherPublishersKeyCountsAgainstTheTaker) {
  Fold f(FoldKind::Resource, std::make_shared<ManualClock>());
  f.set_caps_for_testing(1, 100);
  using K = ReservationState::Kind;
  EXPECT_EQ(apply(f, reservation(1, 7, 1, K::Free)), ApplyOutcome::Inserted);
  EXPECT_EQ(apply(f, reservation(2, 8, 1, K::Free)), ApplyOutcome::Inserted);
  // Publisher 8 already holds one key: taking island 1 over would be its second.
  EXPECT_EQ(apply(f, reservation(1, 8, 1, K::Reserved)), ApplyOutcome::Stale);
  EXPECT_EQ(f.counters().capped.load(), 1u);
  // Publisher 9 holds none and may.
  EXPECT_EQ(apply(f, reservation(1, 9, 1, K::Reserved)), ApplyOutcome::Replaced);
}

}  // namespace
}  // namespace orv::behavior
