#include "dazade/compute_hooks.h"

#include <gtest/gtest.h>

#include <thread>

#include "compute/migration.h"
#include "dazade/action.h"
#include "mesh/test_support.h"

namespace orv::dazade {
namespace {

using namespace std::chrono_literals;
using mesh::testing::build;
using mesh::testing::eventually;
using mesh::testing::pair_up;
using mesh::testing::random_psk;
using mesh::testing::test_config;
using mesh::testing::TestRuntime;

struct Hold : compute::MeshDaemon {
  uint64_t n = 0;
  std::string name() const override { return "hold"; }
  Result<std::vector<std::vector<uint8_t>>, std::string> process(const compute::CausalEvent&) override {
    ++n;
    return std::vector<std::vector<uint8_t>>{};
  }
  std::optional<std::vector<uint8_t>> snapshot() const override { return std::vector<uint8_t>(8, uint8_t(n)); }
};

// A hosts the daemon, B expects it from A alone, C orchestrates with a
// DazaDE loop beside its runtime. C's relayed snapshot chunks are refused
// by B, so the migration stays live in transfer until something ends it.
struct Stage {
  TestRuntime rt;
  SecretKey32 psk = random_psk();
  std::shared_ptr<mesh::MeshNode> a, b, c;
  std::shared_ptr<compute::DaemonRuntime> ra, rb, rc;
  std::shared_ptr<DazaDeRuntime> loop;
  uint64_t origin = 0;

  Stage() {
    a = build(rt, test_config(psk));
    b = build(rt, test_config(psk));
    c = build(rt, test_config(psk));
    pair_up(rt, a, b);
    pair_up(rt, c, a);
    pair_up(rt, c, b);
    for (auto& n : {a, b, c}) n->start(rt.runtime());
    compute::DaemonRuntimeOptions on_a;
    on_a.orchestrator_authorization = 1;
    on_a.orchestrator_allow_list = {c->node_id()};
    ra = std::make_shared<compute::DaemonRuntime>(a, on_a);
    rb = std::make_shared<compute::DaemonRuntime>(b);
    rc = std::make_shared<compute::DaemonRuntime>(c);
    for (auto& r : {ra, rb, rc}) {
      EXPECT_TRUE(r->start());
      EXPECT_TRUE(r->register_factory("hold", [] { return std::make_unique<Hold>(); }));
    }
    std::array<uint8_t, 32> seed{};
    seed.fill(0xe7);
    auto kp = identity::EntityKeypair::from_seed(std::span<const uint8_t, 32>(seed));
    origin = ra->spawn("hold", kp)->origin_hash;
    EXPECT_TRUE(rb->expect_migration("hold", std::make_shared<const identity::EntityKeypair>(kp), a->node_id()));
    RuntimeHooks hooks;
    attach_compute_runtime(hooks, rc);
    DazaDeConfig config;
    config.this_node = c->node_id();
    config.tick_interval = duration_from_ms(5);
    loop = DazaDeRuntime::start(config, std::make_shared<LoggingDispatcher>(), std::move(hooks));
  }
  ~Stage() {
    loop.reset();
    for (auto& r : {ra, rb, rc}) r->shutdown();
    ra.reset();
    rb.reset();
    rc.reset();
    for (auto& n : {a, b, c}) rt.block_on(n->shutdown());
  }
  std::string published_json() {
    auto s = loop->snapshot();
    return s ? s->to_json() : std::string();
  }
};

TEST(ComputeHooks, SnapshotsListLiveMigrationsAndAKillAbortsThem) {
  Stage s;
  auto h = s.rc->start_migration(s.origin, s.a->node_id(), s.b->node_id());
  ASSERT_TRUE(h) << h.error().display();
  ASSERT_TRUE(eventually([&] { return s.rc->migration_phase(s.origin) == compute::MigrationPhase::Transfer; }, 30s));

  // The loop's snapshot carries the record with every key, in order.
  const std::string head = "{\"daemon_origin\":" + std::to_string(s.origin) + ",\"phase\":\"Transfer\",\"elapsed_ms\":";
  ASSERT_TRUE(eventually([&] { return s.published_json().find(head) != std::string::npos; }, 10s))
      << s.published_json();
  const std::string json = s.published_json();
  const size_t at = json.find(head);
  std::vector<std::string> keys = {"daemon_origin", "phase",   "elapsed_ms",   "source_node",    "target_node",
                                   "age_in_phase_ms", "snapshot_bytes", "retries", "progress_pct", "buffered_events"};
  size_t last = at;
  for (const auto& k : keys) {
    const size_t p = json.find("\"" + k + "\":", at);
    ASSERT_NE(p, std::string::npos) << k;
    EXPECT_GE(p, last) << k;
    last = p;
  }
  EXPECT_NE(json.find("\"source_node\":" + std::to_string(s.a->node_id()), at), std::string::npos);
  EXPECT_NE(json.find("\"target_node\":" + std::to_string(s.b->node_id()), at), std::string::npos);
  auto status = migration_status(s.rc->in_flight_migrations().at(0));
  EXPECT_EQ(status.daemon_origin, s.origin);
  EXPECT_EQ(status.phase, "Transfer");

  // An ICE KillMigration goes through the loop to the orchestrator.
  auto action = IceAction::from_event(AdminEvent::kill_migration(s.origin));
  ASSERT_TRUE(action);
  ASSERT_TRUE(s.loop->send_source(IceCommit{{}, *action, 0, {}}));
  auto w = h->wait_with_timeout(30'000);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().display(), "migration failed: state failed: aborted by operator");
  EXPECT_EQ(s.rb->daemon_count(), 0u);
  EXPECT_EQ(s.rb->reassembler().daemon_count(), 0u);
  EXPECT_TRUE(eventually([&] {
    compute::CausalEvent e;
    e.payload = {1};
    return bool(s.ra->deliver(s.origin, e));
  }, 10s));
  EXPECT_TRUE(eventually([&] { return s.published_json().find("\"in_flight_migrations\":[]") != std::string::npos; },
                         10s));
  // A kill of what no longer runs is recorded as a failure of the loop.
  ASSERT_TRUE(s.loop->send_source(IceCommit{{}, *action, 0, {}}));
  EXPECT_TRUE(eventually([&] {
    auto snap = s.loop->snapshot();
    if (!snap) return false;
    for (const auto& f : snap->recent_failures) {
      if (f.reason.find("migration-abort dispatcher failed: migration failed: daemon " +
                         compute::hex_u64(s.origin) + " not found") != std::string::npos)
        return true;
    }
    return false;
  }, 10s));
}

TEST(ComputeHooks, AGoneRuntimeListsNothingAndRefusesKills) {
  RuntimeHooks hooks;
  {
    auto rt = std::make_shared<compute::DaemonRuntime>();
    attach_compute_runtime(hooks, rt);
    EXPECT_TRUE(hooks.migrations().empty());
  }
  EXPECT_TRUE(hooks.migrations().empty());
  EXPECT_EQ(hooks.migration_aborter(7), "the daemon runtime is gone");
}

}  // namespace
}  // namespace orv::dazade
