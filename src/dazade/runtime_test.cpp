/*
 * Drives a live DazaDE runtime through its public calls and checks its refusals, audit records,
 * snapshots and shutdown errors; a few cases instead call the simulation and audit query functions
 * on a snapshot built by hand. Messages go in through the runtime or a DeckClient, the loop thread
 * handles them, and results are read back by polling the published snapshot, since a successful
 * send says nothing about handling. Cases that need a stuck thread block a hook or dispatcher on a
 * shared future. They first wait until that thread is known to be inside the blocked call, and
 * release it later so that the thread can end.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "dazade/deck.h"

namespace orv::dazade {
namespace {

using namespace std::chrono_literals;

// Fills the whole 32-byte seed with n, so op(1) gives the same key pair on each run and different
// n give different operators.
identity::EntityKeypair op(uint8_t n) {
  std::array<uint8_t, 32> seed{};
  seed.fill(n);
  return identity::EntityKeypair::from_seed(std::span<const uint8_t, 32>(seed));
}

// Pairs the raw signature bytes with the signer's origin hash, the id under which a registry looks
// up the public key and which later appears in operator_ids.
OperatorSignature sign(const identity::EntityKeypair& k, std::span<const uint8_t> payload) {
  auto s = k.sign(payload);
  return {k.origin_hash(), std::vector<uint8_t>(s.begin(), s.end())};
}

// The 5 ms tick keeps polling short, because handled messages become visible to readers when a
// tick publishes a snapshot.
DazaDeConfig fast_config() {
  DazaDeConfig c;
  c.this_node = 1;
  c.tick_interval = duration_from_ms(5);
  return c;
}

// Waits (bounded) until the published snapshot satisfies `pred`.
template <class P>
bool snapshot_eventually(const DazaDeRuntime& rt, P pred) {
  // Loads a fresh snapshot on each of 2000 rounds with 5 ms sleeps, so it gives up after roughly
  // 10 s. Callers that load the snapshot again afterwards may get a newer one than the one that
  // satisfied the predicate, so predicates should test things that stay true.
  for (int i = 0; i < 2000; ++i) {
    if (pred(*rt.snapshot())) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(Runtime, LogLinesQueueFullAndLoopClosed) {
  auto cfg = fast_config();
  // With room for a single message, one line held by the loop and one in the queue are enough to
  // make the next send fail.
  cfg.event_queue_capacity = 1;
  std::promise<void> release;
  auto gate = release.get_future().share();
  RuntimeHooks hooks;
  // The first log line blocks the loop, so the queue fills behind it.
  std::atomic<int> seen{0};
  hooks.log_chain_sink = [&](const LogRecord&) -> std::optional<std::string> {
    // The counter rises before the wait, so a nonzero value proves that the loop has taken the
    // first line off the queue and the slot is free again. Later lines see 1 or more and pass
    // straight through.
    if (seen++ == 0) gate.wait();
    return std::nullopt;
  };
  auto rt = DazaDeRuntime::start(cfg, std::make_shared<LoggingDispatcher>(), std::move(hooks));
  ASSERT_TRUE(rt->publish_log_line(1, 2, "first"));
  while (seen.load() == 0) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(rt->publish_log_line(1, 2, "second"));
  auto full = rt->publish_log_line(1, 2, "third");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), (DazaDeError{"queue_full", "DazaDE event queue at capacity; daemon log line dropped."}));
  // The release must come before shutdown: a loop held in the sink could not take the Shutdown
  // message and the call would end in LoopTimeout.
  release.set_value();
  ASSERT_TRUE(rt->shutdown());
  auto closed = rt->publish_log_line(1, 2, "late");
  EXPECT_EQ(closed.error(), (DazaDeError{"loop_closed", "DazaDE loop has exited; daemon log line dropped"}));
  for (const auto& l : rt->snapshot()->logs()) EXPECT_NE(l.message, "third") << "a refused line is not kept";
}

TEST(Runtime, StuckLoopEndsShutdownWithLoopTimeout) {
  std::promise<void> release;
  auto gate = release.get_future().share();
  RuntimeHooks hooks;
  auto seen = std::make_shared<std::atomic<int>>(0);
  // Gate and counter are captured by value because shutdown gives up on this thread: the hook may
  // still be running when the test's locals are gone, so it needs its own share of both.
  hooks.log_chain_sink = [gate, seen](const LogRecord&) -> std::optional<std::string> {
    ++*seen;
    gate.wait();
    return std::nullopt;
  };
  auto cfg = fast_config();
  cfg.event_queue_capacity = 1;
  auto rt = DazaDeRuntime::start(cfg, std::make_shared<LoggingDispatcher>(), std::move(hooks));
  // The same 200 ms bound applies to the loop and the executor, which keeps the expected timeout
  // from costing the default 2 s.
  rt->set_shutdown_timeouts_for_test(200ms, 200ms);
  ASSERT_TRUE(rt->publish_log_line(1, 1, "stuck"));
  // Once the loop holds the first line, the queue has room for one more.
  while (seen->load() == 0) std::this_thread::sleep_for(1ms);
  // Takes the one free slot while the loop is held, so shutdown runs out of time waiting for room
  // rather than waiting for the thread to end.
  ASSERT_TRUE(rt->publish_log_line(1, 1, "fills the queue"));
  auto r = rt->shutdown();  // the Shutdown message cannot even be queued
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "LoopTimeout");
  release.set_value();
}

// Shows that the destructor closes the queue without joining: three lines are queued, the handle
// is dropped while the loop is held at the gate, and the loop still works through all three before
// it closes its change signal.
TEST(Runtime, DroppingTheLastHandleStopsTheLoopAfterItsQueue) {
  auto cfg = fast_config();
  cfg.tick_interval = duration_from_ms(60'000);  // no tick: only the queue moves the loop
  std::promise<void> release;
  auto gate = release.get_future().share();
  auto handled = std::make_shared<std::atomic<int>>(0);
  RuntimeHooks hooks;
  hooks.log_chain_sink = [gate, handled](const LogRecord&) -> std::optional<std::string> {
    gate.wait();
    ++*handled;
    return std::nullopt;
  };
  auto rt = DazaDeRuntime::start(cfg, std::make_shared<LoggingDispatcher>(), std::move(hooks));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rt->publish_log_line(1, 2, "queued"));
  // The signal is shared, so this copy outlives the runtime handle and remains the way to see the
  // loop end after rt is reset.
  auto ended = rt->change_signal();
  auto t0 = std::chrono::steady_clock::now();
  rt.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << "dropping the handle does not wait for the loop";
  EXPECT_FALSE(ended->closed()) << "the loop is still busy with the queue";
  release.set_value();
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (!ended->closed() && std::chrono::steady_clock::now() < limit) ended->wait_change(ended->version(), limit);
  EXPECT_TRUE(ended->closed());
  EXPECT_EQ(handled->load(), 3) << "messages queued before the drop are handled before the loop stops";
}

// Holds the executor thread inside dispatch until the gate opens. The entered flag is set before
// the wait, so a test that sees it knows that the action has left the queue and is being
// performed.
struct SlowDispatcher : ActionDispatcher {
  std::shared_future<void> gate;
  std::atomic<bool> entered{false};
  Result<void, DispatchError> dispatch(const DazaDeAction&) override {
    entered = true;
    gate.wait();
    return {};
  }
};

TEST(Runtime, StuckDispatchEndsShutdownWithExecutorTimeout) {
  std::promise<void> release;
  auto d = std::make_shared<SlowDispatcher>();
  d->gate = release.get_future().share();
  auto rt = DazaDeRuntime::start(fast_config(), d);
  // The loop keeps its usual 2000 ms so that it can end normally; the short bound is for the
  // executor alone, which makes ExecutorTimeout the error that is reported.
  rt->set_shutdown_timeouts_for_test(2000ms, 200ms);
  // A daemon intent makes the loop's next reconcile produce an action, which is what brings the
  // executor into dispatch.
  ASSERT_TRUE(rt->send_source(DaemonIntent{std::nullopt, {3, "d"}, 0}));
  while (!d->entered) std::this_thread::sleep_for(1ms);
  auto r = rt->shutdown();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "ExecutorTimeout");
  release.set_value();
}

// A hook that throws on the loop's or the executor's thread ends that
// thread, not the process; shutdown reports the failure in its own words.
TEST(Runtime, AThreadThatThrowsIsReportedByShutdown) {
  {
    RuntimeHooks hooks;
    hooks.log_chain_sink = [](const LogRecord&) -> std::optional<std::string> {
      throw std::runtime_error("sink broke");
    };
    auto rt = DazaDeRuntime::start(fast_config(), std::make_shared<LoggingDispatcher>(), std::move(hooks));
    ASSERT_TRUE(rt->publish_log_line(1, 1, "breaks the loop"));
    for (int i = 0; i < 2000 && rt->loop_running(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(rt->loop_running()) << "the loop's queue closes when its thread ends";
    auto r = rt->shutdown();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (DazaDeError{"shutdown_failed", "LoopJoinError(sink broke)"}));
  }
  {
    RuntimeHooks hooks;
    // Throws an int, which carries no message text, so the failure is reported as "<non-string
    // panic>" where the runtime_error above gave its own words.
    hooks.outcome_sink = [](const ActionOutcome&) -> std::optional<std::string> { throw 7; };
    auto d = std::make_shared<LoggingDispatcher>();
    auto rt = DazaDeRuntime::start(fast_config(), d, std::move(hooks));
    ASSERT_TRUE(rt->send_source(DaemonIntent{std::nullopt, {3, "d"}, 0}));
    // Waits until the executor has counted the action as succeeded, so that shutdown is not
    // requested before there was an outcome to hand to the throwing sink.
    for (int i = 0; i < 2000 && rt->executor_metrics().succeeded.load() == 0; ++i) std::this_thread::sleep_for(5ms);
    auto r = rt->shutdown();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (DazaDeError{"shutdown_failed", "ExecutorJoinError(<non-string panic>)"}));
  }
}

// try_submit_admin has three results: an empty optional when the queue is full, a commit when the
// message was queued, and an error inside the optional once the loop has closed. An id is used up
// just by a queued commit, so retries leave no gaps in the numbering.
TEST(Deck, ANonWaitingSubmitTakesNoCommitIdWhileTheQueueIsFull) {
  auto cfg = fast_config();
  cfg.event_queue_capacity = 1;
  std::promise<void> release;
  auto gate = release.get_future().share();
  RuntimeHooks hooks;
  std::atomic<int> seen{0};
  hooks.log_chain_sink = [&seen, gate](const LogRecord&) -> std::optional<std::string> {
    ++seen;
    gate.wait();
    return std::nullopt;
  };
  auto rt = DazaDeRuntime::start(cfg, std::make_shared<LoggingDispatcher>(), std::move(hooks));
  DeckClient deck(rt, std::make_shared<const identity::EntityKeypair>(op(4)), {});
  ASSERT_TRUE(rt->publish_log_line(1, 2, "holds the loop"));
  while (seen.load() == 0) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(rt->publish_log_line(1, 2, "fills the queue"));
  EXPECT_FALSE(deck.try_submit_admin(AdminEvent::node_event(AdminEventKind::Cordon, 1), "cordon"));
  release.set_value();
  std::optional<Result<ChainCommit, DazaDeError>> r;
  // Retries on the empty optional alone; a result that holds an error ends the loop too and is
  // caught by the assertion below.
  for (int i = 0; i < 2000 && !r; ++i) {
    r = deck.try_submit_admin(AdminEvent::node_event(AdminEventKind::Cordon, 1), "cordon");
    if (!r) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->commit_id, 1u) << "the refused attempt took no commit id";
  ASSERT_TRUE(rt->shutdown());
  auto closed = deck.try_submit_admin(AdminEvent::node_event(AdminEventKind::Cordon, 1), "cordon");
  ASSERT_TRUE(closed && !*closed);
  EXPECT_EQ(closed->error(), (DazaDeError{"loop_closed", "DazaDE loop has exited"}));
}

// No verifier is installed here, so the loop applies unsigned admin commands and audits them as
// Unverified with no operator ids, in the order of their commit ids.
TEST(Deck, AdminCommandsAreAuditedUnverifiedAndNumbered) {
  auto rt = DazaDeRuntime::start(fast_config(), std::make_shared<LoggingDispatcher>());
  DeckClient deck(rt, std::make_shared<identity::EntityKeypair>(op(1)), {});
  auto c1 = deck.submit_admin(AdminEvent::drain(1, duration_from_ms(1500)), "drain");
  auto c2 = deck.submit_admin(AdminEvent::drop_replicas(2, {1}), "drop_replicas");
  ASSERT_TRUE(c1 && c2);
  EXPECT_EQ(c1->commit_id, 1u);
  EXPECT_EQ(c2->commit_id, 2u);
  EXPECT_EQ(c2->event_kind, "drop_replicas");
  ASSERT_TRUE(snapshot_eventually(*rt, [](const DazaDeSnapshot& s) { return s.audit().size() == 2; }));
  const auto& rec = rt->snapshot()->audit()[0];
  EXPECT_EQ(rec.outcome.kind, AdminOutcomeKind::Unverified);
  EXPECT_TRUE(rec.operator_ids.empty());
  EXPECT_EQ(rec.event, AdminEvent::drain(1, duration_from_ms(1500)));
  ASSERT_TRUE(rt->shutdown());
  auto late = deck.submit_admin(AdminEvent::node_event(AdminEventKind::Cordon, 1), "cordon");
  EXPECT_EQ(late.error(), (DazaDeError{"loop_closed", "DazaDE loop has exited"}));
}

// Registers three operators and asks for two signatures in both places that check them: the deck
// before it sends, and the loop's verifier on arrival. The deck acts as operator a while b and c
// sign.
struct IceFixture : ::testing::Test {
  identity::EntityKeypair a = op(1), b = op(2), c = op(3);
  std::shared_ptr<OperatorRegistry> reg = std::make_shared<OperatorRegistry>();
  std::shared_ptr<DazaDeRuntime> rt;
  std::unique_ptr<DeckClient> deck;
  void SetUp() override {
    for (auto* k : {&a, &b, &c}) reg->insert(k->origin_hash(), k->entity_id().bytes);
    rt = DazaDeRuntime::start(fast_config(), std::make_shared<LoggingDispatcher>());
    // Installed before any message is sent; a commit handled without a verifier would be audited
    // as Unverified instead of accepted or rejected.
    rt->set_verifier(std::make_shared<AdminVerifier>(*reg, 2));
    deck = std::make_unique<DeckClient>(rt, std::make_shared<identity::EntityKeypair>(a), DeckClientConfig{2, 100},
                                        reg);
  }
  // Sends an IceCommit straight to the loop, the way a deck on another node would.
  AdminAuditRecord loop_verdict(IceCommit msg) {
    const size_t before = rt->snapshot()->audit().size();
    EXPECT_TRUE(rt->send_source(std::move(msg)));
    EXPECT_TRUE(snapshot_eventually(*rt, [&](const DazaDeSnapshot& s) { return s.audit().size() > before; }));
    return rt->snapshot()->audit().back();
  }
  IceAction restart() { return *IceAction::from_event(AdminEvent::force_restart_daemon({4, "indexer"})); }
};

TEST_F(IceFixture, TwoOperatorsCommitAndTheLoopAccepts) {
  auto sim = deck->simulate(restart(), unix_now_ns() / 1'000'000);
  auto payload = sim.signing_payload();
  auto r = deck->commit_ice(sim, {sign(b, payload), sign(c, payload)});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->event_kind, "force_restart_daemon");
  ASSERT_TRUE(snapshot_eventually(*rt, [](const DazaDeSnapshot& s) { return s.audit().size() == 1; }));
  const auto& rec = rt->snapshot()->audit()[0];
  EXPECT_EQ(rec.outcome.kind, AdminOutcomeKind::Accepted);
  // The record names the signers in the order their signatures were given, not the deck's own
  // identity a.
  EXPECT_EQ(rec.operator_ids, (std::vector<uint64_t>{b.origin_hash(), c.origin_hash()}));
}

TEST_F(IceFixture, DeckRefusals) {
  auto sim = deck->simulate(restart(), unix_now_ns() / 1'000'000);
  auto payload = sim.signing_payload();
  // Two signatures from b satisfy the plain count but give one distinct signer, hence the
  // different message from the single-signature case below.
  auto twice = deck->commit_ice(sim, {sign(b, payload), sign(b, payload)});
  EXPECT_EQ(twice.error(), (DazaDeError{"insufficient_signatures",
                                        "ICE commit requires 2 distinct operator signatures; got 1 distinct"}));
  auto one = deck->commit_ice(sim, {sign(b, payload)});
  EXPECT_EQ(one.error().message, "ICE commit requires 2 operator signatures; got 1");
  // The signer is registered and the count of two distinct operators is met, so the refusal comes
  // from checking the signature bytes themselves.
  OperatorSignature junk{b.origin_hash(), std::vector<uint8_t>(64, 7)};
  EXPECT_EQ(deck->commit_ice(sim, {junk, sign(c, payload)}).error().kind, "signature_invalid");
  // Nothing reached the loop.
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(rt->snapshot()->audit().empty());
}

TEST_F(IceFixture, LoopVerdictsOnTamperedAndStaleEnvelopes) {
  const uint64_t now = unix_now_ns() / 1'000'000;
  auto sim = deck->simulate(restart(), now);
  const BlastHash h = sim.blast_hash();
  // Signs for time t with the simulated hash h. A case can thus send a time other than the signed
  // one, or sign a stale time correctly so that the age is the ground for rejection.
  auto signed_at = [&](uint64_t t) {
    auto p = ice_proposal_signing_payload(sim.action, t, h);
    return std::vector<OperatorSignature>{sign(b, p), sign(c, p)};
  };
  // Signed for now but sent as now + 1: one millisecond changes the signed payload, so both
  // signatures stop matching.
  auto altered = loop_verdict(IceCommit{signed_at(now), sim.action, now + 1, h});
  EXPECT_EQ(altered.outcome.reject_kind, "signature_invalid");
  // Both uses give the same time, 305,001 ms before now, so the signatures match and the envelope
  // is rejected for its age.
  auto old = loop_verdict(IceCommit{signed_at(now - 300'001 - 5'000), sim.action, now - 300'001 - 5'000, h});
  EXPECT_EQ(old.outcome.reject_kind, "envelope_expired");
  auto ahead = loop_verdict(IceCommit{signed_at(now + 60'000), sim.action, now + 60'000, h});
  EXPECT_EQ(ahead.outcome.reject_kind, "envelope_from_future");
  // The signatures cover h, not the marker sent in its place, yet the verdict is
  // simulation_required: the loop looks for that marker before it checks signatures.
  auto unsimulated = loop_verdict(IceCommit{signed_at(now), sim.action, now, kSimulationRequired});
  EXPECT_EQ(unsimulated.outcome.reject_kind, "simulation_required");
  // The rejected commits above do not hold back the same action, which is accepted once its time,
  // hash and signatures agree.
  auto good = loop_verdict(IceCommit{signed_at(now), sim.action, now, h});
  EXPECT_EQ(good.outcome.kind, AdminOutcomeKind::Accepted);
}

// Without a registry the deck can count signatures but not verify them, and without a verifier the
// loop records the claimed signer ids as they came. The issue time of 1 ms goes through for the
// same reason: no verifier judges its age.
TEST(IceWithoutRegistry, SignaturesTravelAndAreAuditedUnverified) {
  auto rt = DazaDeRuntime::start(fast_config(), std::make_shared<LoggingDispatcher>());
  auto a = op(1);
  DeckClient deck(rt, std::make_shared<identity::EntityKeypair>(a), DeckClientConfig{0, 100});
  auto sim = deck.simulate(*IceAction::from_event(AdminEvent::thaw_cluster()), 1);
  auto none = deck.commit_ice(sim, {});
  ASSERT_TRUE(none) << "a threshold of 0 asks for no signature";
  EXPECT_EQ(none->commit_id, 1u);
  OperatorSignature random{77, std::vector<uint8_t>(64, 0x5a)};
  ASSERT_TRUE(deck.commit_ice(sim, {random}));
  ASSERT_TRUE(snapshot_eventually(*rt, [](const DazaDeSnapshot& s) { return s.audit().size() == 2; }));
  const auto& first = rt->snapshot()->audit()[0];
  EXPECT_EQ(first.outcome.kind, AdminOutcomeKind::Unverified);
  EXPECT_TRUE(first.operator_ids.empty());
  const auto& rec = rt->snapshot()->audit()[1];
  EXPECT_EQ(rec.outcome.kind, AdminOutcomeKind::Unverified);
  EXPECT_EQ(rec.operator_ids, std::vector<uint64_t>{77});
  // The count is enforced even with no registry, so a threshold of 1 refuses an empty list before
  // anything is sent.
  DeckClient strict(rt, std::make_shared<identity::EntityKeypair>(a), DeckClientConfig{1, 100});
  EXPECT_EQ(strict.commit_ice(sim, {}).error().message, "ICE commit requires 1 operator signatures; got 0");
}

// Works on a snapshot filled in by hand, with no runtime: node 9 already holds chain 3 and daemon
// 4 is backing off, and each of these adds a warning. The order of warnings matters, as the test
// reads the holder warning at index 1.
TEST(IceSimulation, WarningsFollowTheSnapshot) {
  DazaDeSnapshot s;
  s.replicas[3].holders = {9};
  DaemonStatus d;
  d.restart = RestartKind::BackingOff;
  s.daemons[4] = d;
  auto cut = simulate_blast(*IceAction::from_event(AdminEvent::force_cutover(3, 9)), s);
  ASSERT_EQ(cut.warnings.size(), 2u);
  EXPECT_EQ(cut.warnings[1].kind, DeckWarningKind::ForcedCutoverTargetAlreadyHolder);
  auto restart = simulate_blast(*IceAction::from_event(AdminEvent::force_restart_daemon({4, "x"})), s);
  EXPECT_EQ(restart.warnings.size(), 1u);
  auto thaw = simulate_blast(*IceAction::from_event(AdminEvent::thaw_cluster()), s);
  EXPECT_EQ(thaw.warnings, (std::vector<DeckWarning>{{DeckWarningKind::ThawHasNoFreezeToCancel}}));
  auto freeze = simulate_blast(*IceAction::from_event(AdminEvent::freeze_cluster(duration_from_ms(1500))), s);
  EXPECT_TRUE(freeze.affected_nodes.empty());
  // The simulated delay of a freeze is its own duration, here 1500 ms.
  EXPECT_EQ(freeze.estimated_drain_delay, duration_from_ms(1500));
}

TEST(AuditQuery, RecentNewestFirstAndFilters) {
  DazaDeSnapshot s;
  auto ring = std::make_shared<std::vector<AdminAuditRecord>>();
  // Record i has seq i and time i * 10, and the third is the one force event, so each filter has a
  // known answer.
  for (uint64_t i = 1; i <= 5; ++i) {
    ring->push_back({i, i * 10, i == 3 ? AdminEvent::freeze_cluster({}) : AdminEvent::node_event(
                                                                              AdminEventKind::InvalidatePlacement, 1),
                     {i}, AdminOutcome::unverified(), false});
  }
  s.admin_audit = ring;
  AuditFilter f;
  f.recent = 2;
  auto got = collect_audit(s, f);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].seq, 5u);
  EXPECT_EQ(got[1].seq, 4u);
  AuditFilter ice;
  ice.force_only = true;
  EXPECT_EQ(collect_audit(s, ice).size(), 1u);
  AuditFilter win;
  // Both ends of the window count: times 20, 30 and 40 match, which are records 2 to 4.
  win.window = {{20, 40}};
  EXPECT_EQ(collect_audit(s, win).size(), 3u);
}

}  // namespace
}  // namespace orv::dazade

namespace orv::dazade {
namespace {

// Committers and readers on many threads while the loop publishes 10^5
// snapshots: every snapshot read is whole (its audit ring numbered without
// gaps) and every commit id is unique.
TEST(RuntimeConcurrency, CommitsAndReadsDuringPublications) {
  auto cfg = fast_config();
  // At 20 microseconds per tick, 100,000 publications need at least 2 s.
  cfg.tick_interval = Duration{0, 20'000};
  auto rt = DazaDeRuntime::start(cfg, std::make_shared<LoggingDispatcher>());
  DeckClient deck(rt, std::make_shared<identity::EntityKeypair>(op(1)), {});
  constexpr uint64_t kPublications = 100'000;
  constexpr int kThreads = 8;
  // 8 threads with 16 commits make 128 audit records, below the ring's 256. Raising the product
  // above that would evict old records, and the check that numbering starts at 1 would fail.
  constexpr int kCommitsEach = 16;
  std::vector<std::vector<uint64_t>> ids(kThreads);
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      int committed = 0;
      const DazaDeSnapshot* last = nullptr;
      while (rt->ticks() < kPublications) {
        if (committed < kCommitsEach) {
          auto c = deck.submit_admin(AdminEvent::node_event(AdminEventKind::Cordon, 1), "cordon");
          // Each thread appends to its own inner vector and the outer one is never resized, so no
          // lock is needed; the ids are merged after the joins.
          if (c) ids[static_cast<size_t>(t)].push_back(c->commit_id);
          // Counts attempts, including failed ones, so a refused commit shows up later as a total
          // below 128.
          ++committed;
        }
        auto s = deck.status();
        if (s.get() == last) {
          std::this_thread::yield();
          continue;
        }
        last = s.get();
        const auto& audit = s->audit();
        for (size_t i = 0; i < audit.size(); ++i) {
          if (audit[i].seq != i + 1) torn = true;
        }
        if (StatusSummary::from_snapshot(*s).admin_audit_ring_depth != audit.size()) torn = true;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(torn.load());
  std::vector<uint64_t> all;
  for (const auto& v : ids) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kCommitsEach));
  // After sorting, equal ids would stand side by side, so finding no equal neighbours proves them
  // unique.
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "commit ids are unique";
  ASSERT_TRUE(rt->shutdown());
}

}  // namespace
}  // namespace orv::dazade
