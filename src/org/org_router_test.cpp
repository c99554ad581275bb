/*
 * Runs the router on its own thread against a scripted table and mailbox, and checks what it
 * applied, how long it paused and which status it left. Rig wires the parts to a shared hub; its
 * pause records the length and moves the manual clock on instead of sleeping, so long backoffs
 * cost no real time. Test bodies poll for a state and read the fake table under its mutex, because
 * the router thread writes to it. Replaced parts have to be set before start(), which copies them.
 */
#include "org/org_router.h"

#include <gtest/gtest.h>

#include "org/test_support.h"

#include <deque>
#include <functional>
#include <thread>

namespace orv::org {
namespace {

using namespace std::chrono_literals;
using State = OrgRoutingStatus::State;

using testing::eventually;
// Rows from different b differ only in byte 96, the last of the 97 that a row holds.
OrgAudienceRow row(uint8_t b) {
  OrgAudienceRow r{};
  r[0] = 1;
  r[96] = b;
  return r;
}

class FakeTable final : public OrgRouteHost {
 public:
  explicit FakeTable(std::shared_ptr<ChangeSignal> changed) : changed_(std::move(changed)) {}

  // Records its arguments, then takes the next scripted outcome; an empty script means Applied, so
  // a test lists just the outcomes it wants up front.
  ApplyOutcome apply(uint64_t epoch, const RouteUpdate& update) override {
    std::lock_guard lock(mu);
    updates.push_back(update);
    epochs.push_back(epoch);
    ApplyOutcome out = ApplyOutcome::Applied;
    if (!script.empty()) {
      out = script.front();
      script.pop_front();
    }
    // Like the real table, a failure leaves work behind and says so.
    if (out == ApplyOutcome::Failed) changed_->raise();
    // The count includes this apply. The mutex is not recursive, so a callback that locks mu or
    // calls Rig::applies() would deadlock.
    if (on_apply) on_apply(updates.size());
    return out;
  }
  void attach(uint64_t epoch) override {
    std::lock_guard lock(mu);
    attached.push_back(epoch);
  }
  void detach(uint64_t epoch) override {
    std::lock_guard lock(mu);
    detached.push_back(epoch);
  }
  std::optional<uint64_t> next_expiry() override {
    std::lock_guard lock(mu);
    return expiry;
  }
  size_t expire(uint64_t now) override {
    std::lock_guard lock(mu);
    expired_at.push_back(now);
    if (expiry && *expiry <= now) {
      // Left set, a due deadline would send the worker round through expire without end.
      expiry.reset();
      return 1;
    }
    return 0;
  }

  std::mutex mu;
  std::deque<ApplyOutcome> script;
  std::vector<RouteUpdate> updates;
  std::vector<uint64_t> epochs, attached, detached, expired_at;
  std::optional<uint64_t> expiry;
  // Called at the end of each apply (lock held) with the number of applies.
  std::function<void(size_t)> on_apply;

 private:
  std::shared_ptr<ChangeSignal> changed_;
};

class FakeMailbox final : public RouterMailbox {
 public:
  RouterSlot take() override {
    std::lock_guard lock(mu);
    return std::exchange(slot, RouterSlot{});
  }
  void force_resync() override {
    std::lock_guard lock(mu);
    slot = RouterSlot{RouterSlot::Kind::Resync, {row(1)}};
  }
  OrgRouteKeySet all_keys() override { return {row(1)}; }
  // Overwrites whatever waits, a resynchronisation request included, so tests post after the first
  // Ready. It wakes nobody by itself.
  void post(OrgRouteKeySet keys) {
    std::lock_guard lock(mu);
    slot = RouterSlot{RouterSlot::Kind::Changed, std::move(keys)};
  }
  std::mutex mu;
  RouterSlot slot;
};

struct Rig {
  Rig() {
    parts.table = table;
    parts.changed = changed;
    parts.mailbox = mailbox;
    parts.changes = changes;
    parts.shutdown = shutdown;
    parts.stats = stats;
    parts.status = status;
    parts.claim = claim;
    parts.clock = clock;
    // Runs on the router thread, hence pause_mu. Moving the clock makes the restart window see the
    // backoff as time passed, and the result keeps to the contract of false after shutdown.
    parts.pause = [this](std::chrono::nanoseconds d) {
      std::lock_guard lock(pause_mu);
      pauses.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
      clock->advance_ns(uint64_t(d.count()));
      return !shutdown->set();
    };
  }
  // The router thread uses this object through the pause callback, so it is stopped and joined
  // before any member goes. joinable() skips the join for a test that joined already or never
  // started.
  ~Rig() {
    shutdown->trigger();
    if (runner.joinable()) runner.join();
  }
  void start() {
    // Copies parts, so a change to them after this call does not reach the router.
    runner = std::thread([p = parts] { run_org_router(p); });
  }
  std::optional<State> state() const {
    auto s = status->load();
    return s ? std::optional(s->state) : std::nullopt;
  }
  size_t applies() {
    std::lock_guard lock(table->mu);
    return table->updates.size();
  }
  std::vector<std::chrono::milliseconds> pauses_seen() {
    std::lock_guard lock(pause_mu);
    return pauses;
  }

