/*
 * Checks placement, membership, derived identities and fork hosts, each through its public
 * functions. Placement is tested twice: against a table of made-up indexes, where each outcome can
 * be forced, and on three running nodes, where the index fills from real announcements. The
 * membership test holds the same balancer as the group, so it can see whether slot changes reach
 * the routing. The fork test sends an event through a registry to show that the chain goes on from
 * the given head.
 */
#include "compute/group_members.h"

#include <gtest/gtest.h>

#include "compute/test_keys.h"
#include "mesh/discovery/announce.h"
#include "mesh/test_support.h"

namespace orv::compute {
namespace {

// Gives exactly one output per event with the payload unchanged, so one append moves the chain by
// one link.
struct SingleEcho : MeshDaemon {
  std::string name() const override { return "echo"; }
  Result<std::vector<std::vector<uint8_t>>, std::string> process(const CausalEvent& e) override {
    return std::vector<std::vector<uint8_t>>{e.payload};
  }
};

// A node whose index knows `gpu_nodes` as the nodes with a "gpu" tag.
PlacementContext context(bool self_has_gpu, std::vector<uint64_t> gpu_nodes) {
  PlacementContext c;
  c.self_node = 1;
  if (self_has_gpu) c.own.add_tag("gpu");
  // The filter is ignored: the index answers with the given list, in its order. Only the match
  // against this node's own set depends on the tag.
  c.find_nodes = [gpu_nodes](const behavior::CapabilityFilter&) { return gpu_nodes; };
  return c;
}

TEST(GroupPlacement, PicksThisNodeThenTheIndexAndKeepsMembersApart) {
  behavior::CapabilityFilter gpu;
  gpu.require_tags = {"gpu"};
  struct Case {
    const char* name;
    bool self_has_gpu;
    std::vector<uint64_t> index;
    std::set<uint64_t> excluded;
    // Empty when the case must fail; then error holds the expected text.
    std::optional<Placement> want;
    const char* error;
  };
  const Case cases[] = {
      {"this node matches, remote ones too", true, {7, 8}, {}, Placement{1, PlacementKind::Local}, nullptr},
      {"one remote match", false, {7}, {}, Placement{7, PlacementKind::OnlyRemote}, nullptr},
      {"several remote matches", false, {7, 8}, {}, Placement{7, PlacementKind::ChosenRemote}, nullptr},
      {"this node excluded", true, {1, 8}, {1}, Placement{8, PlacementKind::ChosenRemote}, nullptr},
      {"first remote excluded", false, {7, 8}, {7}, Placement{8, PlacementKind::ChosenRemote}, nullptr},
      {"every match excluded", false, {7, 8}, {7, 8}, std::nullopt, "all candidate nodes are excluded by spread constraint"},
      {"this node excluded, index empty", true, {}, {1}, std::nullopt,
       "all candidate nodes are excluded by spread constraint"},
      {"nothing matches", false, {}, {}, std::nullopt, "no nodes match capability requirements"},
  };
  // The context's own node is 1, so a want of node 1 means local placement. The case with index
  // {1, 8} lists this node as well, which proves that the second search skips an excluded node
  // instead of taking the front.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto got = place_with_spread(context(k.self_has_gpu, k.index), gpu, k.excluded);
    if (k.want) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *k.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), k.error);
    }
  }
}

TEST(GroupPlacement, OnRealNodesFindsTheAnnouncedOnesAndHonoursTheSpread) {
  using namespace std::chrono_literals;
  // Node a announces no GPU and is paired with b and c, which do, so its own placements have to be
  // remote.
  mesh::testing::TestRuntime rt;
  const auto psk = mesh::testing::random_psk();
  auto a = mesh::testing::build(rt, mesh::testing::test_config(psk));
  auto b = mesh::testing::build(rt, mesh::testing::test_config(psk));
  auto c = mesh::testing::build(rt, mesh::testing::test_config(psk));
  mesh::testing::pair_up(rt, a, b);
  mesh::testing::pair_up(rt, a, c);
  for (auto& n : {a, b, c}) n->start(rt.runtime());
  for (auto& n : {b, c}) {
    behavior::CapabilitySet gpu_set;
    gpu_set.add_tag("gpu");
    ASSERT_TRUE(rt.block_on(n->discovery().announcements().announce_capabilities(gpu_set)));
  }
  behavior::CapabilityFilter gpu;
  gpu.require_tags = {"gpu"};
  // Announcements arrive in their own time. Placing before both are indexed could give OnlyRemote
  // for a single match, or no match, and fail the checks below.
  ASSERT_TRUE(mesh::testing::eventually([&] { return a->discovery().announcements().find_nodes(gpu).size() == 2; }, 30s));
  // Two members of a group needing a GPU, kept apart; a third finds no room.
  std::set<uint64_t> used;
  for (int i = 0; i < 2; ++i) {
    // Both matches stay in the index in each round, so the kind is ChosenRemote even when only one
    // node is still free. The second round has to avoid the node put in used by the first.
    auto p = place_with_spread(placement_context(a), gpu, used);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->kind, PlacementKind::ChosenRemote);
    used.insert(p->node);
  }
  // Compared as a set, because the index may list b and c in either order.
  EXPECT_EQ(used, (std::set<uint64_t>{b->node_id(), c->node_id()}));
  // Matching nodes still exist but both are used, so the error is the spread one and not
  // kNoMatchingNodes.
  auto third = place_with_spread(placement_context(a), gpu, used);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), kAllCandidatesExcluded);
  // A node that has the capability itself places there.
  auto local = place_with_spread(placement_context(b), gpu, {});
  ASSERT_TRUE(local);
  EXPECT_EQ(*local, (Placement{b->node_id(), PlacementKind::Local}));
  for (auto& n : {a, b, c}) rt.block_on(n->shutdown());
}

