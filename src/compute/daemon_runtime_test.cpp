/*
 * Tests the runtime without a mesh node, so deliveries take the local path: errors by state, one
 * daemon's life from spawn to shutdown, observers, chunk admission and spawns racing shutdown.
 * Each test makes its own RuntimeFixture, which knows the kind "tally" but stays Idle until
 * start(). Tally adds up the first payload bytes and gives the sum as both output and snapshot, so
 * expected values follow from the events fed in.
 */
#include "compute/daemon_runtime.h"

#include <gtest/gtest.h>

#include <thread>

#include "compute/test_keys.h"

namespace orv::compute {
namespace {

using testing::keypair;

// The sum is cut to one byte on the way out, so the tests keep it below 256. Events 5 and then 1
// give the outputs 5 and 6. An empty payload fails before the sum changes.
struct Tally : MeshDaemon {
  uint64_t sum = 0;
  std::string name() const override { return "tally"; }
  Result<std::vector<std::vector<uint8_t>>, std::string> process(const CausalEvent& e) override {
    if (e.payload.empty()) return std::unexpected(std::string("empty payload"));
    sum += e.payload[0];
    return std::vector<std::vector<uint8_t>>{{static_cast<uint8_t>(sum)}};
  }
  std::optional<std::vector<uint8_t>> snapshot() const override { return std::vector<uint8_t>{static_cast<uint8_t>(sum)}; }
};

// Zero stands for an empty payload, the way to make Tally fail. The link is the same for every
// event, and the tests still expect several of them to be accepted by one daemon.
CausalEvent event(uint8_t b) {
  CausalEvent e;
  e.link = CausalLink{0x5151, 0, 1, 0};
  if (b) e.payload = {b};
  return e;
}

std::string error_text(const DaemonRuntimeError& e) { return e.display(); }

struct RuntimeFixture {
  DaemonRuntime rt;
  // Uses EXPECT because the ASSERT macros return from the function, which a constructor does not
  // allow.
  RuntimeFixture() { EXPECT_TRUE(rt.register_factory("tally", [] { return std::make_unique<Tally>(); })); }
};

// Runs each operation on a runtime never started and on one shut down, and compares the exact
// error text; an empty text means success.
TEST(DaemonRuntime, StateRulesOfEveryOperation) {
  const std::string not_ready = "daemon runtime is not ready — call DaemonRuntime::start() first";
  const std::string shut = "daemon runtime has been shut down";
  RuntimeFixture idle;
  RuntimeFixture down;
  ASSERT_TRUE(down.rt.start());
  down.rt.shutdown();
  const uint64_t origin = keypair(1).origin_hash();
  struct Case {
    const char* name;
    std::function<std::optional<DaemonRuntimeError>(DaemonRuntime&)> op;
    std::string idle_text, down_text;
  };
  // Drops the differing success types, so that all operations fit the one signature in Case.
  auto err = [](auto r) -> std::optional<DaemonRuntimeError> {
    if (r) return std::nullopt;
    return r.error();
  };
  // stop() is the exception: nothing was ever hosted under this origin, yet after shutdown a
  // missing daemon counts as stopped.
  const Case cases[] = {
      {"spawn", [&](DaemonRuntime& r) { return err(r.spawn("tally", keypair(1))); }, not_ready, shut},
      {"snapshot", [&](DaemonRuntime& r) { return err(r.snapshot(origin)); }, not_ready, shut},
      {"deliver", [&](DaemonRuntime& r) { return err(r.deliver(origin, event(1))); }, not_ready, shut},
      {"stop", [&](DaemonRuntime& r) { return err(r.stop(origin)); }, not_ready, ""},
  };
  for (const auto& c : cases) {
    auto a = c.op(idle.rt);
    EXPECT_EQ(a ? error_text(*a) : "", c.idle_text) << c.name;
    auto b = c.op(down.rt);
    EXPECT_EQ(b ? error_text(*b) : "", c.down_text) << c.name;
  }
  auto again = down.rt.start();
  ASSERT_FALSE(again);
  EXPECT_EQ(error_text(again.error()), shut);
  EXPECT_FALSE(down.rt.is_ready());
  // Registration inserts before it looks at the state, so the lookup below checks that the refused
  // kind was taken out again.
  auto late_kind = down.rt.register_factory("late", [] { return std::make_unique<Tally>(); });
  ASSERT_FALSE(late_kind);
  EXPECT_FALSE(down.rt.factory_for_kind("late"));
}

TEST(DaemonRuntime, SpawnDeliverSnapshotStop) {
  RuntimeFixture f;
  ASSERT_TRUE(f.rt.start());
  ASSERT_TRUE(f.rt.start());  // a second start is a no-op
  auto h = f.rt.spawn("tally", keypair(2));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->origin_hash, keypair(2).origin_hash());
  EXPECT_EQ(h->entity_id, keypair(2).entity_id());
  EXPECT_EQ(f.rt.daemon_count(), 1u);
  EXPECT_TRUE(f.rt.origin_factories()->contains(h->origin_hash));

