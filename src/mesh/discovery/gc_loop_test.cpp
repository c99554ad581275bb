// The GC loop over a real node: a pingwave-discovered node stays while it is
// exactly at the age limit and leaves, counted, the first pass after that.
// Ages move on an injected clock; the loop ticks on a short test interval.
#include <gtest/gtest.h>

#include "mesh/org/org_routing_host.h"
#include "mesh/test_support.h"
#include "org/audience_registry.h"
#include "org/test_support.h"
#include "support/temp_dir.h"

namespace orv::mesh {
namespace {

using namespace testing;

// A node's configuration on the injected `clock`, its GC loop ticking every
// 10 ms.
template <class Psk>
MeshConfig gc_config(const Psk& psk, std::shared_ptr<ManualClock> clock) {
  auto c = test_config(psk);
  c.clock = std::move(clock);
  c.capability_gc_interval = 10ms;
  return c;
}

// True once `n` more GC passes than now have run on `node`.
bool passes_run(MeshNode& node, uint64_t n) {
  const uint64_t from = node.counters().gc_passes.load();
  return eventually([&] { return node.counters().gc_passes.load() >= from + n; });
}

TEST(MeshGcLoop, DiscoveredNodesLeaveOnlyPastTheAgeLimit) {
  TestRuntime rt;
  const auto psk = random_psk();
  auto clock = std::make_shared<ManualClock>();
  auto node = build(rt, gc_config(psk, clock));
  TestPeer peer;
  accept_test_peer(rt, node, peer, psk);
  node->start(rt.runtime());
  const auto& counters = node->counters();

  peer.socket().send_to(pingwave_bytes(4242, 1), loopback(node));
  ASSERT_TRUE(eventually([&] { return node->discovery().discovered_nodes() == 1; }));

  // Exactly at the limit: passes run and the node stays.
  clock->advance_ns(to_ns(NodeDiscovery::kDiscoveredNodeMaxAge));
  ASSERT_TRUE(passes_run(*node, 2));
  EXPECT_EQ(node->discovery().discovered_nodes(), 1u);
  EXPECT_EQ(counters.discovered_evictions.load(), 0u);

  // A nanosecond past it: gone at the next pass, and counted once.
  clock->advance_ns(1);
  ASSERT_TRUE(eventually([&] { return node->discovery().discovered_nodes() == 0; }));
  EXPECT_EQ(counters.discovered_evictions.load(), 1u);
  ASSERT_TRUE(passes_run(*node, 2));
  EXPECT_EQ(counters.discovered_evictions.load(), 1u);
  rt.block_on(node->shutdown());
}

// An admitted announcement key stays in the duplicate cache until it is
// 600 s old, whatever the GC interval and the heartbeat period, and leaves
// with the first GC pass after that.
TEST(MeshGcLoop, SeenAnnouncementsLeaveAtTenMinutes) {
  TestRuntime rt;
  auto clock = std::make_shared<ManualClock>();
  auto c = gc_config(random_psk(), clock);
  c.heartbeat_interval = 10ms;
  auto node = build(rt, c);
  node->start(rt.runtime());
  auto& seen = node->discovery().announcements().seen();
  seen.insert(4242, 7, true, clock->monotonic_ns());

  clock->advance_ns(to_ns(NodeDiscovery::kSeenAnnouncementMaxAge) - 1);
  ASSERT_TRUE(passes_run(*node, 3));
  EXPECT_TRUE(seen.contains(4242, 7, true));

  clock->advance_ns(1);
  ASSERT_TRUE(eventually([&] { return !seen.contains(4242, 7, true); }));
  rt.block_on(node->shutdown());
}

// An org-audience row due by the wall clock goes with the next pass, and
// the change is published, while the audience expiry loop still sleeps
// towards a wake-up a minute away.
TEST(MeshGcLoop, DueOrgAudienceRowsGoWithTheNextPass) {
  TestRuntime rt;
  orv::testing::TempDir tmp;
  org::testing::TestOrg org;
  auto identity = identity::EntityKeypair::generate();
  org::testing::provision_authority(tmp / "authority", org, identity.entity_id());
  auto clock = std::make_shared<ManualClock>(1'000'000'000, unix_now_ns());
  auto c = gc_config(random_psk(), clock);
  c.node_authority_dir = (tmp / "authority").string();
  auto node = build(rt, c, std::move(identity));
  node->start(rt.runtime());
  auto routing = node->org().org_routing();
  ASSERT_TRUE(routing);

  const uint64_t due = clock->wall_ns() / 1'000'000'000ULL + 1000;
  org::testing::TestMember member;
  org::Digest32 discovery{}, cap{};
  discovery.fill(0x21);
  cap.fill(0x77);
  routing->change([&](org::OrgAudienceRegistry& registry) {
    org::AudienceEntry e;
    e.body = std::vector<uint8_t>{1};
    e.owner_org = org.id();
    e.cert_generation = 1;
    e.capabilities = std::make_shared<const std::vector<org::Digest32>>(std::vector<org::Digest32>{cap});
    e.version = 1;
    e.expires_at = due;
    registry.store(org::audience_entry_key(org::AudienceKind::OwnerAudience, org.id().span(), discovery, member.id()),
                   std::move(e), due - 1000, nullptr);
  });
  auto rows = [&] {
    size_t n = 0;
    routing->change([&](org::OrgAudienceRegistry& registry) { n = registry.rows().size(); });
    return n;
  };
  ASSERT_EQ(rows(), 1u);
  const uint64_t published = routing->audience_changes_published();
  ASSERT_TRUE(passes_run(*node, 2));
  EXPECT_EQ(rows(), 1u);

  clock->set_wall_ns(due * 1'000'000'000ULL);
  ASSERT_TRUE(eventually([&] { return rows() == 0; }));
  EXPECT_EQ(routing->audience_changes_published(), published + 1);
  rt.block_on(node->shutdown());
}

TEST(MeshGcLoop, ZeroIntervalSweepsEverySecond) {
  TestRuntime rt;
  auto c = test_config(random_psk());
  c.capability_gc_interval = 0ms;
  auto node = build(rt, c);
  node->start(rt.runtime());
  EXPECT_TRUE(eventually([&] { return node->counters().gc_passes.load() >= 1; }, 10s));
  rt.block_on(node->shutdown());
}

// Never, and a period whose next tick is past the clock's range: the loop
// only waits for shutdown.
TEST(MeshGcLoop, EndlessIntervalsOnlyWaitForShutdown) {
  for (Duration interval : {kNever, kNever - 1ns}) {
    TestRuntime rt;
    auto c = test_config(random_psk());
    c.capability_gc_interval = interval;
    auto node = build(rt, c);
    ASSERT_EQ(node->start(rt.runtime()), StartOutcome::Started);
    EXPECT_EQ(node->background_task_count(), 11u);
    rt.block_on(node->shutdown());
    EXPECT_EQ(node->background_task_count(), 0u);
    EXPECT_EQ(node->counters().gc_passes.load(), 0u);
  }
}

}  // namespace
}  // namespace orv::mesh
