#include "compute/daemon_groups.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/hash.h"
#include "compute/test_keys.h"

namespace orv::compute {
namespace {

// Sums the first byte of every payload; its state is the sum (8 bytes).
struct Sum : MeshDaemon {
  bool needs_gpu = false;
  bool stateless = false;
  uint64_t sum = 0;
  std::string name() const override { return "sum"; }
  behavior::CapabilityFilter requirements() const override {
    behavior::CapabilityFilter f;
    if (needs_gpu) f.require_tags = {"gpu"};
    return f;
  }
  Result<std::vector<std::vector<uint8_t>>, std::string> process(const CausalEvent& e) override {
    if (e.payload.empty()) return std::unexpected(std::string("empty payload"));
    sum += e.payload[0];
    return std::vector<std::vector<uint8_t>>{{static_cast<uint8_t>(sum)}};
  }
  std::optional<std::vector<uint8_t>> snapshot() const override {
    if (stateless) return std::nullopt;
    std::vector<uint8_t> out(8);
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(sum >> (8 * i));
    return out;
  }
  Result<void, std::string> restore(std::span<const uint8_t> s) override {
    if (s.size() != 8) return std::unexpected(std::string("bad state"));
    sum = 0;
    for (int i = 7; i >= 0; --i) sum = (sum << 8) | s[i];
    return {};
  }
};

constexpr uint64_t kSelf = 1, kB = 0xb, kC = 0xc;

// This node without a GPU; B and C, in the index, with one.
struct GroupFixture {
  std::shared_ptr<DaemonRuntime> rt = std::make_shared<DaemonRuntime>();
  std::atomic<int> builds{0};
  std::vector<uint64_t> gpu_nodes{kB, kC};
  std::mutex mu;

  explicit GroupFixture(bool gpu = true, bool stateless = false) {
    EXPECT_TRUE(rt->register_factory("sum", [this, gpu, stateless] {
      ++builds;
      auto d = std::make_unique<Sum>();
      d->needs_gpu = gpu;
      d->stateless = stateless;
      return d;
    }));
    rt->set_placement([this] {
      PlacementContext c;
      c.self_node = kSelf;
      c.find_nodes = [this](const behavior::CapabilityFilter& f) {
        std::lock_guard lock(mu);
        return f.require_tags.empty() ? std::vector<uint64_t>{} : gpu_nodes;
      };
      return c;
    });
    EXPECT_TRUE(rt->start());
  }
  uint64_t sum_of(uint64_t origin) {
    auto cell = rt->registry()->get(origin);
    if (!cell) return ~uint64_t{0};
    std::lock_guard lock(cell->mu);
    return static_cast<Sum&>(*cell->host.daemon).sum;
  }
  // `n` events of 1 to the group's active member, each counted in `total`.
  void feed(const StandbyGroup& g, int n, uint64_t& total) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(deliver(g.active_origin(), 1));
      ++total;
    }
  }
  Result<std::vector<CausalEvent>, DaemonRuntimeError> deliver(uint64_t origin, uint8_t b, uint64_t seq = 1) {
    CausalEvent e;
    e.link = CausalLink{0x77, 0, seq, 0};
    if (b) e.payload = {b};  // an empty payload fails the daemon
    return rt->deliver(origin, e);
  }
};

GroupSeed seed(uint8_t n) {
  GroupSeed s;
  s.fill(n);
  return s;
}

std::string text(const GroupFailure& f) { return "daemon: group: " + f.display(); }

using behavior::LoadBalanceStrategy;