  auto out = f.rt.deliver(h->origin_hash, event(5));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 1u);
  // The sum starts at 0, so the first event of 5 yields 5, as the first output in the daemon's
  // chain.
  EXPECT_EQ((*out)[0].payload, std::vector<uint8_t>{5});
  EXPECT_EQ((*out)[0].link.sequence, 1u);
  auto snap = f.rt.snapshot(h->origin_hash);
  ASSERT_TRUE(snap && *snap);
  EXPECT_EQ(*(*snap)->state, std::vector<uint8_t>{5});
  EXPECT_EQ((*snap)->through_seq, 1u);

  // The refusal comes from the factory table, before a second daemon reaches the registry. The
  // count and the delivery below show that undoing it did not harm the first daemon.
  auto dup = f.rt.spawn("tally", keypair(2));
  ASSERT_FALSE(dup);
  EXPECT_EQ(error_text(dup.error()), "daemon process failed: factory for origin_hash " + hex_u64(h->origin_hash) + " already registered");
  EXPECT_EQ(f.rt.daemon_count(), 1u);
  EXPECT_TRUE(f.rt.deliver(h->origin_hash, event(1)));

  auto unknown = f.rt.spawn("nope", keypair(3));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(error_text(unknown.error()), "no factory registered for kind 'nope'");
  auto twice = f.rt.register_factory("tally", [] { return std::make_unique<Tally>(); });
  ASSERT_FALSE(twice);
  EXPECT_EQ(error_text(twice.error()), "factory for kind 'tally' is already registered");

  ASSERT_TRUE(f.rt.stop(h->origin_hash));
  EXPECT_FALSE(f.rt.origin_factories()->contains(h->origin_hash));
  // While Ready, a second stop is an error, unlike the stop after shutdown further down.
  auto gone = f.rt.stop(h->origin_hash);
  ASSERT_FALSE(gone);
  EXPECT_EQ(error_text(gone.error()), "daemon not found: " + hex_u64(h->origin_hash));
  auto lost = f.rt.deliver(h->origin_hash, event(1));
  ASSERT_FALSE(lost);
  EXPECT_EQ(error_text(lost.error()), "daemon not found: " + hex_u64(h->origin_hash));

  // Left running on purpose for shutdown() to sweep, both from the registry and from the factory
  // table.
  ASSERT_TRUE(f.rt.spawn("tally", keypair(4)));
  f.rt.shutdown();
  EXPECT_EQ(f.rt.daemon_count(), 0u);
  EXPECT_FALSE(f.rt.origin_factories()->contains(keypair(4).origin_hash()));
  EXPECT_TRUE(f.rt.stop(keypair(4).origin_hash()));  // idempotent while shutting down
  EXPECT_TRUE(f.rt.factory_for_kind("tally"));        // kinds survive shutdown
}

