/*
 * Exercises the SDK against a real runtime, with a second pair of tests that drive the dispatcher
 * and the start checks directly. The fixture starts an SDK for node 7 with a 5 ms tick and offers
 * helpers that register a do-nothing daemon, wait for its next event and shut it down gracefully.
 * Events are provoked by admin commits sent through the runtime, or put straight into the router
 * where a test needs exact queue contents. Long timeouts are upper bounds for slow machines, not
 * expected waits. The last test runs registration and broadcasts in parallel.
 */
#include "dazade/daemon_sdk.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/async.h"
#include "dazade/deck.h"

namespace orv::dazade {
namespace {

using namespace std::chrono_literals;

// A daemon with a name and no behaviour: process() succeeds with no output, so what a test sees in
// the queues comes from the SDK.
struct Quiet : compute::MeshDaemon {
  std::string n;
  explicit Quiet(std::string name) : n(std::move(name)) {}
  std::string name() const override { return n; }
  Result<std::vector<std::vector<uint8_t>>, std::string> process(const compute::CausalEvent&) override { return {}; }
};

// The same n gives the same seed and so the same origin hash; tests use this to register one
// identity twice or to compute an id without a handle.
std::shared_ptr<const identity::EntityKeypair> key(uint8_t n) {
  std::array<uint8_t, 32> seed{};
  seed.fill(n);
  return std::make_shared<const identity::EntityKeypair>(
      identity::EntityKeypair::from_seed(std::span<const uint8_t, 32>(seed)));
}

DazaDeConfig config() {
  DazaDeConfig c;
  // The maintenance events in these tests name node 7 and have to match this value to concern the
  // local node.
  c.this_node = 7;
  c.tick_interval = duration_from_ms(5);
  return c;
}

class SdkTest : public ::testing::Test {
 protected:
  void SetUp() override { sdk = start(kDefaultControlCapacity); }
  void TearDown() override {
    // The result is ignored because a test may already have shut this SDK down.
    if (sdk) (void)sdk->shutdown();
  }
  static std::shared_ptr<DazaDeDaemonSdk> start(uint64_t capacity) {
    auto r = DazaDeDaemonSdk::start(config(), capacity);
    EXPECT_TRUE(r);
    return *r;
  }
  DazaDeDaemonHandleCore reg(DazaDeDaemonSdk& s, uint8_t seed, std::string name) {
    auto r = s.register_daemon(std::make_unique<Quiet>(std::move(name)), key(seed));
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    // The handle cannot be copied, so it is moved out of the result.
    return std::move(*r);
  }
  std::optional<ControlEvent> next(DazaDeDaemonHandleCore& h, std::optional<uint64_t> timeout_ms) {
    auto r = block_on(*rt, h.next_control(timeout_ms));
    // Checks that the coroutine ran to its end; an empty event inside is a valid answer left to
    // the caller.
    EXPECT_TRUE(r);
    return *r;
  }
  void shutdown(DazaDeDaemonHandleCore h, std::chrono::milliseconds grace) {
    ASSERT_TRUE(block_on(*rt, DazaDeDaemonHandleCore::graceful_shutdown(std::move(h), grace)));
  }

