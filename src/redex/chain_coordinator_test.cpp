/*
 * Drives the coordinator through every combination of two roles and the causes 0 to 10, and
 * compares outcome, role, hook calls, events and counters with a table written out separately from
 * the one in the code. Further tests cover failing hooks, the watermark, two transitions at once
 * and the tag text. Each case builds a fresh fixture, whose hooks record their calls instead of
 * reaching a mesh, and walks it to its starting role by allowed changes.
 */
#include "redex/chain_coordinator.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/test_runtime.h"

namespace orv::redex {
namespace {

using S = ChainState;

// Each call is recorded before `fail` is looked at, so a refused call shows up in `calls` too. The
// text holds the arguments, as in "announce 42 1500", which lets a test check them by comparing
// strings.
struct RecordingHooks : ChainHooks {
  std::vector<std::string> calls;
  bool fail = false;
  asio::awaitable<Result<void, std::string>> announce_chain(uint64_t chain, uint64_t watermark) override {
    calls.push_back("announce " + std::to_string(chain) + " " + std::to_string(watermark));
    if (fail) co_return std::unexpected(std::string("announce refused"));
    co_return Result<void, std::string>{};
  }
  asio::awaitable<Result<void, std::string>> withdraw_chain(uint64_t chain) override {
    calls.push_back("withdraw " + std::to_string(chain));
    if (fail) co_return std::unexpected(std::string("withdraw refused"));
    co_return Result<void, std::string>{};
  }
};

// `hooks` and `metrics` are declared before `coordinator` because its initializer uses them. The
// observer captures `this`, so a fixture has to stay where it was built.
struct Fixture {
  std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();
  std::shared_ptr<ReplicationMetrics> metrics = std::make_shared<ReplicationMetrics>();
  ChainCoordinator coordinator{RedexReplicationConfig{}, 42, hooks, metrics, std::make_shared<ManualClock>()};
  std::vector<uint8_t> events;
  Fixture() {
    coordinator.set_observer([this](uint8_t e, uint64_t chain, uint64_t) {
      EXPECT_EQ(chain, 42u);
      events.push_back(e);
    });
  }
};

// The legal path into each state.
const std::vector<std::pair<S, uint8_t>>& path_to(S s) {
  // Causes are given as plain numbers, here and in kAllowed, so renumbering a constant in the
  // header makes these tests fail.
  static const std::vector<std::pair<S, uint8_t>> idle, replica{{S::Replica, 0}},
      candidate{{S::Replica, 0}, {S::Candidate, 1}}, leader{{S::Replica, 0}, {S::Candidate, 1}, {S::Leader, 2}};
  switch (s) {
    case S::Idle:
      return idle;
    case S::Replica:
      return replica;
    case S::Candidate:
      return candidate;
    case S::Leader:
      return leader;
  }
  return idle;
}

// Every allowed change with its hook and observer event, written out.
struct Allowed {
  S from, to;
  uint8_t cause;
  std::string hook;  // "", "announce", "withdraw"
  std::optional<uint8_t> event;
};
// Idle to Idle has no row, since no cause makes it Applied; the test handles that pair by itself.
const std::vector<Allowed> kAllowed = {
    {S::Idle, S::Replica, 0, "announce", 0},   {S::Replica, S::Candidate, 1, "", std::nullopt},
    {S::Candidate, S::Leader, 2, "announce", 2}, {S::Candidate, S::Replica, 3, "", std::nullopt},
    {S::Leader, S::Idle, 4, "withdraw", 4},    {S::Leader, S::Idle, 6, "withdraw", 4},
    {S::Leader, S::Idle, 8, "withdraw", 4},    {S::Replica, S::Idle, 5, "withdraw", 1},
    {S::Replica, S::Idle, 8, "withdraw", 1},   {S::Candidate, S::Idle, 7, "withdraw", 1},
    {S::Candidate, S::Idle, 8, "withdraw", 1}, {S::Leader, S::Replica, 9, "", 3},
};

// Runs 4 * 4 * 11 = 176 cases. Cause 10 is one past the highest defined cause and must be refused
// everywhere.
TEST(ChainCoordinator, EveryTripleAgainstTheTable) {
  orv::testing::TestRuntime rt(1);
  const S states[] = {S::Leader, S::Replica, S::Candidate, S::Idle};
  for (S from : states) {
    for (S to : states) {
      for (uint8_t c = 0; c <= 10; ++c) {
        SCOPED_TRACE(std::string(chain_state_name(from)) + " -> " + chain_state_name(to) + " cause " +
                     std::to_string(c));
        Fixture f;
        // The walk leaves traces of its own: reaching Leader records two announcements and the
        // events 0 and 2. Calls and events are therefore cleared below, and the counters are
        // compared with values taken after the walk.
        for (auto [s, cs] : path_to(from)) ASSERT_TRUE(rt.block_on(f.coordinator.transition(s, cs)).applied());
        ASSERT_EQ(f.coordinator.state(), from);
        f.hooks->calls.clear();
        f.events.clear();
        const uint64_t leaders = f.metrics->leader_changes_total, thrash = f.metrics->election_thrash_total;
        // Raised only after the walk, so an announcement showing 1500 proves that the watermark is
        // read at the transition under test.
        f.coordinator.raise_watermark(1500);

        const TransitionResult r = rt.block_on(f.coordinator.transition(to, c));
        EXPECT_EQ(r.from, from);
        EXPECT_EQ(r.to, to);
        EXPECT_EQ(r.cause, c);

        const Allowed* row = nullptr;
        // Tells the two refusals apart: a pair found in some row, but not with this cause, must
        // give CauseMismatch, and a pair in no row Illegal.
        bool pair_known = false;
        for (const auto& a : kAllowed) {
          if (a.from == from && a.to == to) {
            pair_known = true;
            if (a.cause == c) row = &a;
          }
        }
        if (row) {
          EXPECT_EQ(r.outcome, TransitionOutcome::Applied);
          EXPECT_EQ(f.coordinator.state(), to);
          std::vector<std::string> hook;
          if (row->hook == "announce") hook = {"announce 42 1500"};
          if (row->hook == "withdraw") hook = {"withdraw 42"};
          // For a row without a hook the expected list is empty, so this also checks that the mesh
          // was left alone.
          EXPECT_EQ(f.hooks->calls, hook);
          EXPECT_EQ(f.events, row->event ? std::vector<uint8_t>{*row->event} : std::vector<uint8_t>{});
          // The comparison adds 1 only when the target is Leader; the next line does the same for
          // cause 1, the leader timeout.
          EXPECT_EQ(f.metrics->leader_changes_total, leaders + (to == S::Leader));
          EXPECT_EQ(f.metrics->election_thrash_total, thrash + (c == 1));
          continue;
        }
        // Cause 8 is the withdrawal, the one cause an idle node answers with AlreadyIdle; the
        // other ten give CauseMismatch in the branch below.
        if (from == S::Idle && to == S::Idle && c == 8) {
          EXPECT_EQ(r.outcome, TransitionOutcome::AlreadyIdle);
        } else if (pair_known || (from == S::Idle && to == S::Idle)) {
          EXPECT_EQ(r.outcome, TransitionOutcome::CauseMismatch);
        } else {
          EXPECT_EQ(r.outcome, TransitionOutcome::Illegal);
        }
        // Every refusal, whichever kind, must leave no trace: same role, no hook call, no event,
        // counters unchanged.
        EXPECT_EQ(f.coordinator.state(), from);
        EXPECT_TRUE(f.hooks->calls.empty());
        EXPECT_TRUE(f.events.empty());
        EXPECT_EQ(f.metrics->leader_changes_total, leaders);
        EXPECT_EQ(f.metrics->election_thrash_total, thrash);
      }
    }
  }
}

TEST(ChainCoordinator, FailedHooks) {
  orv::testing::TestRuntime rt(1);
  {
    // A failed withdraw leaves the node Idle, counts the divergence and
    // tells no observer.
    Fixture f;
    ASSERT_TRUE(rt.block_on(f.coordinator.transition(S::Replica, 0)).applied());
    f.events.clear();
    // Set only after the join, whose own announcement has to succeed for the node to be a Replica.
    f.hooks->fail = true;
    auto r = rt.block_on(f.coordinator.transition(S::Idle, 8));
    EXPECT_EQ(r.outcome, TransitionOutcome::HookFailed);
    EXPECT_EQ(r.hook_error, "withdraw refused");
    EXPECT_EQ(f.coordinator.state(), S::Idle);
    EXPECT_EQ(f.metrics->announce_divergence_total, 1u);
    EXPECT_TRUE(f.events.empty());
  }
  {
    // A failed announce is not a divergence.
    Fixture f;
    f.hooks->fail = true;
    auto r = rt.block_on(f.coordinator.transition(S::Replica, 0));
    EXPECT_EQ(r.outcome, TransitionOutcome::HookFailed);
    // The join stands although its announcement failed: the role is not rolled back.
    EXPECT_EQ(f.coordinator.state(), S::Replica);
    EXPECT_EQ(f.metrics->announce_divergence_total, 0u);
  }
}

TEST(ChainCoordinator, WatermarkNeverDecreases) {
  Fixture f;
  f.coordinator.raise_watermark(10);
  f.coordinator.raise_watermark(7);
  EXPECT_EQ(f.coordinator.watermark(), 10u);
}

// Which of the two joins wins is left open, so only the number of applied ones is checked. The
// race is repeated 50 times with a new fixture each time.
TEST(ChainCoordinator, ConcurrentTransitionsApplyOneAfterTheOther) {
  // Two joins at once: exactly one applies, the other is judged against the
  // state the first left (Replica to Replica is illegal).
  orv::testing::TestRuntime rt(4);
  for (int round = 0; round < 50; ++round) {
    Fixture f;
    auto one = rt.spawn(f.coordinator.transition(S::Replica, 0));
    auto two = rt.spawn(f.coordinator.transition(S::Replica, 0));
    // Both results are collected before the recorded calls are read and before the fixture goes
    // out of scope.
    const auto a = one.get().outcome, b = two.get().outcome;
    EXPECT_EQ((a == TransitionOutcome::Applied) + (b == TransitionOutcome::Applied), 1);
    // The refused join returns before the hook, so a single announcement is recorded.
    EXPECT_EQ(f.hooks->calls.size(), 1u);
  }
}

TEST(ChainTags, TextAndOwnership) {
  EXPECT_EQ(chain_tag_text(0x2a, 1500), "causal:000000000000002a:1500");
  EXPECT_EQ(chain_tag_text(~uint64_t{0}, 0), "causal:ffffffffffffffff:0");
  // The refused tags fail for different reasons: a 17th hex digit where '[' or ':' may stand,
  // another id, an upper-case digit, an id one digit short, and a foreign prefix.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"causal:000000000000002a:1500", true}, {"causal:000000000000002a", true},
      {"causal:000000000000002a[x]", true},   {"causal:000000000000002ab", false},
      {"causal:000000000000002b:1", false},   {"causal:000000000000002A:1", false},
      {"causal:00000000000002a:1", false},    {"gpu:000000000000002a", false},
  };
  for (const auto& [tag, mine] : cases) EXPECT_EQ(is_chain_tag(tag, 0x2a), mine) << tag;
}

}  // namespace
}  // namespace orv::redex