TEST(DaemonRuntime, ObserversSeeProcessedEventsInRegistrationOrder) {
  RuntimeFixture f;
  ASSERT_TRUE(f.rt.start());
  auto h = *f.rt.spawn("tally", keypair(5));
  std::vector<std::string> seen;
  const uint64_t first = f.rt.add_delivery_observer(h.origin_hash, [&](const CausalEvent& e, uint64_t) {
    seen.push_back("a" + std::to_string(e.payload[0]));
  });
  // Declared before the lambda that captures it by reference; the id is assigned before the first
  // delivery, so the observer removes the right entry.
  uint64_t second = 0;
  second = f.rt.add_delivery_observer(h.origin_hash, [&](const CausalEvent& e, uint64_t) {
    seen.push_back("b" + std::to_string(e.payload[0]));
    // Removing oneself from inside the call must not deadlock.
    f.rt.remove_delivery_observer(h.origin_hash, second);
  });
  EXPECT_LT(first, second);
  // Both observers run, giving a3 and b3, and the second removes itself. The next success gives
  // only a4, and the event of 6 finds nobody left.
  ASSERT_TRUE(f.rt.deliver(h.origin_hash, event(3)));
  ASSERT_FALSE(f.rt.deliver(h.origin_hash, event(0)));  // a failed event reaches no observer
  ASSERT_TRUE(f.rt.deliver(h.origin_hash, event(4)));
  f.rt.remove_delivery_observer(h.origin_hash, first);
  // Removing the first observer emptied the list and dropped the origin, so this call meets an
  // unknown origin and must do nothing.
  f.rt.remove_delivery_observer(h.origin_hash, 999);
  ASSERT_TRUE(f.rt.deliver(h.origin_hash, event(6)));
  EXPECT_EQ(seen, (std::vector<std::string>{"a3", "b3", "a4"}));
}

}  // namespace
}  // namespace orv::compute

namespace orv::compute {
namespace {

// Spawning creates the factory entry that the reassembler's predicate looks for; the stranger has
// none, so its chunk is refused and the count stays at 1.
TEST(DaemonRuntime, ChunksAreBufferedOnlyForOriginsWithAFactoryEntry) {
  RuntimeFixture f;
  ASSERT_TRUE(f.rt.start());
  const uint64_t expected = f.rt.spawn("tally", keypair(7))->origin_hash;
  const uint64_t stranger = keypair(8).origin_hash();
  const std::vector<uint8_t> bytes(10, 1);
  EXPECT_TRUE(f.rt.reassembler().add(SnapshotChunk{expected, 1, 0, 2, bytes}));
  auto refused = f.rt.reassembler().add(SnapshotChunk{stranger, 1, 0, 2, bytes});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, SnapshotReassemblyError::Kind::UnexpectedOrigin);
  EXPECT_EQ(f.rt.reassembler().daemon_count(), 1u);
}

TEST(DaemonRuntime, SpawnsRacingShutdownLeaveNothingBehind) {
  // The outcome depends on thread timing, so each round gives the race another chance to fall
  // differently.
  for (int round = 0; round < 20; ++round) {
    RuntimeFixture f;
    ASSERT_TRUE(f.rt.start());
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&, t] {
        // The keys run from 1 to 30 without repeats (t = 2, i = 9 gives 30), so no spawn fails as
        // a duplicate. Results are ignored, since a spawn may succeed or be refused depending on
        // when shutdown runs.
        for (int i = 0; i < 10; ++i) (void)f.rt.spawn("tally", keypair(static_cast<uint8_t>(1 + t * 10 + i)));
      });
    }
    threads.emplace_back([&] { f.rt.shutdown(); });
    for (auto& th : threads) th.join();
    // Holds for every interleaving: a daemon registered in time is swept by shutdown(), a later
    // one is removed by its own spawn. The loop below checks the factory entries in the same way.
    EXPECT_EQ(f.rt.daemon_count(), 0u) << round;
    for (int k = 1; k <= 30; ++k) {
      EXPECT_FALSE(f.rt.origin_factories()->contains(keypair(static_cast<uint8_t>(k)).origin_hash())) << round;
    }
  }
}

}  // namespace
}  // namespace orv::compute
