/*
 * Drives the executor by calling dispatch and run_due directly on a manual clock, without the run
 * loop, so each gate and due time can be checked to the exact millisecond. A scripted dispatcher
 * decides success or failure and records what got past the gates, while outcomes, metrics and
 * failure records show how each action ended. A last test covers the bounded action log by itself.
 */
#include <gtest/gtest.h>

#include "dazade/action.h"

namespace orv::dazade {
namespace {

constexpr uint64_t kMs = 1'000'000;

struct ScriptedDispatcher : ActionDispatcher {
  // While empty, each dispatch succeeds; tests set it to inject errors or exceptions.
  std::function<Result<void, DispatchError>(const DazaDeAction&)> fn;
  std::vector<DazaDeAction> seen;
  Result<void, DispatchError> dispatch(const DazaDeAction& a) override {
    seen.push_back(a);
    return fn ? fn(a) : Result<void, DispatchError>{};
  }
};

struct ExecFixture : ::testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<ActionQueue> queue = std::make_shared<ActionQueue>(64);
  std::shared_ptr<ScriptedDispatcher> dispatcher = std::make_shared<ScriptedDispatcher>();
  std::shared_ptr<FailureLog> failures = std::make_shared<FailureLog>(clock);
  std::vector<ActionOutcome> outcomes;
  // Must stay below the members it is built from, since C++ initializes members in declaration
  // order. The sink returns nullopt, so no outcome counts as dropped.
  DazaDeExecutor exec{queue, ExecutorTuning{}, dispatcher, failures, clock,
                      [this](const ActionOutcome& o) -> std::optional<std::string> {
                        outcomes.push_back(o);
                        return std::nullopt;
                      }};