  // Declared first because the signals below are built from it; sharing one hub lets any of them
  // end the router's wait.
  std::shared_ptr<WakeHub> hub = std::make_shared<WakeHub>();
  std::shared_ptr<ChangeSignal> changed = std::make_shared<ChangeSignal>(hub);
  std::shared_ptr<FakeTable> table = std::make_shared<FakeTable>(changed);
  std::shared_ptr<FakeMailbox> mailbox = std::make_shared<FakeMailbox>();
  std::shared_ptr<AudienceChanges> changes = std::make_shared<AudienceChanges>(hub);
  std::shared_ptr<ShutdownSignal> shutdown = std::make_shared<ShutdownSignal>(hub);
  std::shared_ptr<OrgRouterStats> stats = std::make_shared<OrgRouterStats>();
  std::shared_ptr<OrgRoutingStatusCell> status = std::make_shared<OrgRoutingStatusCell>();
  std::shared_ptr<std::atomic<bool>> claim = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  OrgRouterParts parts;
  std::mutex pause_mu;
  std::vector<std::chrono::milliseconds> pauses;
  std::thread runner;
};

class OrgRouterTest : public ::testing::Test, public Rig {};

// Covers both sides of each edge: 3 and 4 where the pause begins, 10 and 11 where it reaches the
// cap, and the largest count, which must not become an oversized shift.
TEST(OrgRouterPause, GrowsFromTheFourthFailureAndCapsAt250Ms) {
  const std::vector<std::pair<uint32_t, int>> table = {{0, 0},  {1, 0},    {3, 0},    {4, 2},   {5, 4},
                                                       {10, 128}, {11, 250}, {12, 250}, {UINT32_MAX, 250}};
  for (auto [failures, ms] : table) EXPECT_EQ(failure_pause(failures), std::chrono::milliseconds(ms)) << failures;
}

TEST_F(OrgRouterTest, FirstPassResynchronisesAndPublishesReady) {
  start();
  ASSERT_TRUE(eventually([&] { return state() == State::Ready; }));
  std::lock_guard lock(table->mu);
  ASSERT_EQ(table->attached, std::vector<uint64_t>{1});
  ASSERT_FALSE(table->updates.empty());
  EXPECT_EQ(table->updates[0].kind, RouteUpdate::Kind::Full);
  EXPECT_EQ(table->epochs[0], 1u);
  EXPECT_EQ(status->load()->generation, 1u);
}

TEST_F(OrgRouterTest, IdleUntilSignalledThenAppliesWithPending) {
  start();
  ASSERT_TRUE(eventually([&] { return state() == State::Ready; }));
  const size_t before = applies();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(applies(), before);  // nothing to do, no timer: it waits
  // The signal alone, with an empty mailbox, gives an update without keys that asks for the
  // pending work.
  changed->raise();
  ASSERT_TRUE(eventually([&] { return applies() == before + 1; }));
  std::lock_guard lock(table->mu);
  EXPECT_EQ(table->updates.back().kind, RouteUpdate::Kind::None);
  EXPECT_TRUE(table->updates.back().include_pending);
}

TEST_F(OrgRouterTest, PostedChangesArriveAsChangedKeys) {
  start();
  ASSERT_TRUE(eventually([&] { return state() == State::Ready; }));
  // Posted before the wake: the other way round the woken pass could find an empty slot and go
  // back to sleep with the keys left behind.
  mailbox->post({row(7), row(8)});
  changes->publish(1);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(table->mu);
    return table->updates.back().kind == RouteUpdate::Kind::Changed;
  }));
  std::lock_guard lock(table->mu);
  EXPECT_EQ(table->updates.back().keys, (OrgRouteKeySet{row(7), row(8)}));
}

