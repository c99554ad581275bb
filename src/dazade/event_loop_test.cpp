/*
 * Drives the loop mostly by hand: the fixture feeds messages to handle_source(), moves a manual
 * clock and calls run_tick() or reconcile(), so timing is exact and no thread is involved. The
 * tests then read the rings, the state, the planned actions and the change signal. One test runs
 * the real loop in a thread on the system clock to see that it sleeps. The schedule, the crash
 * record and the config check are tested without a loop.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "dazade/runtime.h"

namespace orv::dazade {
namespace {

constexpr uint64_t kLoopMs = 1'000'000;
constexpr uint64_t kLoopSec = 1'000'000'000;

// The clock starts at 1000 s and moves only when a test moves it. `failures` is built from `clock`
// and has to stay declared after it.
struct LoopFixture : ::testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1000 * kLoopSec);
  std::shared_ptr<DazaDeEventLoop::SourceQueue> source = std::make_shared<DazaDeEventLoop::SourceQueue>(1024);
  std::shared_ptr<ActionQueue> actions = std::make_shared<ActionQueue>(1024);
  std::shared_ptr<FailureLog> failures = std::make_shared<FailureLog>(clock);
  DazaDeConfig config;
  std::unique_ptr<DazaDeEventLoop> loop;
  void SetUp() override {
    config.this_node = 1;
    make();
  }
  // Replaces the loop by a new one with empty state, on the same clock and on whatever queues and
  // config the fixture holds at that moment. The loop copies the config, so a later change to
  // `config` needs another make() to reach it.
  void make(RuntimeHooks hooks = {}) {
    loop = std::make_unique<DazaDeEventLoop>(config, clock, source, actions, failures, std::move(hooks), 42);
  }
  void crash(const DaemonRef& d) { loop->handle_source(DaemonReport{d, 2, clock->monotonic_ns(), {}, 0}); }
};

// The clock stands still, so the 10 s freeze lasts until the thaw. The two ordinary commits are
// audited as rejected after the freeze itself, which makes the drain record 1 of the ring.
TEST_F(LoopFixture, FreezeGatesOrdinaryCommits) {
  loop->handle_source(AdminCommit{AdminEvent::freeze_cluster(duration_from_ms(10'000))});
  loop->handle_source(AdminCommit{AdminEvent::drain(1, duration_from_ms(5))});
  loop->handle_source(AdminCommit{AdminEvent::enter_maintenance(1, std::nullopt)});
  ASSERT_EQ(loop->audit_ring().size(), 3u);
  const std::string j = loop->audit_ring()[1].to_json();
  EXPECT_NE(j.find(R"("outcome":{"Rejected":{"kind":"freeze_in_effect","message":"ordinary admin commits are gated )"
                   R"(during a cluster freeze; thaw via the ICE surface to unblock"}})"),
            std::string::npos)
      << j;
  EXPECT_EQ(loop->state().local_maintenance.code, 0) << "a gated commit changes nothing";
  EXPECT_TRUE(loop->state().node_maintenance.empty());
  // Thawing goes through; ordinary commits pass again.
  loop->handle_source(AdminCommit{AdminEvent::thaw_cluster()});
  loop->handle_source(AdminCommit{AdminEvent::enter_maintenance(1, std::nullopt)});
  EXPECT_EQ(loop->state().local_maintenance.code, 1);
  EXPECT_EQ(loop->audit_ring().back().outcome.kind, AdminOutcomeKind::Unverified);
}

// The clock is moved by exactly the length of the freeze: at its deadline a freeze is already
// over. The Tick brings the new time into the state before the commit arrives.
TEST_F(LoopFixture, FreezeEndingAtTheLoopClockNoLongerGates) {
  loop->handle_source(AdminCommit{AdminEvent::freeze_cluster(duration_from_ms(100))});
  clock->advance_ns(100 * kLoopMs);
  loop->handle_source(Tick{});
  loop->handle_source(AdminCommit{AdminEvent::node_event(AdminEventKind::Cordon, 1)});
  EXPECT_EQ(loop->audit_ring().back().outcome.kind, AdminOutcomeKind::Unverified);
}

// One more than fits in each ring: of 257 audit records the first is dropped, leaving seqs 2 to
// 257, and of 2049 log lines seqs 2 to 2049 stay. The node id of a line is the loop's own, as the
// message has none.
TEST_F(LoopFixture, AuditAndLogRingsDropTheOldest) {
  for (int i = 0; i < 257; ++i) loop->handle_source(AdminCommit{AdminEvent::node_event(AdminEventKind::Cordon, 2)});
  EXPECT_EQ(loop->audit_ring().size(), 256u);
  EXPECT_EQ(loop->audit_ring().front().seq, 2u);
  EXPECT_EQ(loop->audit_ring().back().seq, 257u);
  for (int i = 0; i < 2049; ++i) loop->handle_source(DaemonLog{7, 2, "line"});
  EXPECT_EQ(loop->log_ring().size(), 2048u);
  EXPECT_EQ(loop->log_ring().front().seq, 2u);
  EXPECT_EQ(loop->log_ring().back().node_id, 1u);
}

TEST_F(LoopFixture, ChainSinkRefusalMarksPending) {
  RuntimeHooks h;
  // An engaged optional is the sink's error. Both records must stay in their rings despite it,
  // with the flag set.
  h.admin_chain_sink = [](const AdminAuditRecord&) { return std::optional<std::string>("disk full"); };
  h.log_chain_sink = [](const LogRecord&) { return std::optional<std::string>("disk full"); };
  make(std::move(h));
  loop->handle_source(AdminCommit{AdminEvent::thaw_cluster()});
  loop->handle_source(DaemonLog{std::nullopt, 0, "x"});
  EXPECT_TRUE(loop->audit_ring().back().chain_pending);
  EXPECT_TRUE(loop->log_ring().back().chain_pending);
}

// Four crashes hold the daemon for 500 ms, 1 s, 2 s and 4 s; the fifth is taken as a crash loop
// with a hold of 300 s and sets the backoff back to 500 ms.
TEST_F(LoopFixture, CrashBackoffThenCrashLoop) {
  const DaemonRef d{5, "worker"};
  const uint64_t expected[] = {500 * kLoopMs, 1 * kLoopSec, 2 * kLoopSec, 4 * kLoopSec};
  for (uint64_t want : expected) {
    crash(d);
    const auto& r = loop->state().daemons.at(d);
    EXPECT_EQ(r.restart, RestartKind::BackingOff);
    EXPECT_EQ(r.restart_until - clock->monotonic_ns(), want);
    // Later crashes come 1 s apart, so the fourth falls inside the 2 s hold of the third and still
    // counts.
    clock->advance_ns(1 * kLoopSec);
  }
  crash(d);
  const auto& r = loop->state().daemons.at(d);
  EXPECT_EQ(r.restart, RestartKind::CrashLooping);
  EXPECT_EQ(r.restart_until - clock->monotonic_ns(), 300 * kLoopSec);
  EXPECT_EQ(r.current_backoff_ns, 500 * kLoopMs);
}

TEST(RestartHold, HoldTooLongForTheClockEndsAtTheCrash) {
  // Near the end of the clock's range both the backoff and the crash-loop
  // hold end at the crash itself, so the next tick frees the daemon.
  const Instant t = std::numeric_limits<Instant>::max() - 100 * kLoopMs;
  DaemonRecord r;
  // The crashes share one instant, so the last of them reaches the threshold. Just 100 ms are left
  // on the clock, less than the shortest hold of 500 ms.
  for (uint32_t i = 1; i <= r.crash_threshold; ++i) {
    r.record_crash(t);
    EXPECT_EQ(r.restart, i < r.crash_threshold ? RestartKind::BackingOff : RestartKind::CrashLooping) << i;
    EXPECT_EQ(r.restart_until, t) << i;
  }
  // The same call with room on the clock, to show that the cut applies near the end of the range
  // alone.
  DaemonRecord early;
  early.record_crash(1000 * kLoopSec);
  EXPECT_EQ(early.restart_until, 1000 * kLoopSec + 500 * kLoopMs);
}

// current_backoff_ns is the hold the next crash will get: after holds of 500 ms and 1 s it stands
// at 2 s. A report with code 0 that arrives 60 s later brings it back to 500 ms.
TEST_F(LoopFixture, StableRunResetsBackoff) {
  const DaemonRef d{5, "worker"};
  loop->handle_source(DaemonReport{d, 0, clock->monotonic_ns(), {}, 0});
  crash(d);
  crash(d);
  EXPECT_EQ(loop->state().daemons.at(d).current_backoff_ns, 2 * kLoopSec);
  clock->advance_ns(60 * kLoopSec);
  loop->handle_source(DaemonReport{d, 0, clock->monotonic_ns(), {}, 0});
  EXPECT_EQ(loop->state().daemons.at(d).current_backoff_ns, 500 * kLoopMs);
}

// Chain 9 has holders 1 and 4 against a target of 3, so one placement is asked for. Peer 6 at 251
// ms is marked and peer 7 at 250 ms is not, so the limit itself still passes.
TEST_F(LoopFixture, ReconcileDesiredCountsAndSlowPeers) {
  loop->handle_source(ReplicaPromoted{9, 1});
  loop->handle_source(ReplicaHolderChanged{0, 9, 4});
  loop->handle_source(ReplicaTarget{9, 3});
  loop->handle_source(PeerRtt{6, duration_from_ms(251)});
  loop->handle_source(PeerRtt{7, duration_from_ms(250)});
  auto acts = reconcile(loop->state(), loop->intents(), 1, config.reconcile, clock->monotonic_ns());
  ASSERT_EQ(acts.size(), 2u);
  EXPECT_EQ(acts[0].kind, ActionKind::RequestPlacement);
  EXPECT_EQ(acts[0].holders, (std::vector<uint64_t>{1, 4}));
  EXPECT_FALSE(acts[0].preferred);
  EXPECT_EQ(acts[1].kind, ActionKind::MarkAvoid);
  EXPECT_EQ(acts[1].reason, "rtt-degradation: 251 ms");
  EXPECT_EQ(acts[1].node, 6u);

  // Now two holders stand against a target of 1. reconcile() does not change the state it reads,
  // so the mark for peer 6 is planned again as well, and the count is checked as a minimum.
  loop->handle_source(ReplicaTarget{9, 1});
  acts = reconcile(loop->state(), loop->intents(), 1, config.reconcile, clock->monotonic_ns());
  ASSERT_GE(acts.size(), 1u);
  EXPECT_EQ(acts[0].kind, ActionKind::RequestEviction);
  EXPECT_EQ(acts[0].node, 1u) << "the smallest holder";

  // A tick records the avoid entry, so the slow peer is marked once.
  loop->run_tick();
  EXPECT_TRUE(loop->state().avoid_list.contains(6));
  acts = reconcile(loop->state(), loop->intents(), 1, config.reconcile, clock->monotonic_ns());
  for (const auto& a : acts) EXPECT_NE(a.kind, ActionKind::MarkAvoid);
}

// A ttl of 300 s gives an end 300 s from now. The largest number of seconds does not fit the
// clock, and the entry then ends at the present instant; it must still be in the list.
TEST_F(LoopFixture, AvoidanceTooLongForTheClockEndsNow) {
  struct Case {
    Duration ttl;
    bool ends_now;
  };
  const std::vector<Case> cases = {{Duration{300, 0}, false}, {Duration{std::numeric_limits<uint64_t>::max(), 0}, true}};
  for (const Case& c : cases) {
    config.reconcile.avoid_ttl = c.ttl;
    // The loop has its own copy of the config, so the changed ttl needs a new loop.
    make();
    loop->handle_source(PeerRtt{6, duration_from_ms(251)});
    loop->run_tick();
    const Instant now = clock->monotonic_ns();
    ASSERT_TRUE(loop->state().avoid_list.contains(6));
    EXPECT_EQ(loop->state().avoid_list.at(6).second, c.ends_now ? now : now + duration_ns(c.ttl)) << c.ttl.secs;
  }
}

// A scorer that answers from fixed tables.
struct TableHeat : HeatModel {
  std::map<std::pair<uint64_t, uint64_t>, float> heat;  // (chain, node)
  std::optional<std::pair<uint64_t, float>> best;
  std::optional<TransferCost> cost;
  std::optional<float> chain_heat(uint64_t chain, uint64_t node) const override {
    // A pair that is not in the table has no heat at all, which differs from a heat of 0.
    auto it = heat.find({chain, node});
    if (it == heat.end()) return std::nullopt;
    return it->second;
  }
  // Ignores the chain and the holders, so a case sets the target directly.
  std::optional<std::pair<uint64_t, float>> best_target(uint64_t, const std::vector<uint64_t>&) const override {
    return best;
  }
  std::optional<TransferCost> transfer_cost(uint64_t, uint64_t) const override { return cost; }
};

// Phase 8: a chain this node leads moves off its coldest holder when that
// holder is cold, the target gains enough over it and the move is worth
// its cost, at most once per cooldown.
TEST_F(LoopFixture, HeatMovesEvictTheColdestHolderOncePerCooldown) {
  constexpr uint64_t kChain = 9;
  // Exact values matter for the case at the minimum: 0.375 - 0.125 is exactly 0.25, and a gain
  // equal to the minimum must not move the chain.
  config.reconcile.heat_min_gain = 0.25f;  // exact in binary, as are the heats below
  loop->handle_source(ReplicaPromoted{kChain, 1});
  for (uint64_t n : {4, 5}) loop->handle_source(ReplicaHolderChanged{0, kChain, n});
  // Two heats are kept apart: `coldest` goes into the input table from which the holder is picked,
  // `cur` is what the scorer says of holder 4. Leaving `cur` empty or not a number therefore tests
  // the scorer's answer while the holder still looks cold.
  struct Case {
    const char* name;
    float coldest = 0.125f;  // the table's heat of holders 4 and 5 (equal: the smaller id is coldest)
    std::optional<float> cur = 0.125f;
    std::optional<std::pair<uint64_t, float>> best = std::pair<uint64_t, float>{7, 0.875f};
    // With a factor of 1, the cases expect 3 s against 4 s to move the chain and 5 s against 4 s
    // to leave it.
    std::optional<HeatModel::TransferCost> cost = std::nullopt;
    // Set to false where the reason is the gain or the cost. The other refusals follow from the
    // inputs and are worked out in `expected`.
    bool moves = true;
  };
  const Case cases[] = {
      {"cold, a clear gain, no cost"},
      {"not below the threshold", 0.5f},
      {"the scorer knows no heat", 0.125f, std::nullopt},
      {"the scorer's heat is not a number", 0.125f, std::nanf("")},
      {"no target", 0.125f, 0.125f, std::nullopt},
      {"a gain of exactly the minimum", 0.125f, 0.125f, std::pair<uint64_t, float>{7, 0.375f}, std::nullopt, false},
      {"worth its cost", 0.125f, 0.125f, std::pair<uint64_t, float>{7, 0.875f},
       HeatModel::TransferCost{{3, 0}, {4, 0}, 1.0f}},
      {"not worth its cost", 0.125f, 0.125f, std::pair<uint64_t, float>{7, 0.875f},
       HeatModel::TransferCost{{5, 0}, {4, 0}, 1.0f}, false},
      {"a factor that is no number counts as 1", 0.125f, 0.125f, std::pair<uint64_t, float>{7, 0.875f},
       HeatModel::TransferCost{{5, 0}, {4, 0}, std::nanf("")}, false},
  };
  for (const Case& c : cases) {
    auto model = std::make_shared<TableHeat>();
    if (c.cur) model->heat[{kChain, 4}] = *c.cur;
    model->best = c.best;
    model->cost = c.cost;
    HeatInput heat{{{4, {{kChain, c.coldest}}}, {5, {{kChain, c.coldest}}}}, model};
    // A coldest heat of exactly 0.5 counts as not cold, hence the strict comparison.
    const bool expected = c.moves && c.coldest < 0.5f && c.cur && !std::isnan(*c.cur) && c.best;
    // Called directly, so nothing is recorded between cases: no cooldown from one case reaches the
    // next.
    auto acts = reconcile(loop->state(), loop->intents(), 1, config.reconcile, clock->monotonic_ns(), &heat);
    if (!expected) {
      EXPECT_TRUE(acts.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(acts.size(), 1u) << c.name;
    EXPECT_EQ(acts[0].kind, ActionKind::RequestEviction) << c.name;
    EXPECT_EQ(acts[0].chain, kChain) << c.name;
    EXPECT_EQ(acts[0].node, 4u) << c.name;
  }
  EXPECT_TRUE(reconcile(loop->state(), loop->intents(), 1, config.reconcile, clock->monotonic_ns()).empty())
      << "no heat model, no heat phase";

  // Through the loop: the move is dispatched once, then the chain rests for
  // the cooldown.
  auto model = std::make_shared<TableHeat>();
  // Unlike the cases above, holder 4 is now strictly colder than 5, and the gain is about 0.775.
  // The loop still has the minimum gain it copied in SetUp, not the 0.25 set in this test.
  model->heat[{kChain, 4}] = 0.1f;
  model->best = std::pair<uint64_t, float>{7, 0.875f};
  loop->set_heat_model(std::make_shared<const HeatInput>(
      HeatInput{{{4, {{kChain, 0.1f}}}, {5, {{kChain, 0.2f}}}}, model}));
  // Empties the action queue while it counts, so each count covers the ticks since the last one.
  auto evictions = [&] {
    size_t n = 0;
    while (auto e = actions->try_receive()) n += e->action.kind == ActionKind::RequestEviction;
    return n;
  };
  loop->run_tick();
  EXPECT_EQ(evictions(), 1u);
  // Nobody carries out the eviction, so the state would call for it again at once; the cooldown
  // alone holds it back. At 299 s the chain still rests, and at 300 s it may move.
  clock->advance_ns(299 * kLoopSec);
  loop->run_tick();
  EXPECT_EQ(evictions(), 0u);
  clock->advance_ns(1 * kLoopSec);
  loop->run_tick();
  EXPECT_EQ(evictions(), 1u);
}

// The daemon intent gives the plan something to do, as the dispatch test shows, so an empty plan
// here comes from the freeze.
TEST_F(LoopFixture, ReconcileIsEmptyDuringFreeze) {
  loop->handle_source(DaemonIntent{std::nullopt, {1, "d"}, 0});
  loop->handle_source(AdminCommit{AdminEvent::freeze_cluster(duration_from_ms(1000))});
  EXPECT_TRUE(reconcile(loop->state(), loop->intents(), 1, config.reconcile, clock->monotonic_ns()).empty());
}

// Two intents meet a queue with room for one: action 1 is sent, action 2 is lost and counted, and
// the log keeps just the one that was sent.
TEST_F(LoopFixture, TickDispatchesNumbersAndCountsDrops) {
  actions = std::make_shared<ActionQueue>(1);
  config.action_queue_capacity = 1;
  make();
  loop->handle_source(DaemonIntent{std::nullopt, {1, "a"}, 0});
  loop->handle_source(DaemonIntent{std::nullopt, {2, "b"}, 0});
  loop->run_tick();
  EXPECT_EQ(loop->actions_dropped(), 1u);
  ASSERT_EQ(loop->dispatched_log().size(), 1u);
  EXPECT_EQ(loop->dispatched_log().front().action_id, 1u);
  // Besides checking the id this makes room in the queue, without which action 3 would be lost
  // too.
  EXPECT_EQ(actions->try_receive()->action_id, 1u);
  loop->run_tick();
  EXPECT_EQ(loop->dispatched_log().back().action_id, 3u) << "lost ids are still consumed";
}

// The version counts wake-ups. The first tick has no earlier summary to compare with, the second
// differs in time alone, and the thaw adds an audit record, which is a change even though nothing
// was frozen.
TEST_F(LoopFixture, PublishesAndWakesOnlyOnChange) {
  auto cell = loop->snapshot_cell();
  auto signal = loop->change_signal();
  loop->run_tick();
  EXPECT_EQ(signal->version(), 1u) << "the first tick always wakes";
  clock->advance_ns(kLoopSec);
  loop->run_tick();
  EXPECT_EQ(signal->version(), 1u) << "time alone is not a change";
  loop->handle_source(AdminCommit{AdminEvent::thaw_cluster()});
  loop->run_tick();
  EXPECT_EQ(signal->version(), 2u);
  EXPECT_EQ(cell->load()->audit().size(), 1u);
  EXPECT_EQ(cell->load()->runtime_epoch_id, 42u);
}

// Of 40 lines, 32 are handled and 8 wait. The second drain handles those 8 and then meets
// Shutdown, well inside its limit. try_send() gives back an error on failure, so ASSERT_FALSE
// means that the message was queued.
TEST_F(LoopFixture, PostTickDrainTakesAtMostThirtyTwo) {
  for (int i = 0; i < 40; ++i) {
    DazaDeSource m = DaemonLog{std::nullopt, 1, "x"};
    ASSERT_FALSE(source->try_send(m));
  }
  EXPECT_FALSE(loop->post_tick_drain());
  EXPECT_EQ(loop->log_ring().size(), 32u);
  EXPECT_EQ(source->size(), 8u);
  DazaDeSource stop = Shutdown{};
  ASSERT_FALSE(source->try_send(stop));
  EXPECT_TRUE(loop->post_tick_drain()) << "Shutdown in the drain stops the loop";
  EXPECT_EQ(loop->log_ring().size(), 40u);
}

TEST(TickSchedule, LateTickIsDelayedNotBunched) {
  TickSchedule t{100, 100};
  EXPECT_FALSE(t.due(99));
  t.taken(100);
  EXPECT_EQ(t.next, 200u);
  // The tick taken at 200 ran three periods, until 500: one delayed tick,
  // then a full period after it.
  t.taken(200);
  // taken(200) put the next tick at 300, so at 500 the ticks of 300, 400 and 500 would be due; a
  // single one is taken, and the next is at 600.
  EXPECT_TRUE(t.due(500));
  t.taken(500);
  EXPECT_EQ(t.next, 600u);
  EXPECT_FALSE(t.due(599));
}

// The system clock, counting how often the loop reads it: a loop that
// sleeps between messages reads it a few times per message, a spinning one
// without end.
class CountingClock final : public Clock {
 public:
  uint64_t monotonic_ns() const noexcept override {
    // Relaxed order is enough, as the test needs a rough count and orders no other data by it.
    reads.fetch_add(1, std::memory_order_relaxed);
    return inner_->monotonic_ns();
  }
  uint64_t wall_ns() const noexcept override { return inner_->wall_ns(); }
  // Mutable because the clock is read through a const method, and atomic because the loop's thread
  // counts while the test reads.
  mutable std::atomic<uint64_t> reads{0};

 private:
  std::shared_ptr<Clock> inner_ = Clock::system();
};

TEST(LoopRun, ATickTooFarForTheClockLeavesTheLoopAsleepAndHandlingMessages) {
  // Ticks further off than the clock's signed nanoseconds reach, up to the
  // largest tick_interval_ms a face accepts.
  for (uint64_t tick_ms : {uint64_t{10'000'000'000'000}, uint64_t{1} << 63, UINT64_MAX}) {
    SCOPED_TRACE(tick_ms);
    DazaDeConfig config;
    config.this_node = 1;
    config.tick_interval = duration_from_ms(tick_ms);
    ASSERT_TRUE(validate_config(config));
    auto clock = std::make_shared<CountingClock>();
    auto source = std::make_shared<DazaDeEventLoop::SourceQueue>(16);
    auto actions = std::make_shared<ActionQueue>(16);
    DazaDeEventLoop loop(config, clock, source, actions, std::make_shared<FailureLog>(clock), {}, 1);
    std::thread runner([&] { loop.run(); });
    DazaDeSource cordon = AdminCommit{AdminEvent::node_event(AdminEventKind::Cordon, 3)};
    ASSERT_FALSE(source->send(cordon));
    DazaDeSource line = DaemonLog{7, 2, "still here"};
    ASSERT_FALSE(source->send(line));
    while (source->size() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // An empty queue says that the last line was taken, not that it has been handled, so a few
    // reads may still fall into the window; the bound of 20 leaves room for them.
    const uint64_t before = clock->reads.load();
    // Far shorter than the longest single wait of the loop, so a sleeping loop has no cause to
    // look at the clock again.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const uint64_t idle_reads = clock->reads.load() - before;
    DazaDeSource stop = Shutdown{};
    ASSERT_FALSE(source->send(stop));
    // The rings belong to the loop's thread and are read after it has ended.
    runner.join();
    EXPECT_LT(idle_reads, 20u) << "the loop spun instead of waiting for its next message";
    ASSERT_EQ(loop.audit_ring().size(), 1u);
    EXPECT_EQ(loop.audit_ring()[0].event, AdminEvent::node_event(AdminEventKind::Cordon, 3));
    ASSERT_EQ(loop.log_ring().size(), 1u);
    EXPECT_EQ(loop.log_ring()[0].message, "still here");
    // Both messages were handled without a tick, so it was their arrival that woke the loop.
    EXPECT_EQ(loop.tick_count(), 0u);
  }
}

// No deadline is given, so the observer gets the default window of 600 s from now. The second
// commit leaves the code at 1 and is not reported; the report with code 2 ends the drain and is.
TEST_F(LoopFixture, MaintenanceNotifications) {
  std::vector<std::pair<uint32_t, Instant>> seen;
  RuntimeHooks h;
  h.maintenance_observer = [&](uint32_t k, Instant at) { seen.emplace_back(k, at); };
  make(std::move(h));
  loop->handle_source(AdminCommit{AdminEvent::enter_maintenance(1, std::nullopt)});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, 1u);
  EXPECT_EQ(seen[0].second, clock->monotonic_ns() + 600 * kLoopSec);
  loop->handle_source(AdminCommit{AdminEvent::enter_maintenance(1, std::nullopt)});
  EXPECT_EQ(seen.size(), 1u);
  loop->handle_source(MaintenanceReport{MaintenanceState{2, 0, std::nullopt, {}}, 1});
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].first, 2u);
}

// Each case spoils one setting of a config that is otherwise valid, so the refusal can come from
// that setting alone. kMaxQueueCapacity itself is refused: the largest capacity allowed is one
// less.
TEST(Config, RefusesCapacitiesAndTicksThatCannotRun) {
  struct Case {
    void (*change)(DazaDeConfig&);
    const char* key;
  } cases[] = {
      {[](DazaDeConfig& c) { c.event_queue_capacity = 0; }, "event_queue_capacity"},
      {[](DazaDeConfig& c) { c.event_queue_capacity = kMaxQueueCapacity; }, "event_queue_capacity"},
      {[](DazaDeConfig& c) { c.action_queue_capacity = 0; }, "action_queue_capacity"},
      {[](DazaDeConfig& c) { c.tick_interval = {}; }, "tick_interval_ms"},
  };
  EXPECT_TRUE(validate_config(DazaDeConfig{}));
  for (const auto& c : cases) {
    DazaDeConfig cfg;
    c.change(cfg);
    auto r = validate_config(cfg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, "invalid_config");
    // rfind from position 0 matches at the very start alone, so this checks that the message
    // begins with the key.
    EXPECT_EQ(r.error().message.rfind(c.key, 0), 0u) << r.error().message;
  }
}

}  // namespace
}  // namespace orv::dazade