  ActionEnvelope env(ActionKind k, uint64_t id, uint64_t chain = 1) {
    DazaDeAction a;
    a.kind = k;
    a.chain = chain;
    return ActionEnvelope{a, 0, id};
  }
  // Runs deferred entries as their due times come, until none is left.
  void drain_deferred() {
    // Ends even if the dispatcher keeps failing, because each round adds an attempt and the budget
    // removes the entry in the end.
    while (auto due = exec.next_due()) {
      if (*due > clock->monotonic_ns()) clock->advance_ns(*due - clock->monotonic_ns());
      exec.run_due();
    }
  }
};

TEST_F(ExecFixture, DeferralBudgetFailsTheSeventeenthGateHit) {
  exec.dispatch(env(ActionKind::DropReplica, 1, 5), 0);  // arms the 60 s cooldown of chain 5
  // The second argument is the number of attempts already used, which reaches the edge of the
  // budget without sixteen real waits.
  exec.dispatch(env(ActionKind::DropReplica, 2, 5), 15);  // the 16th gate hit is still deferred
  EXPECT_EQ(exec.deferred_count(), 1u);
  EXPECT_TRUE(failures->records().empty());
  exec.dispatch(env(ActionKind::DropReplica, 3, 5), 16);  // the 17th is not
  EXPECT_EQ(exec.deferred_count(), 1u);
  ASSERT_EQ(failures->records().size(), 1u);
  EXPECT_EQ(failures->records()[0].reason, "deferred 17 times — exceeds max_defer_count 16");
  EXPECT_EQ(failures->records()[0].source, "action-id:3");
  EXPECT_EQ(exec.metrics().failed.load(), 1u);
  EXPECT_EQ(exec.metrics().deferred.load(), 1u);
}

TEST_F(ExecFixture, RetryBudgetSharedWithDeferrals) {
  dispatcher->fn = [](const DazaDeAction&) {
    return Result<void, DispatchError>(std::unexpected(DispatchError{"busy", duration_from_ms(10)}));
  };
  exec.dispatch(env(ActionKind::StartDaemon, 7), 0);
  drain_deferred();
  // One first try plus 16 retries; the failure of the 17th call raises the count to 17, above the
  // limit of 16.
  EXPECT_EQ(dispatcher->seen.size(), 17u);
  EXPECT_EQ(exec.metrics().retried.load(), 16u);
  ASSERT_EQ(failures->records().size(), 1u) << "retries write no failure record; the final failure writes one";
  EXPECT_EQ(failures->records()[0].reason, "dispatch retry budget exhausted after 17 attempts");
  EXPECT_EQ(outcomes.front().retry_after_ms, 10u);
}

TEST_F(ExecFixture, MigrateBlobRateLimitDefersTheEleventh) {
  // The clock stands still, so ten actions fill the window at one instant and the eleventh finds
  // it full.
  for (uint64_t i = 1; i <= 11; ++i) exec.dispatch(env(ActionKind::MigrateBlob, i), 0);
  EXPECT_EQ(dispatcher->seen.size(), 10u);
  ASSERT_EQ(exec.deferred_count(), 1u);
  EXPECT_EQ(*exec.next_due() - clock->monotonic_ns(), 100 * kMs);
  clock->advance_ns(100 * kMs);
  exec.run_due();
  EXPECT_EQ(dispatcher->seen.size(), 10u) << "still inside the one-second window";
  // The ten starts are now 1100 ms old and leave the window, so the twice-deferred action goes
  // through.
  clock->advance_ns(1000 * kMs);
  drain_deferred();
  EXPECT_EQ(dispatcher->seen.size(), 11u);
}

TEST_F(ExecFixture, PullSpacingAndFailedPullLeavesNoGate) {
  exec.dispatch(env(ActionKind::PullReplica, 1, 1), 0);
  clock->advance_ns(100 * kMs);
  exec.dispatch(env(ActionKind::PullReplica, 2, 2), 0);
  // Chain 2 has no cooldown of its own, so only the spacing between pulls holds it: 250 ms less
  // the 100 already passed.
  EXPECT_EQ(*exec.next_due() - clock->monotonic_ns(), 150 * kMs);
  dispatcher->fn = [](const DazaDeAction&) {
    return Result<void, DispatchError>(std::unexpected(DispatchError{"no", std::nullopt}));
  };
  clock->advance_ns(60'000 * kMs);
  exec.run_due();  // chain 2 fails
  dispatcher->fn = nullptr;
  // Same chain at the same instant as the failed pull, so a leftover cooldown or spacing would
  // defer it.
  exec.dispatch(env(ActionKind::PullReplica, 3, 2), 0);
  EXPECT_EQ(exec.deferred_count(), 0u) << "the failed pull left no cooldown or spacing";
}

TEST_F(ExecFixture, PanickingDispatcherDoesNotStopTheExecutor) {
  dispatcher->fn = [](const DazaDeAction& a) -> Result<void, DispatchError> {
    if (a.chain == 1) throw std::runtime_error("x");
    return {};
  };
  exec.dispatch(env(ActionKind::StopDaemon, 1, 1), 0);
  // Succeeds only if the exception from the first action was contained and left the executor
  // usable.
  exec.dispatch(env(ActionKind::StopDaemon, 2, 2), 0);
  EXPECT_EQ(failures->records().at(0).reason, "dispatcher panicked");
  EXPECT_EQ(exec.metrics().succeeded.load(), 1u);
}

TEST(LoggingDispatcher, BoundedAndCountsEvictions) {
  LoggingDispatcher d(3);
  for (int i = 0; i < 5; ++i) {
    DazaDeAction a;
    a.chain = static_cast<uint64_t>(i);
    ASSERT_TRUE(d.dispatch(a));
  }
  auto kept = d.actions();
  ASSERT_EQ(kept.size(), 3u);
  // Actions 0 and 1 were pushed out when 3 and 4 arrived, leaving 2, 3 and 4.
  EXPECT_EQ(kept.front().chain, 2u);
  EXPECT_EQ(d.evicted(), 2u);
}

}  // namespace
}  // namespace orv::dazade