TEST_F(OrgRouterTest, FailuresPauseThenDegradeOnceAndRecover) {
  start();
  ASSERT_TRUE(eventually([&] { return state() == State::Ready; }));
  {
    std::lock_guard lock(table->mu);
    // Twelve failures and the default Applied make thirteen passes. The fake raises the signal on
    // each failure, so the one raise() below sets off the whole run.
    for (int i = 0; i < 12; ++i) table->script.push_back(ApplyOutcome::Failed);
  }
  const size_t before = applies();
  changed->raise();
  ASSERT_TRUE(eventually([&] { return applies() >= before + 13 && state() == State::Ready; }));
  EXPECT_EQ(stats->degradations.load(), 1u);
  EXPECT_EQ(stats->max_consecutive_failures.load(), 12u);
  EXPECT_EQ(stats->consecutive_failures.load(), 0u);
  // Failures 1 to 3 do not pause; 4 to 12 give these nine.
  const std::vector<std::chrono::milliseconds> want = {2ms, 4ms, 8ms, 16ms, 32ms, 64ms, 128ms, 250ms, 250ms};
  EXPECT_EQ(pauses_seen(), want);
  std::lock_guard lock(table->mu);
  // Up to the eighth failure the passes only retry; from then on each pass
  // resynchronises, the one that succeeded included.
  for (size_t i = before; i < before + 8; ++i) EXPECT_NE(table->updates[i].kind, RouteUpdate::Kind::Full) << i;
  for (size_t i = before + 8; i <= before + 12; ++i) EXPECT_EQ(table->updates[i].kind, RouteUpdate::Kind::Full) << i;
}

// A resynchronisation re-resolves only what the table holds pending, so the
// changed keys a degraded pass takes must still reach the table once it
// recovers; dropping them would leave those routes stale for good.
TEST_F(OrgRouterTest, ChangesTakenWhileDegradedReachTheTableAfterRecovery) {
  start();
  ASSERT_TRUE(eventually([&] { return state() == State::Ready; }));
  const size_t before = applies();
  {
    std::lock_guard lock(table->mu);
    for (int i = 0; i < 9; ++i) table->script.push_back(ApplyOutcome::Failed);
    // Posted during the ninth failure: the degraded pass after it takes them.
    table->on_apply = [this, before](size_t n) {
      if (n == before + 9) mailbox->post({row(7)});
    };
  }
  changed->raise();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(table->mu);
    // Index before + 9 is the tenth pass, full and successful; the kept row is due at before + 10.
    for (size_t i = before + 9; i < table->updates.size(); ++i) {
      const RouteUpdate& u = table->updates[i];
      if (u.kind == RouteUpdate::Kind::Changed && u.keys.contains(row(7))) return true;
    }
    return false;
  }));
  EXPECT_EQ(state(), State::Ready);
  std::lock_guard lock(table->mu);
  // The pass that took them resynchronised (and recovered); they came after.
  EXPECT_EQ(table->updates[before + 9].kind, RouteUpdate::Kind::Full);
}