  // Declared before sdk and therefore destroyed after it.
  std::unique_ptr<Runtime> rt = std::move(*Runtime::create({.worker_threads = 2}));
  std::shared_ptr<DazaDeDaemonSdk> sdk;
};

TEST_F(SdkTest, SecondRegistrationOfAnIdentityFailsAndTheFirstKeepsItsQueue) {
  auto first = reg(*sdk, 1, "first");
  auto again = sdk->register_daemon(std::make_unique<Quiet>("second"), key(1));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, "register_failed");
  EXPECT_EQ(again.error().message, "daemon " + compute::hex_u64(key(1)->origin_hash()) + " already registered");
  // The first handle must still receive this notice, which shows that the refused registration did
  // not replace its route.
  ASSERT_TRUE(sdk->runtime()->send_source(AdminCommit{AdminEvent::enter_maintenance(7, duration_from_ms(1500))}));
  auto e = next(first, 10'000);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, ControlKind::DrainStart);
  EXPECT_LE(e->grace_period_ms, 1500u);
  EXPECT_EQ(sdk->registry()->size(), 1u);
}

TEST_F(SdkTest, MaintenanceReachesEveryDaemonThroughTheDeck) {
  auto a = reg(*sdk, 1, "a");
  auto b = reg(*sdk, 2, "b");
  DeckClient deck(sdk->runtime(), key(9), {});
  ASSERT_TRUE(deck.submit_admin(AdminEvent::enter_maintenance(7, duration_from_ms(1500)), "enter_maintenance"));
  for (auto* h : {&a, &b}) {
    auto e = next(*h, 10'000);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, ControlKind::DrainStart);
    // The grace is what is left of the 1500 ms when the notice goes out, hence a range and not an
    // exact value.
    EXPECT_GT(e->grace_period_ms, 0u);
    EXPECT_LE(e->grace_period_ms, 1500u);
  }
}

TEST_F(SdkTest, ZeroTimeoutTakesOnlyWhatIsQueuedAndAClosedQueueAnswersNothing) {
  auto h = reg(*sdk, 1, "d");
  // Registered after h, so a broadcast offers to it second: once the witness has its event, h's
  // queue is known to hold one too, and the zero timeout below cannot race with the loop.
  auto witness = reg(*sdk, 2, "w");
  EXPECT_FALSE(next(h, 0));
  EXPECT_FALSE(h.try_next_control());
  DeckClient deck(sdk->runtime(), key(9), {});
  ASSERT_TRUE(deck.submit_admin(AdminEvent::enter_maintenance(7, duration_from_ms(1500)), "enter_maintenance"));
  ASSERT_TRUE(next(witness, 10'000));  // one broadcast fills both queues
  auto queued = next(h, 0);
  ASSERT_TRUE(queued) << "a queued event wins over a zero timeout";
  EXPECT_EQ(queued->kind, ControlKind::DrainStart);
  h.unregister();
  auto t0 = std::chrono::steady_clock::now();
  // Without a timeout this would wait for ever if unregister() had not closed the queue.
  EXPECT_FALSE(next(h, std::nullopt)) << "the route is gone: the queue is closed";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_FALSE(sdk->registry()->get(h.daemon_id()));
}

TEST_F(SdkTest, AFullQueueCountsTheDroppedEventAndNeverBlocks) {
  auto small = start(0);  // 0 becomes 1
  ASSERT_EQ(small->control_capacity(), 1u);
  auto h = reg(*small, 1, "d");
  auto other = reg(*small, 2, "e");
  // With room for one event, this fills both queues. Draining just the second lets the next
  // broadcast reach it while h drops it, so the total is 1.
  small->router()->broadcast(ControlEvent{ControlKind::BackpressureOn, 0.8f, 0});
  ASSERT_TRUE(other.try_next_control());
  small->router()->broadcast(ControlEvent{ControlKind::BackpressureOff, 0, 0});
  EXPECT_EQ(small->dropped_control_events(), 1u) << "h's queue of one still held the first event";
  auto first = h.try_next_control();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (ControlEvent{ControlKind::BackpressureOn, 0.8f, 0}));
  EXPECT_EQ(other.try_next_control()->kind, ControlKind::BackpressureOff);
  h.unregister();
  EXPECT_EQ(small->dropped_control_events(), 0u) << "an unregistered daemon no longer counts";
  (void)small->shutdown();
}

TEST_F(SdkTest, GracefulShutdownWithZeroGraceUnregistersAtOnce) {
  auto h = reg(*sdk, 1, "d");
  // Taken now because the handle is moved into the shutdown below.
  const uint64_t id = h.daemon_id();
  auto t0 = std::chrono::steady_clock::now();
  shutdown(std::move(h), 0ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_FALSE(sdk->registry()->get(id));
  EXPECT_EQ(sdk->dropped_control_events(), 0u);
}

// The daemon leaves at about 120 ms. Checks fall near 0, 50, 100 and 150 ms, so the wait should
// end around the fourth one.
TEST_F(SdkTest, GracefulShutdownEndsSoonAfterTheDaemonLeaves) {
  auto h = reg(*sdk, 1, "d");
  const uint64_t id = h.daemon_id();
  std::thread leaver([&] {
    std::this_thread::sleep_for(120ms);
    (void)sdk->registry()->unregister(id);
  });
  auto t0 = std::chrono::steady_clock::now();
  shutdown(std::move(h), 10s);
  leaver.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "ended at a 50 ms check, not after the 10 s grace";
}

TEST_F(SdkTest, AHandleUnregistersOnceSoALaterRegistrationSurvivesItsDrop) {
  // Held in an optional so that reset() can run the destructor at a chosen point.
  std::optional<DazaDeDaemonHandleCore> old(reg(*sdk, 1, "old"));
  old->unregister();
  auto fresh = reg(*sdk, 1, "fresh");
  old.reset();  // a second unregister would remove the fresh daemon
  EXPECT_TRUE(sdk->registry()->get(fresh.daemon_id()));
  { auto dropped = reg(*sdk, 2, "dropped"); }
  EXPECT_FALSE(sdk->registry()->get(key(2)->origin_hash())) << "dropping a handle unregisters";
}

TEST_F(SdkTest, ARouteReplacedUnderItsIdStillHearsBroadcasts) {
  auto old = reg(*sdk, 1, "old");
  // The registry lost the daemon without its handle: the same identity can
  // register again, and its route replaces the old one under the id.
  ASSERT_TRUE(sdk->registry()->unregister(old.daemon_id()));
  auto fresh = reg(*sdk, 1, "fresh");
  // The broadcast list now holds two entries for one id, the old and the fresh, and offers to
  // both.
  sdk->router()->broadcast(ControlEvent{ControlKind::BackpressureOn, 0.5f, 0});
  EXPECT_TRUE(fresh.try_next_control());
  EXPECT_TRUE(old.try_next_control()) << "the broadcast list keeps the replaced entry";
  sdk->router()->deliver(old.daemon_id(), ControlEvent{ControlKind::DrainFinish, 0, 0});
  EXPECT_TRUE(fresh.try_next_control()) << "targeted delivery goes to the route under the id";
  EXPECT_FALSE(old.try_next_control());
}

TEST(SdkDispatcher, StopDaemonPastItsDeadlineSendsShutdownWithNoGrace) {
  // The clock stands at 10 s. A deadline of 9 s has passed and gives a grace of 0; one of 12.5 s
  // leaves 2500 ms.
  auto clock = std::make_shared<ManualClock>(10'000'000'000);
  auto router = std::make_shared<ControlRouter>();
  auto entry = std::make_shared<ControlEntry>(4);
  Channel<ControlEvent> rx = entry->queue;
  // The test keeps its own pointer to the entry, so the queue stays open and an empty read means
  // that nothing was sent.
  router->insert(5, entry);
  auto log = std::make_shared<LoggingDispatcher>();
  SdkActionDispatcher d(router, log, clock);
  DazaDeAction stop;
  stop.kind = ActionKind::StopDaemon;
  stop.daemon = {5, "d"};
  stop.deadline = 9'000'000'000;
  ASSERT_TRUE(d.dispatch(stop));
  stop.deadline = 12'500'000'000;
  ASSERT_TRUE(d.dispatch(stop));
  DazaDeAction other;
  other.kind = ActionKind::MarkAvoid;
  ASSERT_TRUE(d.dispatch(other));
  EXPECT_EQ(*rx.try_receive(), (ControlEvent{ControlKind::Shutdown, 0, 0}));
  EXPECT_EQ(*rx.try_receive(), (ControlEvent{ControlKind::Shutdown, 0, 2500}));
  EXPECT_FALSE(rx.try_receive()) << "only StopDaemon reaches daemons";
  EXPECT_EQ(log->actions().size(), 3u) << "every action is recorded";
}

TEST(SdkStart, RefusesWhatTheRuntimeCannotRun) {
  // The bound is exclusive: the maximum itself is already refused.
  auto huge = DazaDeDaemonSdk::start(config(), kMaxQueueCapacity);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind, "invalid_config");
  EXPECT_NE(huge.error().message.find("control_capacity"), std::string::npos);
  auto c = config();
  // A zero tick interval is turned down by the configuration check, before any runtime is started.
  c.tick_interval = {};
  auto zero = DazaDeDaemonSdk::start(c);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind, "invalid_config");
}

TEST_F(SdkTest, LogLinesReachTheRingAndAreRefusedOnceTheLoopEnds) {
  auto h = reg(*sdk, 1, "d");
  ASSERT_TRUE(h.publish_log(3, "hello"));
  // The handle outlives the loop on purpose: it must get an error back, not hang or lose the line
  // silently.
  ASSERT_TRUE(sdk->shutdown());
  auto late = h.publish_log(3, "late");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, "loop_closed");
}

}  // namespace
}  // namespace orv::dazade

namespace orv::dazade {
namespace {

// Four threads make 50 registrations apiece while another broadcasts and sums the drop counters
// without pause. A queue of two makes full queues likely, so offers, drops, route removal and
// queue closing overlap.
TEST(SdkConcurrency, RegisteringLeavingAndBroadcastingFromManyThreads) {
  auto started = DazaDeDaemonSdk::start(config(), 2);
  ASSERT_TRUE(started);
  auto sdk = *started;
  std::atomic<bool> stop{false};
  std::thread broadcaster([&] {
    while (!stop) {
      sdk->router()->broadcast(ControlEvent{ControlKind::BackpressureOn, 0.5f, 0});
      (void)sdk->dropped_control_events();
    }
  });
  std::vector<std::thread> daemons;
  for (uint8_t t = 0; t < 4; ++t) {
    daemons.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        // Each thread has its own identity, 10 to 13, so a failed registration would mean that the
        // previous round had not left completely.
        auto r = sdk->register_daemon(std::make_unique<Quiet>("d"), key(static_cast<uint8_t>(10 + t)));
        ASSERT_TRUE(r);
        while (r->try_next_control()) {
        }
        // Odd rounds leave by the explicit call, even ones by the handle's destructor at the end
        // of the round.
        if (round % 2) r->unregister();
      }
    });
  }
  // The daemon threads are joined first, so broadcasts continue until the last of them has left.
  for (auto& d : daemons) d.join();
  stop = true;
  broadcaster.join();
  EXPECT_EQ(sdk->registry()->size(), 0u);
  EXPECT_EQ(sdk->dropped_control_events(), 0u) << "no route is left to count";
  ASSERT_TRUE(sdk->shutdown());
}

}  // namespace
}  // namespace orv::dazade