TEST(ReplicaGroup, PlacesApartOnMatchingNodesAndAFailedSpawnKeepsWhatItRegistered) {
  GroupFixture f;
  auto g = ReplicaGroup::spawn(f.rt, "sum", 2, seed(1), LoadBalanceStrategy::RoundRobin);
  ASSERT_TRUE(g) << g.error().display();
  auto m = (*g)->members();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].node, kB);
  EXPECT_EQ(m[1].node, kC);
  EXPECT_EQ(m[0].entity_id, derive_replica_keypair(seed(1), 0).entity_id());
  EXPECT_EQ(m[1].entity_id, derive_replica_keypair(seed(1), 1).entity_id());
  EXPECT_EQ(f.builds.load(), 3);  // the probe and one per replica
  EXPECT_EQ(f.rt->daemon_count(), 2u);
  const auto s1 = seed(1);
  EXPECT_EQ((*g)->group_id(), static_cast<uint32_t>(hash::xxh3_64({s1.data(), s1.size()})));

  // A third member has nowhere to go: the call returns no group, and the two
  // members registered before the failure stay registered.
  auto three = ReplicaGroup::spawn(f.rt, "sum", 3, seed(2), LoadBalanceStrategy::RoundRobin);
  ASSERT_FALSE(three);
  EXPECT_EQ(text(three.error()),
            "daemon: group: placement-failed: all candidate nodes are excluded by spread constraint");
  EXPECT_EQ(f.rt->daemon_count(), 4u);
  EXPECT_TRUE(f.rt->registry()->get(derive_replica_keypair(seed(2), 0).origin_hash()));
  EXPECT_TRUE(f.rt->registry()->get(derive_replica_keypair(seed(2), 1).origin_hash()));
  EXPECT_FALSE(f.rt->registry()->get(derive_replica_keypair(seed(2), 2).origin_hash()));

  // The same seed in another runtime gives the same origins; in this one it
  // collides with the first replica.
  GroupFixture other;
  auto twin = ReplicaGroup::spawn(other.rt, "sum", 2, seed(1), LoadBalanceStrategy::Random);
  ASSERT_TRUE(twin);
  EXPECT_EQ((*twin)->members(), (*g)->members());
  auto clash = ReplicaGroup::spawn(f.rt, "sum", 1, seed(1), LoadBalanceStrategy::RoundRobin);
  ASSERT_FALSE(clash);
  EXPECT_EQ(text(clash.error()), "daemon: group: registry-failed: daemon process failed: daemon " +
                                     hex_u64(m[0].origin()) + " already registered");
  EXPECT_EQ(f.rt->daemon_count(), 4u);
}

TEST(ReplicaGroup, RefusalsInOrder) {
  GroupFixture ready;
  auto idle = std::make_shared<DaemonRuntime>();
  ASSERT_TRUE(idle->register_factory("sum", [] { return std::make_unique<Sum>(); }));
  struct Case {
    const char* name;
    std::shared_ptr<DaemonRuntime> rt;
    std::string kind;
    uint8_t count;
    std::string want;
  };
  const Case cases[] = {
      {"not started", idle, "sum", 1, "daemon: group: not-ready"},
      {"unknown kind", ready.rt, "nosuch", 1, "daemon: group: factory-not-found: nosuch"},
      {"no replicas", ready.rt, "sum", 0, "daemon: group: invalid-config: replica_count must be > 0"},
  };
  for (const auto& c : cases) {
    auto g = ReplicaGroup::spawn(c.rt, c.kind, c.count, seed(9), LoadBalanceStrategy::RoundRobin);
    ASSERT_FALSE(g) << c.name;
    EXPECT_EQ(text(g.error()), c.want) << c.name;
  }
  idle->shutdown();
  auto down = ReplicaGroup::spawn(idle, "sum", 1, seed(9), LoadBalanceStrategy::RoundRobin);
  ASSERT_FALSE(down);
  EXPECT_EQ(text(down.error()), "daemon: group: not-ready");
  EXPECT_EQ(ready.builds.load(), 0);
}

TEST(ReplicaGroup, RoutingNeverRunsOutOfHealthyMembers) {
  for (auto strategy : {LoadBalanceStrategy::RoundRobin, LoadBalanceStrategy::LeastConnections,
                        LoadBalanceStrategy::Random, LoadBalanceStrategy::ConsistentHash,
                        LoadBalanceStrategy::LeastLoaded}) {
    GroupFixture f;
    auto g = ReplicaGroup::spawn(f.rt, "sum", 2, seed(3), strategy);
    ASSERT_TRUE(g);
    std::set<uint64_t> chosen;
    behavior::RouteContext ctx;
    for (int i = 0; i < 20'000; ++i) {
      ctx.routing_key = std::to_string(i % 64);
      auto o = (*g)->route_event(ctx);
      ASSERT_TRUE(o) << "call " << i << ": " << o.error().display();
      chosen.insert(*o);
    }
    // Those that spread by turn or by chance reach both.
    if (strategy == LoadBalanceStrategy::RoundRobin || strategy == LoadBalanceStrategy::Random) {
      EXPECT_EQ(chosen.size(), 2u) << static_cast<int>(strategy);
    }
  }
}