TEST(GroupMembership, FailedMembersStopBeingChosenAndReplacedOnesAreRoutedUnderTheirNewIdentity) {
  auto balancer = std::make_shared<behavior::LoadBalancer>(behavior::LoadBalanceStrategy::RoundRobin);
  GroupMembership group(balancer);
  const auto m0 = testing::keypair(40).entity_id(), m1 = testing::keypair(41).entity_id();
  const auto fresh = testing::keypair(42).entity_id();
  EXPECT_EQ(group.add(m0, 100), 0);
  EXPECT_EQ(group.add(m1, 101), 1);
  // Collects the origins the balancer really picks. Under round robin, eight picks over at most
  // two endpoints reach each eligible one, so a missing origin means that member is not being
  // routed to.
  auto chosen = [&] {
    std::set<uint64_t> origins;
    for (int i = 0; i < 8; ++i) {
      auto s = balancer->select({});
      if (s) origins.insert(s->origin_hash());
    }
    return origins;
  };
  const uint64_t o0 = identity::derive_origin_hash(m0), o1 = identity::derive_origin_hash(m1);
  EXPECT_EQ(chosen(), (std::set<uint64_t>{o0, o1}));

  group.mark_failed(1);
  group.mark_failed(7);  // out of range: nothing
  EXPECT_EQ(chosen(), std::set<uint64_t>{o0});
  // Slot 1 stays in the table after the failure; only its flag and its routing change.
  EXPECT_FALSE(group.members()[1].healthy);

  group.replace_member(1, fresh, 102);
  // The replacement keeps index 1 and starts healthy, although the member it replaces had failed.
  EXPECT_EQ(group.members()[1], (GroupMember{fresh, 102, 1, true}));
  EXPECT_FALSE(group.has_member(m1));
  EXPECT_TRUE(group.has_member(fresh));
  // The old endpoint must be gone, not just unhealthy, or the former identity could be routed to
  // again.
  EXPECT_FALSE(balancer->endpoint(m1.bytes));
  EXPECT_EQ(chosen(), (std::set<uint64_t>{o0, identity::derive_origin_hash(fresh)}));
}

TEST(GroupIdentity, ReplicasAndForksAreDeterministicAndDistinct) {
  // The two seeds differ, so changing the seed and changing the index are tested apart, each
  // against r0.
  std::array<uint8_t, 32> seed{}, other{};
  seed.fill(3);
  other.fill(4);
  const auto r0 = derive_replica_keypair(seed, 0);
  EXPECT_EQ(r0.entity_id(), derive_replica_keypair(seed, 0).entity_id());
  EXPECT_FALSE(r0.is_read_only());
  EXPECT_NE(r0.origin_hash(), derive_replica_keypair(seed, 1).origin_hash());
  EXPECT_NE(r0.origin_hash(), derive_replica_keypair(other, 0).origin_hash());

  const uint64_t fork = derive_fork_origin(0x1234, 5);
  EXPECT_EQ(fork, derive_fork_origin(0x1234, 5));
  // One input changes at a time, which shows that both the sequence and the parent origin enter
  // the hash.
  EXPECT_NE(fork, derive_fork_origin(0x1234, 6));
  EXPECT_NE(fork, derive_fork_origin(0x1235, 5));
}

TEST(GroupFork, MemberChainContinuesTheForkAndOtherOriginsAreRefused) {
  auto kp = std::make_shared<const identity::EntityKeypair>(testing::keypair(31));
  // The head stands at sequence 9 with the keypair's own origin, so the host is accepted and its
  // first output must be 10.
  const CausalLink head{kp->origin_hash(), 0, 9, 0xabc};
  auto host = fork_member_host(std::make_unique<SingleEcho>(), kp, head);
  ASSERT_TRUE(host) << host.error();
  DaemonRegistry registry;
  registry.register_host(std::move(*host));
  CausalEvent in;
  in.payload = {1};
  auto out = causal_append(registry, kp->origin_hash(), in);
  ASSERT_TRUE(out && out->size() == 1);
  EXPECT_EQ((*out)[0].link.sequence, 10u);
  // fork_member_host sets the head but no head payload, so the first new link hashes the fork head
  // with an empty payload.
  EXPECT_EQ((*out)[0].link.parent_hash, parent_hash_of(head, {}));

  // Only the origin check can refuse this one, as the daemon and the keypair are both present.
  const CausalLink foreign{0x77, 0, 9, 0};
  auto refused = fork_member_host(std::make_unique<SingleEcho>(), kp, foreign);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "fork chain origin 0x77 does not match keypair origin " + hex_u64(kp->origin_hash()));
}

}  // namespace
}  // namespace orv::compute
