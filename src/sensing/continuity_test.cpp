/*
 * Checks the continuity phases and deadlines with a made-up clock, so no test waits for real time.
 * The first group drives a single state directly and compares exact deadlines, and the second goes
 * through the tracker to see which changes it reports. Steps within a test build on each other,
 * because each observation is judged against the one before it.
 */
#include "sensing/continuity.h"

#include <gtest/gtest.h>

#include "sensing/test_support.h"

namespace orv::sensing {
namespace {

Duration continuity_secs(uint64_t s) { return Duration{s, 0}; }
const Instant continuity_t0{1000, 0};
// Times are offsets from a start of 1000 s, so at(6) is the instant 1006 s.
Instant at(uint64_t s) { return saturating_add(continuity_t0, continuity_secs(s)); }

// The defaults describe a positive attestation of epoch 1 and generation 0 announcing 5 s. Tests
// override only what they vary; the sequence stays 0.
ContinuityObservation obs(bool confirming, uint64_t epoch = 1, uint64_t generation = 0,
                          Duration interval = continuity_secs(5), Verdict verdict = Verdict::kPositive) {
  return {interval, std::nullopt, epoch, generation, 0, verdict, confirming};
}

TEST(ContinuityState, DeadlinesAndPhases) {
  auto s = ContinuityState::fresh(continuity_secs(2), 3, continuity_t0);
  EXPECT_EQ(s.deadline, at(6));
  EXPECT_EQ(s.apply(at(1), obs(true)), 1);
  EXPECT_EQ(s.phase, ContinuityPhase::kConfirmed);
  // The announced 5 s beats the row's own 2 s, so the deadline is 1 + 3 * 5 = 16.
  EXPECT_EQ(s.deadline, at(16));
  // Announced 5 s dominates both windows: nothing moves.
  s.set_interval(continuity_secs(1));
  EXPECT_EQ(s.deadline, at(16));
  // A new epoch while confirmed breaks; the deadline stays.
  EXPECT_EQ(s.apply(at(2), obs(false, 2)), 2);
  EXPECT_EQ(s.phase, ContinuityPhase::kBroken);
  EXPECT_EQ(s.transition, kTransitionBroken);
  EXPECT_EQ(s.deadline, at(16));
  // A broken row stores the new interval without moving its deadline. The reset below then picks
  // it up.
  s.set_interval(continuity_secs(4));
  EXPECT_EQ(s.interval, continuity_secs(4));
  EXPECT_EQ(s.deadline, at(16));
  // A new generation resets from the base interval.
  EXPECT_EQ(s.apply(at(3), obs(false, 2, 1)), 0);
  EXPECT_EQ(s.phase, ContinuityPhase::kUnconfirmed);
  EXPECT_EQ(s.transition, kTransitionReset);
  // Counted from the observation at 3 s with the interval set while broken: 3 + 3 * 4 = 15.
  EXPECT_EQ(s.deadline, at(15));
}

TEST(ContinuityState, SetIntervalMovesByWindowChange) {
  auto s = ContinuityState::fresh(continuity_secs(2), 3, continuity_t0);
  s.set_interval(continuity_secs(4));
  EXPECT_EQ(s.deadline, at(12));
  s.set_interval(continuity_secs(1));
  // The window shrinks from 12 s to 3 s, so the deadline moves back by 9 s, from 12 to 3.
  EXPECT_EQ(s.deadline, at(3));
  // Shrinking below the clock's origin leaves the deadline.
  auto early = ContinuityState::fresh(continuity_secs(10), 3, Instant{});
  early.deadline = Instant{1, 0};
  // The window falls from 30 s to 3 s; a shift of 27 s is more than the deadline of 1 s can give.
  early.set_interval(continuity_secs(1));
  EXPECT_EQ(early.deadline, (Instant{1, 0}));
}

TEST(ContinuityState, NewEpochWhileUnconfirmedChangesNothing) {
  auto s = ContinuityState::fresh(continuity_secs(2), 3, continuity_t0);
  // This first observation records epoch 1, so that the next one has an epoch to differ from.
  s.apply(at(1), obs(false, 1));
  auto deadline = s.deadline;
  EXPECT_EQ(s.apply(at(2), obs(false, 2)), 0);
  EXPECT_EQ(s.phase, ContinuityPhase::kUnconfirmed);
  EXPECT_EQ(s.deadline, deadline);
}

TEST(ContinuityState, HugeIntervalsSaturate) {
  auto s = ContinuityState::fresh(Duration::max(), 1000, continuity_t0);
  EXPECT_EQ(s.deadline, Duration::max());
  s.apply(at(1), obs(true, 1, 0, Duration::max()));
  EXPECT_EQ(s.deadline, Duration::max());
}

TEST(ContinuityTracker, ObserveReportsObservableChanges) {
  ContinuityTracker tr;
  SensingRowKey key{"t", testing::filled(1), 5};
  struct Step {
    ContinuityObservation o;
    bool changed;
  } steps[] = {
      {obs(false, 1, 0, continuity_secs(5), Verdict::kPositive), false},  // first, plain: unconfirmed, unknown
      {obs(false, 1, 0, continuity_secs(5), Verdict::kNegative), true},   // negative shows while unconfirmed
      {obs(true, 1, 0, continuity_secs(5), Verdict::kNegative), false},   // confirmed negative: same verdict
      {obs(true, 1, 0, continuity_secs(5), Verdict::kPositive), true},
      {obs(false, 2, 0, continuity_secs(5), Verdict::kPositive), true},   // broken: unknown
      {obs(false, 2, 1, continuity_secs(5), Verdict::kPositive), true},   // generation moved
  };
  int i = 0;
  for (const auto& st : steps) {
    // One key is used throughout, so the expected flags hold only in this order.
    EXPECT_EQ(tr.observe(key, st.o, continuity_secs(2), 3, at(i)), st.changed) << "step " << i;
    ++i;
  }
  SensingRowKey other{"t", testing::filled(2), 5};
  auto with_validity = obs(false);
  with_validity.validity = continuity_secs(1);
  // The verdict stays unknown here; the change reported is the validity going from absent to
  // present.
  EXPECT_TRUE(tr.observe(other, with_validity, continuity_secs(2), 3, continuity_t0));
  EXPECT_EQ(tr.size(), 2u);
}

TEST(ContinuityTracker, SilentProducerBreaksAfterTheWindow) {
  ContinuityTracker tr;
  SensingRowKey key{"t", testing::filled(1), 5};
  // Confirmed: due by t0 + 3 s.
  tr.observe(key, obs(true, 1, 0, continuity_secs(1)), continuity_secs(1), 3, continuity_t0);
  // One nanosecond before the deadline of 1003 s the row is still intact; at exactly 1003 s it
  // breaks.
  EXPECT_TRUE(tr.expire_overdue(Instant{1002, 999'999'999}).empty());
  auto broken = tr.expire_overdue(at(3));
  ASSERT_EQ(broken.size(), 1u);
  EXPECT_EQ(tr.find(key)->phase, ContinuityPhase::kBroken);
  EXPECT_EQ(tr.find(key)->effective_verdict(), Verdict::kUnknown);
  EXPECT_TRUE(tr.expire_overdue(at(10)).empty());  // reported once
  // A confirming attestation mends it.
  tr.observe(key, obs(true, 1, 0, continuity_secs(1)), continuity_secs(1), 3, at(11));
  EXPECT_EQ(tr.find(key)->phase, ContinuityPhase::kConfirmed);
}

TEST(ContinuityTracker, RecordRetimesExisting) {
  ContinuityTracker tr;
  SensingRowKey key{"t", testing::filled(1), 5};
  EXPECT_EQ(tr.record(key, continuity_secs(2), 3, continuity_t0).deadline, at(6));
  // The deadline moves from 6 to 12 by the growth of the window and is not restarted from the
  // call's time, which would give 13.
  EXPECT_EQ(tr.record(key, continuity_secs(4), 3, at(1)).deadline, at(12));
  // get_or_create leaves an existing row alone, so the 9 s passed here is ignored.
  EXPECT_EQ(tr.get_or_create(key, continuity_secs(9), 3, at(2)).interval, continuity_secs(4));
}

}  // namespace
}  // namespace orv::sensing