TEST(ReplicaGroup, FailedNodesMembersAreRecreatedElsewhereUnderTheirIdentity) {
  GroupFixture f;
  auto made = ReplicaGroup::spawn(f.rt, "sum", 2, seed(4), LoadBalanceStrategy::RoundRobin);
  ASSERT_TRUE(made);
  auto& g = **made;
  const auto before = g.members();
  ASSERT_TRUE(f.deliver(before[1].origin(), 5));
  EXPECT_EQ(f.sum_of(before[1].origin()), 5u);

  auto none = g.on_node_failure(0x99);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // C fails: its replica goes to B (only C is excluded), chain and state new.
  auto moved = g.on_node_failure(kC);
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, std::vector<uint8_t>{1});
  auto after = g.members();
  EXPECT_EQ(after[1].node, kB);
  EXPECT_EQ(after[1].origin(), before[1].origin());
  EXPECT_TRUE(after[1].healthy);
  EXPECT_EQ(f.sum_of(after[1].origin()), 0u);

  // B fails with nowhere left to go: both stay failed, routing finds none.
  {
    std::lock_guard lock(f.mu);
    f.gpu_nodes = {kB};
  }
  auto stuck = g.on_node_failure(kB);
  ASSERT_TRUE(stuck);
  EXPECT_TRUE(stuck->empty());
  EXPECT_EQ(g.health().status, GroupStatus::Dead);
  auto routed = g.route_event({});
  ASSERT_FALSE(routed);
  EXPECT_EQ(text(routed.error()), "daemon: group: no-healthy-member");

  // Recovery of B brings back the members whose daemons are still here.
  ASSERT_TRUE(f.rt->stop(after[1].origin()));
  g.on_node_recovery(kB);
  auto back = g.members();
  EXPECT_TRUE(back[0].healthy);
  EXPECT_FALSE(back[1].healthy);
  auto h = g.health();
  EXPECT_EQ(h.status, GroupStatus::Degraded);
  EXPECT_EQ(h.healthy, 1);
  EXPECT_EQ(h.total, 2);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(*g.route_event({}), back[0].origin());
}

TEST(ReplicaGroup, ScalingGrowsAndShrinksAndAFailedGrowthStopsAtTheFailure) {
  GroupFixture f(false);  // places on this node first, then nowhere else
  auto made = ReplicaGroup::spawn(f.rt, "sum", 1, seed(5), LoadBalanceStrategy::RoundRobin);
  ASSERT_TRUE(made);
  auto& g = **made;
  EXPECT_EQ(g.members()[0].node, kSelf);
  auto grow = g.scale_to(2);
  ASSERT_FALSE(grow);
  EXPECT_EQ(text(grow.error()),
            "daemon: group: placement-failed: all candidate nodes are excluded by spread constraint");
  EXPECT_EQ(g.members().size(), 1u);
  EXPECT_EQ(f.rt->daemon_count(), 1u);

  GroupFixture wide;
  auto w = ReplicaGroup::spawn(wide.rt, "sum", 1, seed(6), LoadBalanceStrategy::RoundRobin);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->scale_to(2));
  EXPECT_EQ((*w)->members().size(), 2u);
  auto third = (*w)->scale_to(3);  // B and C are taken
  ASSERT_FALSE(third);
  EXPECT_EQ((*w)->members().size(), 2u);
  EXPECT_EQ(wide.rt->daemon_count(), 2u);
  ASSERT_TRUE((*w)->scale_to(2));
  auto zero = (*w)->scale_to(0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(text(zero.error()), "daemon: group: invalid-config: replica_count must be > 0");
  const auto last = (*w)->members()[1].origin();
  ASSERT_TRUE((*w)->scale_to(1));
  EXPECT_EQ((*w)->members().size(), 1u);
  EXPECT_FALSE(wide.rt->registry()->get(last));
  EXPECT_EQ(wide.rt->daemon_count(), 1u);
}