TEST_F(OrgRouterTest, FatalRestartsBackOffAndTheSixthStops) {
  {
    std::lock_guard lock(table->mu);
    // The five pauses add up to 3.1 s, well inside the 300 s window, so all six count and the last
    // returns without a pause.
    for (int i = 0; i < 6; ++i) table->script.push_back(ApplyOutcome::Fatal);
  }
  start();
  runner.join();
  EXPECT_EQ(state(), State::Stopped);
  EXPECT_EQ(pauses_seen(), (std::vector<std::chrono::milliseconds>{100ms, 200ms, 400ms, 800ms, 1600ms}));
  std::lock_guard lock(table->mu);
  EXPECT_EQ(table->attached, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(table->detached.back(), 6u);
  EXPECT_FALSE(claim->load());
}

TEST_F(OrgRouterTest, AFatalOutcomeAfter300SecondsCountsAsTheFirstAgain) {
  {
    std::lock_guard lock(table->mu);
    for (int i = 0; i < 5; ++i) table->script.push_back(ApplyOutcome::Fatal);
  }
  auto pause = parts.pause;
  // Holds the old callback by value: the fixture's destructor joins the router after this body's
  // locals are gone.
  parts.pause = [&, pause](std::chrono::nanoseconds d) {
    // The fifth pause puts all five recorded ends at least 300 s back, so the sixth finds none and
    // waits 100 ms again.
    if (d == 1600ms) clock->advance_ns(300'000'000'000ULL);
    return pause(d);
  };
  {
    std::lock_guard lock(table->mu);
    table->script.push_back(ApplyOutcome::Fatal);
  }
  start();
  ASSERT_TRUE(eventually([&] { return state() == State::Ready; }));
  EXPECT_EQ(pauses_seen(), (std::vector<std::chrono::milliseconds>{100ms, 200ms, 400ms, 800ms, 1600ms, 100ms}));
}

TEST_F(OrgRouterTest, ShutdownDuringABackoffEndsTheTask) {
  {
    std::lock_guard lock(table->mu);
    table->script.push_back(ApplyOutcome::Fatal);
  }
  // The real wait, stretched so that only the shutdown can end it.
  parts.pause = [sd = shutdown](std::chrono::nanoseconds d) { return sd->sleep_for(d * 100000); };
  start();
  // Counted just before the pause, so the shutdown lands in the 10,000 s wait (100 ms times
  // 100000) or right ahead of it; both end the router.
  ASSERT_TRUE(eventually([&] { return stats->restarts.load() == 1; }));
  shutdown->trigger();
  runner.join();
  EXPECT_EQ(state(), State::Stopped);
}

TEST_F(OrgRouterTest, StartRefusals) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> setup;
  };
  const std::vector<Case> cases = {
      {"shutdown already set", [](Rig& t) { t.shutdown->trigger(); }},
      {"claim held by another router", [](Rig& t) { t.claim->store(true); }},
      {"epoch counter exhausted", [](Rig& t) { t.stats->epochs.store(UINT64_MAX); }},
  };
  // Runs on this thread, since a refusal makes run_org_router return by itself. A fresh Rig keeps
  // a shutdown or a claim from leaking into the next case.
  for (const auto& c : cases) {
    Rig t;
    c.setup(t);
    run_org_router(t.parts);
    EXPECT_EQ(t.state(), State::Stopped) << c.name;
    std::lock_guard lock(t.table->mu);
    EXPECT_TRUE(t.table->attached.empty()) << c.name;
    EXPECT_TRUE(t.table->updates.empty()) << c.name;
  }
  // A refused second router leaves the running one's claim alone.
  Rig t;
  t.claim->store(true);
  run_org_router(t.parts);
  EXPECT_TRUE(t.claim->load());
}

TEST_F(OrgRouterTest, ADueRouteIsExpiredInTheSamePassAndAnotherPassFollows) {
  {
    std::lock_guard lock(table->mu);
    // One second past due, so the router calls expire at once. A future deadline would be waited
    // out on the real steady clock, which the manual clock does not move.
    table->expiry = clock->wall_ns() / 1'000'000'000ULL - 1;
  }
  start();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(table->mu);
    return !table->expired_at.empty() && table->updates.size() >= 2;
  }));
  std::lock_guard lock(table->mu);
  EXPECT_EQ(table->expired_at[0], clock->wall_ns() / 1'000'000'000ULL);
  // The raised change signal brings the pass after the expiry.
  EXPECT_EQ(table->updates[1].kind, RouteUpdate::Kind::None);
}

TEST_F(OrgRouterTest, AClosedWatchStopsTheRouterAndDetaches) {
  start();
  ASSERT_TRUE(eventually([&] { return state() == State::Ready; }));
  // Closing wakes the idle router and ends it without a restart, even though shutdown is not set.
  changes->close();
  runner.join();
  EXPECT_EQ(state(), State::Stopped);
  std::lock_guard lock(table->mu);
  EXPECT_EQ(table->detached, std::vector<uint64_t>{1});
}

}  // namespace
}  // namespace orv::org

namespace orv::org {
namespace {

// A shutdown raised at any moment of start-up or of a pass ends the router:
// its waits register before they test the flag, so no raise is missed.
TEST(OrgRouterStress, StartAndStopAtAnyMoment) {
  // The remainder picks the moment: 0 shuts down right after the start, 1 after a yield, 2 with a
  // change signal raised first.
  for (int i = 0; i < 100; ++i) {
    Rig rig;
    rig.parts.pause = nullptr;  // the real, shutdown-aware pause
    rig.start();
    if (i % 3 == 1) std::this_thread::yield();
    if (i % 3 == 2) rig.changed->raise();
    rig.shutdown->trigger();
    rig.runner.join();
    EXPECT_EQ(rig.state(), State::Stopped) << i;
    EXPECT_FALSE(rig.claim->load()) << i;
  }
}

}  // namespace
}  // namespace orv::org