TEST(StandbyGroup, SyncPromoteAndFailover) {
  GroupFixture f;
  auto made = StandbyGroup::spawn(f.rt, "sum", 2, seed(7));
  ASSERT_TRUE(made) << made.error().display();
  auto& g = **made;
  EXPECT_EQ(g.member_role(0), StandbyGroup::Role::Active);
  EXPECT_EQ(g.member_role(1), StandbyGroup::Role::Standby);
  EXPECT_FALSE(g.member_role(2));
  const uint64_t a = g.active_origin(), b = g.members()[1].origin();
  EXPECT_EQ(b, derive_replica_keypair(seed(7), 1).origin_hash());

  EXPECT_EQ(*g.sync_standbys(), 0u);
  ASSERT_TRUE(f.deliver(a, 3));
  ASSERT_TRUE(f.deliver(a, 4));
  ASSERT_FALSE(f.deliver(a, 0));  // a failed delivery is not buffered
  ASSERT_TRUE(f.deliver(b, 100));  // nor one to a standby
  EXPECT_EQ(g.buffered_event_count(), 2u);
  EXPECT_EQ(*g.sync_standbys(), 2u);
  EXPECT_EQ(g.buffered_event_count(), 0u);
  EXPECT_EQ(g.synced_through(0), 2u);
  EXPECT_EQ(g.synced_through(1), 2u);
  EXPECT_EQ(f.sum_of(b), 7u);

  ASSERT_TRUE(f.deliver(a, 10));
  auto promoted = g.promote();
  ASSERT_TRUE(promoted);
  EXPECT_EQ(*promoted, b);
  EXPECT_EQ(f.sum_of(b), 17u);  // the event after the sync was replayed
  EXPECT_EQ(g.active_index(), 1);
  EXPECT_EQ(g.member_role(0), StandbyGroup::Role::Standby);
  EXPECT_FALSE(g.members()[0].healthy);
  auto again = g.promote();
  ASSERT_FALSE(again);
  EXPECT_EQ(text(again.error()), "daemon: group: no-healthy-member");

  // The observer follows the active member.
  ASSERT_TRUE(f.deliver(b, 1));
  ASSERT_TRUE(f.deliver(a, 1));
  EXPECT_EQ(g.buffered_event_count(), 1u);

  // B's node fails: A takes over (recovered first) and B comes back as a
  // standby on C, empty.
  g.on_node_recovery(kB);
  EXPECT_TRUE(g.members()[0].healthy);
  auto failed = g.on_node_failure(kC);
  ASSERT_TRUE(failed);
  ASSERT_TRUE(*failed);
  EXPECT_EQ(**failed, a);
  EXPECT_EQ(g.active_index(), 0);
  EXPECT_EQ(g.members()[1].node, kB);  // only C was excluded
  EXPECT_EQ(g.members()[1].origin(), b);
  EXPECT_EQ(g.synced_through(1), 0u);
  EXPECT_EQ(f.sum_of(b), 0u);
}

// Each promotion before the next sync must leave the new active member with
// every event the group took; a target that left the registry is refused.
TEST(StandbyGroup, PromotionsBeforeTheNextSyncLoseNothing) {
  constexpr uint64_t kD = 0xd;
  struct Case {
    const char* name;
    int members;
    std::vector<uint8_t> before_sync;
    std::vector<std::vector<uint8_t>> before_each_promotion;
  };
  const Case cases[] = {
      {"two promotions of three", 3, {1}, {{2}, {4}}},
      {"three promotions of four", 4, {1, 1}, {{2, 2}, {4}, {8, 8}}},
      {"no sync at all", 3, {}, {{2}, {4}}},
      {"nothing taken between", 3, {5}, {{}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GroupFixture f;
    f.gpu_nodes = {kB, kC, kD, 0xe};
    auto made = StandbyGroup::spawn(f.rt, "sum", uint8_t(c.members), seed(11));
    ASSERT_TRUE(made) << made.error().display();
    auto& g = **made;
    uint64_t total = 0;
    for (uint8_t b : c.before_sync) {
      ASSERT_TRUE(f.deliver(g.active_origin(), b));
      total += b;
    }
    if (!c.before_sync.empty()) {
      ASSERT_TRUE(g.sync_standbys());
    }
    for (const auto& batch : c.before_each_promotion) {
      for (uint8_t b : batch) {
        ASSERT_TRUE(f.deliver(g.active_origin(), b));
        total += b;
      }
      auto promoted = g.promote();
      ASSERT_TRUE(promoted) << promoted.error().display();
      EXPECT_EQ(f.sum_of(*promoted), total);
    }
    // A sync afterwards carries the whole of it to the standbys.
    ASSERT_TRUE(g.sync_standbys());
    EXPECT_EQ(g.buffered_event_count(), 0u);
    for (const auto& m : g.members()) EXPECT_EQ(f.sum_of(m.origin()), total);
  }

  GroupFixture f;
  auto made = StandbyGroup::spawn(f.rt, "sum", 2, seed(12));
  ASSERT_TRUE(made);
  auto& g = **made;
  const uint64_t a = g.active_origin(), b = g.members()[1].origin();
  ASSERT_TRUE(f.deliver(a, 3));
  ASSERT_TRUE(f.rt->stop(b));
  auto refused = g.promote();
  ASSERT_FALSE(refused);
  EXPECT_EQ(text(refused.error()), "daemon: group: registry-failed: daemon not found: " + hex_u64(b));
  EXPECT_EQ(g.active_index(), 0);
  EXPECT_TRUE(g.members()[0].healthy);
  EXPECT_EQ(g.buffered_event_count(), 1u);
  auto failover = g.on_node_failure(g.members()[0].node);
  ASSERT_FALSE(failover);
  EXPECT_EQ(text(failover.error()), "daemon: group: registry-failed: daemon not found: " + hex_u64(b));
  EXPECT_EQ(g.active_origin(), a);
}

// A standby stopped behind the group's back is passed over while another
// can take over, by an explicit promotion and by a failover alike.
TEST(StandbyGroup, AStoppedStandbyIsPassedOverForOneThatCanTakeOver) {
  for (const bool failover : {false, true}) {
    SCOPED_TRACE(failover ? "failover" : "promote");
    GroupFixture f;
    f.gpu_nodes = {kB, kC, 0xd, 0xe};
    auto made = StandbyGroup::spawn(f.rt, "sum", 3, seed(13));
    ASSERT_TRUE(made) << made.error().display();
    auto& g = **made;
    const uint64_t a = g.active_origin(), b = g.members()[1].origin(), c = g.members()[2].origin();
    for (uint8_t v : {1, 2, 4}) ASSERT_TRUE(f.deliver(a, v));
    ASSERT_TRUE(g.sync_standbys());
    ASSERT_TRUE(f.rt->stop(c));  // the one the choice prefers: synced alike, and later
    ASSERT_TRUE(f.deliver(a, 8));
    uint64_t promoted = 0;
    if (failover) {
      auto r = g.on_node_failure(g.members()[0].node);
      ASSERT_TRUE(r) << r.error().display();
      ASSERT_TRUE(*r);
      promoted = **r;
    } else {
      auto r = g.promote();
      ASSERT_TRUE(r) << r.error().display();
      promoted = *r;
    }
    EXPECT_EQ(promoted, b);
    EXPECT_EQ(g.active_index(), 1);
    EXPECT_EQ(f.sum_of(b), 15u);
  }
}

// A member respawned after its node failed holds nothing; promoted before
// the next sync, it must still hold every event the group took, and so must
// every member after that sync.
TEST(StandbyGroup, ARespawnedStandbyPromotedBeforeTheNextSyncHoldsEverything) {
  constexpr uint64_t kD = 0xd;
  GroupFixture f;
  f.gpu_nodes = {kB, kC, kD, 0xe};
  auto made = StandbyGroup::spawn(f.rt, "sum", 3, seed(14));
  ASSERT_TRUE(made) << made.error().display();
  auto& g = **made;
  uint64_t total = 0;
  auto feed = [&](int n) { f.feed(g, n, total); };
  feed(10);
  ASSERT_TRUE(g.sync_standbys());
  feed(5);
  auto first = g.promote();  // member 2, leaving member 0 marked unhealthy
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_EQ(g.active_index(), 2);
  feed(5);
  auto failed = g.on_node_failure(g.members()[2].node);  // member 1 takes over, member 2 comes back empty
  ASSERT_TRUE(failed) << failed.error().display();
  ASSERT_EQ(g.active_index(), 1);
  ASSERT_EQ(g.synced_through(2), 0u);
  feed(1);
  auto second = g.promote();
  ASSERT_TRUE(second) << second.error().display();
  ASSERT_EQ(*second, g.members()[2].origin());
  EXPECT_EQ(f.sum_of(*second), total);
  feed(1);
  ASSERT_TRUE(g.sync_standbys());
  for (const auto& m : g.members()) EXPECT_EQ(f.sum_of(m.origin()), total);
}

// A member respawned counts its events from 0 again: what a standby holds of
// that member's earlier life must not be taken for what it delivered since.
TEST(StandbyGroup, WhatARespawnedMemberTookIsReplayedToTheNextActiveOne) {
  GroupFixture f;
  f.gpu_nodes = {kB, kC, 0xd, 0xe};
  auto made = StandbyGroup::spawn(f.rt, "sum", 3, seed(15));
  ASSERT_TRUE(made) << made.error().display();
  auto& g = **made;
  uint64_t total = 0;
  auto feed = [&](int n) { f.feed(g, n, total); };
  ASSERT_TRUE(g.promote());  // member 2, leaving member 0 marked unhealthy
  ASSERT_EQ(g.active_index(), 2);
  feed(2);
  ASSERT_TRUE(g.sync_standbys());  // members 0 and 1 hold member 2's first two
  const uint64_t node0 = g.members()[0].node;
  ASSERT_TRUE(g.on_node_failure(g.members()[2].node));  // member 1 takes over, member 2 comes back empty
  ASSERT_EQ(g.active_index(), 1);
  ASSERT_TRUE(g.promote());  // member 2 again, brought up from member 1
  ASSERT_EQ(g.active_index(), 2);
  feed(1);  // the respawned member's first
  g.on_node_recovery(node0);
  auto last = g.promote();
  ASSERT_TRUE(last) << last.error().display();
  ASSERT_EQ(g.active_index(), 0);
  EXPECT_EQ(f.sum_of(*last), total);
}

// Deliveries that run at once reach the group's buffer in any order: a
// promotion replays them in the order the active member applied them.
struct Trail : MeshDaemon {
  std::vector<uint8_t> seen;
  std::string name() const override { return "trail"; }
  Result<std::vector<std::vector<uint8_t>>, std::string> process(const CausalEvent& e) override {
    seen.push_back(e.payload.at(0));
    return std::vector<std::vector<uint8_t>>{};
  }
  std::optional<std::vector<uint8_t>> snapshot() const override { return seen; }
  Result<void, std::string> restore(std::span<const uint8_t> s) override {
    seen.assign(s.begin(), s.end());
    return {};
  }
};

TEST(StandbyGroup, APromotionReplaysInTheOrderTheActiveMemberApplied) {
  auto rt = std::make_shared<DaemonRuntime>();
  ASSERT_TRUE(rt->register_factory("trail", [] { return std::make_unique<Trail>(); }));
  rt->set_placement([] {
    PlacementContext c;
    c.self_node = kSelf;
    c.find_nodes = [](const behavior::CapabilityFilter&) { return std::vector<uint64_t>{kB}; };
    return c;
  });
  ASSERT_TRUE(rt->start());
  auto made = StandbyGroup::spawn(rt, "trail", 2, seed(16));
  ASSERT_TRUE(made) << made.error().display();
  auto& g = **made;
  const uint64_t a = g.active_origin();
  auto trail_of = [&](uint64_t origin) {
    auto cell = rt->registry()->get(origin);
    std::lock_guard lock(cell->mu);
    return static_cast<Trail&>(*cell->host.daemon).seen;
  };
  std::vector<std::thread> feeders;
  for (uint8_t t = 0; t < 4; ++t) {
    feeders.emplace_back([&, t] {
      CausalEvent e;
      e.link = CausalLink{0x77, 0, 1, 0};
      e.payload = {t};
      for (int i = 0; i < 2000; ++i) ASSERT_TRUE(rt->deliver(a, e));
    });
  }
  for (auto& t : feeders) t.join();
  auto promoted = g.promote();
  ASSERT_TRUE(promoted) << promoted.error().display();
  EXPECT_EQ(trail_of(*promoted), trail_of(a));
}

TEST(StandbyGroup, EventsDeliveredWhileSyncingArriveOnceAfterPromotion) {
  GroupFixture f;
  auto made = StandbyGroup::spawn(f.rt, "sum", 3, seed(8));
  ASSERT_FALSE(made);  // three members need three nodes
  EXPECT_EQ(text(made.error()),
            "daemon: group: placement-failed: all candidate nodes are excluded by spread constraint");
  // Nothing is undone: the two members placed before the failure stay
  // registered, so their seed cannot be spawned again in this runtime.
  EXPECT_EQ(f.rt->daemon_count(), 2u);
  auto again = StandbyGroup::spawn(f.rt, "sum", 2, seed(8));
  ASSERT_FALSE(again);
  EXPECT_EQ(text(again.error()), "daemon: group: registry-failed: daemon process failed: daemon " +
                                     hex_u64(derive_replica_keypair(seed(8), 0).origin_hash()) +
                                     " already registered");
  ASSERT_TRUE(f.rt->stop(derive_replica_keypair(seed(8), 0).origin_hash()));
  ASSERT_TRUE(f.rt->stop(derive_replica_keypair(seed(8), 1).origin_hash()));
  auto two = StandbyGroup::spawn(f.rt, "sum", 2, seed(8));
  ASSERT_TRUE(two);
  auto& g = **two;
  const uint64_t a = g.active_origin();
  std::atomic<bool> done{false};
  uint64_t sent = 0;
  std::thread feeder([&] {
    for (int i = 0; i < 3000; ++i) {
      if (f.deliver(a, 1)) ++sent;
    }
    done = true;
  });
  while (!done) ASSERT_TRUE(g.sync_standbys());
  feeder.join();
  auto promoted = g.promote();
  ASSERT_TRUE(promoted);
  EXPECT_EQ(sent, 3000u);
  EXPECT_EQ(f.sum_of(*promoted), sent);
}

// Holds an event whose payload is 2 inside its processing until let go.
struct Held : Sum {
  std::shared_ptr<std::atomic<bool>> inside, go;
  Result<std::vector<std::vector<uint8_t>>, std::string> process(const CausalEvent& e) override {
    if (!e.payload.empty() && e.payload[0] == 2) {
      *inside = true;
      while (!*go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return Sum::process(e);
  }
};

// The former active member finishes an event while a promotion runs: the
// caller has its answer, so the new active member must hold the event too,
// and the member that took it must not get it again when it is promoted back.
TEST(StandbyGroup, AnEventTheActiveMemberFinishesDuringAPromotionReachesTheNewOneOnce) {
  GroupFixture f;
  auto inside = std::make_shared<std::atomic<bool>>(false), go = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(f.rt->register_factory("held", [inside, go] {
    auto d = std::make_unique<Held>();
    d->needs_gpu = true;
    d->inside = inside;
    d->go = go;
    return d;
  }));
  auto made = StandbyGroup::spawn(f.rt, "held", 2, seed(21));
  ASSERT_TRUE(made) << made.error().display();
  auto& g = **made;
  const uint64_t a = g.active_origin(), b = g.members()[1].origin();
  uint64_t total = 0;
  f.feed(g, 5, total);
  std::thread late([&] { EXPECT_TRUE(f.deliver(a, 2)); });
  while (!*inside) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Result<uint64_t, GroupFailure> promoted = std::unexpected(GroupFailure::of(GroupFailure::Kind::NotReady));
  std::thread promoting([&] { promoted = g.promote(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  *go = true;
  late.join();
  promoting.join();
  ASSERT_TRUE(promoted) << promoted.error().display();
  ASSERT_EQ(*promoted, b);
  total += 2;
  EXPECT_EQ(f.sum_of(b), total);
  f.feed(g, 3, total);
  g.on_node_recovery(g.members()[0].node);
  auto back = g.promote();
  ASSERT_TRUE(back) << back.error().display();
  ASSERT_EQ(*back, a);
  EXPECT_EQ(f.sum_of(a), total);
}

TEST(StandbyGroup, RefusalsAndAStatelessKind) {
  GroupFixture f(true, true);
  auto one = StandbyGroup::spawn(f.rt, "sum", 1, seed(9));
  ASSERT_FALSE(one);
  EXPECT_EQ(text(one.error()), "daemon: group: invalid-config: standby group requires at least 2 members");
  auto g = StandbyGroup::spawn(f.rt, "sum", 2, seed(9));
  ASSERT_TRUE(g);
  ASSERT_TRUE(f.deliver((*g)->active_origin(), 1));
  auto s = (*g)->sync_standbys();
  ASSERT_FALSE(s);
  EXPECT_EQ(text(s.error()), "daemon: group: registry-failed: active daemon is stateless");
  EXPECT_EQ((*g)->buffered_event_count(), 1u);

  // A standby that left the registry fails the sync with its origin.
  GroupFixture k;
  auto h = StandbyGroup::spawn(k.rt, "sum", 2, seed(10));
  ASSERT_TRUE(h);
  const uint64_t standby = (*h)->members()[1].origin();
  ASSERT_TRUE(k.rt->stop(standby));
  auto gone = (*h)->sync_standbys();
  ASSERT_FALSE(gone);
  EXPECT_EQ(text(gone.error()), "daemon: group: registry-failed: daemon not found: " + hex_u64(standby));
}

TEST(ForkGroup, MembersCarryTheLineageThroughScalingAndFailover) {
  GroupFixture f;
  const uint64_t parent = 0x1234;
  auto a = ForkGroup::fork(f.rt, "sum", parent, 7, 2, LoadBalanceStrategy::RoundRobin);
  ASSERT_TRUE(a);
  auto b = ForkGroup::fork(f.rt, "sum", parent, 7, 2, LoadBalanceStrategy::RoundRobin);
  ASSERT_TRUE(b);
  EXPECT_NE((*a)->members()[0].origin(), (*b)->members()[0].origin());
  EXPECT_TRUE((*a)->verify_lineage());
  auto records = (*a)->fork_records();
  ASSERT_EQ(records.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(records[i].original_origin, parent);
    EXPECT_EQ(records[i].forked_origin, (*a)->members()[i].origin());
    EXPECT_EQ(records[i].genesis_link.parent_hash, derive_fork_origin(parent, 7));
    EXPECT_FALSE(records[i].from_snapshot_seq);
  }
  // The first output of a member chains onto the fork.
  auto out = f.deliver(records[0].forked_origin, 2);
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)[0].link.sequence, 1u);
  EXPECT_EQ((*out)[0].link.parent_hash, parent_hash_of(records[0].genesis_link, {}));

  const uint64_t kept = records[1].forked_origin;
  auto moved = (*a)->on_node_failure(kC);
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, std::vector<uint8_t>{1});
  EXPECT_EQ((*a)->fork_records()[1].forked_origin, kept);
  EXPECT_EQ((*a)->members()[1].origin(), kept);
  EXPECT_TRUE((*a)->verify_lineage());

  ASSERT_TRUE((*a)->scale_to(1));
  EXPECT_EQ((*a)->fork_records().size(), 1u);
  EXPECT_FALSE(f.rt->registry()->get(kept));
  auto zero = (*a)->scale_to(0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(text(zero.error()), "daemon: group: invalid-config: fork_count must be > 0");
  auto none = ForkGroup::fork(f.rt, "sum", parent, 7, 0, LoadBalanceStrategy::RoundRobin);
  ASSERT_FALSE(none);
  EXPECT_EQ(text(none.error()), "daemon: group: invalid-config: fork_count must be > 0");
}

}  // namespace
}  // namespace orv::compute
