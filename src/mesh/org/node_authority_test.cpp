// An authority installed into a node that already runs: the node gets its
// org routing, the generation moves once per install that changed
// something, and refusals leave the node as it was.
#include <gtest/gtest.h>

#include "mesh/discovery/announce.h"
#include "mesh/org/org_routing_host.h"
#include "mesh/org_sensing/sensing_org_host.h"
#include "mesh/sensing/sensing_node.h"
#include "mesh/test_support.h"
#include "org/installed_state.h"
#include "org/owner_state.h"
#include "org/test_support.h"
#include "sensing/org_authority.h"
#include "sensing/org_sensing.h"
#include "support/temp_dir.h"
#include "support/test_runtime.h"

namespace orv::mesh {
namespace {

using namespace testing;
using ::orv::testing::TestRuntime;
using identity::EntityKeypair;
using org::testing::TestOrg;

struct NodeAuthority : ::testing::Test {
  TestRuntime rt;
  ::orv::testing::TempDir dir;
  TestOrg org, other;
  identity::EntityId id;
  std::shared_ptr<MeshNode> node;

  void SetUp() override {
    auto key = EntityKeypair::generate();
    id = key.entity_id();
    auto config = test_config(random_psk());
    config.identity_seeded = true;
    node = build(rt, std::move(config), std::move(key));
    node->start(rt.runtime());
  }
  void TearDown() override { rt.block_on(node->shutdown()); }

  std::shared_ptr<const org::OrgOwnerState> load(const TestOrg& owner, const std::string& name) {
    org::testing::provision_authority(dir.path() / name, owner, id);
    auto loaded = org::OrgOwnerState::load((dir.path() / name).string(), id);
    EXPECT_TRUE(loaded) << loaded.error().message;
    return loaded ? *loaded : nullptr;
  }
};

TEST_F(NodeAuthority, AStartedNodeTakesItsAuthorityAndItsOrgRouting) {
  EXPECT_FALSE(node->org().has_owner_state());
  EXPECT_FALSE(node->org().org_routing());
  const uint64_t before = node->org().authority_generation();

  auto state = load(org, "a");
  ASSERT_TRUE(state);
  std::cerr << "cert member " << state->owner_cert().member.to_hex() << " id " << id.to_hex() << " node " << node->identity().entity_id().to_hex() << std::endl;
  auto installed = node->org().install_org_authority(state);
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_TRUE(node->org().has_owner_state());
  EXPECT_EQ(node->org().org_slots().owner_state.load(), state);
  EXPECT_EQ(node->org().authority_generation(), before + 1);
  auto routing = node->org().org_routing();
  ASSERT_TRUE(routing);

  // The very state again changes nothing; the same org loaded anew is a
  // new generation on the same routing.
  ASSERT_TRUE(node->org().install_org_authority(state));
  EXPECT_EQ(node->org().authority_generation(), before + 1);
  auto again = load(org, "b");
  ASSERT_TRUE(node->org().install_org_authority(again));
  EXPECT_EQ(node->org().authority_generation(), before + 2);
  EXPECT_EQ(node->org().org_routing(), routing);

  // One node, one owner: another org is refused and nothing moves.
  auto foreign = load(other, "c");
  auto refused = node->org().install_org_authority(foreign);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("node already owned by org"), std::string::npos) << refused.error().message;
  EXPECT_EQ(node->org().org_slots().owner_state.load(), again);
  EXPECT_EQ(node->org().authority_generation(), before + 2);
}

TEST_F(NodeAuthority, OwnerCertEmissionNeedsAnAuthorityAndMovesItsGenerationOnce) {
  auto refused = node->org().enable_owner_cert_emission();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, org::OrgAdoptionError::no_installed_authority().message);
  EXPECT_FALSE(node->org().owner_cert_emission());
  const uint64_t before = node->org().owner_cert_generation();

  auto state = load(org, "a");
  ASSERT_TRUE(state);
  ASSERT_TRUE(node->org().install_org_authority(state));
  // Installing alone announces no ownership.
  EXPECT_FALSE(org::verify_owner_cert(node->org().org_slots(), *state, org::testing::kNow));
  ASSERT_TRUE(node->org().enable_owner_cert_emission());
  EXPECT_TRUE(node->org().owner_cert_emission());
  EXPECT_EQ(node->org().owner_cert_generation(), before + 1);
  auto cert = org::verify_owner_cert(node->org().org_slots(), *state, org::testing::kNow);
  ASSERT_TRUE(cert);
  EXPECT_EQ(cert->member, id);
  ASSERT_TRUE(node->org().enable_owner_cert_emission());
  EXPECT_EQ(node->org().owner_cert_generation(), before + 1);
}

TEST_F(NodeAuthority, AnotherEntitysMembershipIsRefused) {
  org::testing::provision_authority(dir.path() / "x", org, EntityKeypair::generate().entity_id());
  auto loaded = org::OrgOwnerState::load((dir.path() / "x").string(), id);
  ASSERT_FALSE(loaded);  // the loader already checks whose membership it is
  EXPECT_FALSE(node->org().install_org_authority(nullptr));
  EXPECT_FALSE(node->org().has_owner_state());
  EXPECT_FALSE(node->org().org_routing());
}

TEST_F(NodeAuthority, AnInstallOnTheNodesRuntimeAnnouncesTheNodeAndOneFromAHostThreadDoesNot) {
  // Nothing else would announce it before the periodic re-announcement,
  // minutes away; a host thread's caller announces for itself (the faces do).
  const uint64_t before = node->discovery().announcements().version();
  ASSERT_TRUE(node->org().install_org_authority(load(org, "a")));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(node->discovery().announcements().version(), before);

  auto install_on_runtime = [&](std::shared_ptr<const org::OrgOwnerState> state) {
    return rt.block_on([](std::shared_ptr<MeshNode> n, std::shared_ptr<const org::OrgOwnerState> s)
                           -> asio::awaitable<bool> { co_return bool(n->org().install_org_authority(std::move(s))); }(
        node, std::move(state)));
  };
  ASSERT_TRUE(install_on_runtime(load(org, "b")));
  EXPECT_TRUE(eventually([&] { return node->discovery().announcements().version() > before; }, 5s));

  // A shut-down node installs without announcing.
  rt.block_on(node->shutdown());
  const uint64_t stopped = node->discovery().announcements().version();
  ASSERT_TRUE(install_on_runtime(load(org, "c")));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(node->discovery().announcements().version(), stopped);
}

TEST_F(NodeAuthority, AMemberWhoseFloorRisesIsNoLongerTheOrgsInWhatTheNodeIndexed) {
  // This node and a member both hold the org's authority; the node indexes
  // the member's signed announcement, which carries its certificate
  // (generation 1).
  auto state = load(org, "a");
  ASSERT_TRUE(state);
  ASSERT_TRUE(node->org().install_org_authority(state));
  auto member_key = EntityKeypair::generate();
  const identity::EntityId member_id = member_key.entity_id();
  auto member_config = test_config(random_psk());
  member_config.identity_seeded = true;
  auto member = build(rt, std::move(member_config), std::move(member_key));
  org::testing::provision_authority(dir.path() / "m", org, member_id);
  auto member_state = org::OrgOwnerState::load((dir.path() / "m").string(), member_id);
  ASSERT_TRUE(member_state) << member_state.error().message;
  ASSERT_TRUE(member->org().install_org_authority(*member_state));
  ASSERT_TRUE(member->org().enable_owner_cert_emission());
  ASSERT_TRUE(rt.block_on(member->discovery().announcements().announce_with_retry(AnnounceRequest{})));
  auto current = member->discovery().announcements().current_announcement(nullptr);
  ASSERT_TRUE(current);
  auto announced = behavior::CapabilityAnnouncement::parse(current->json);
  ASSERT_TRUE(announced && announced->owner_cert);
  auto owned_here = [&] {
    const auto records = node->discovery().announcements().ownership_of(member->node_id());
    return !records.empty() && records.front().verified;
  };
  node->discovery().announcements().index_announcement(*announced, true);
  ASSERT_TRUE(owned_here());

  // The org revokes generation 1 in this node's store: the indexed entry
  // loses its owner at once, and a newer announcement with the same
  // certificate is indexed without one.
  const std::vector<org::FloorRaise> raise{{org.id(), member_id, 2}};
  auto raised = state->revocation->raise_floors(raise);
  ASSERT_TRUE(raised) << raised.error().message;
  EXPECT_FALSE(owned_here());
  auto newer = *announced;
  newer.version += 1;
  newer.sign(member->identity());
  node->discovery().announcements().index_announcement(newer, true);
  ASSERT_EQ(node->discovery().announcements().ownership_of(member->node_id()).size(), 1u);
  EXPECT_FALSE(owned_here());
  rt.block_on(member->shutdown());
}

}  // namespace
}  // namespace orv::mesh

namespace orv::mesh {
namespace {

TEST_F(NodeAuthority, AnAnnouncementBuiltBeforeTheOwnerCertificateChangedIsRefreshedBeforeItGoesOut) {
  auto state = load(org, "a");
  ASSERT_TRUE(state);
  ASSERT_TRUE(node->org().install_org_authority(state));
  ASSERT_TRUE(rt.block_on(node->discovery().announcements().announce_with_retry(AnnounceRequest{})));
  const auto built = node->discovery().announcements().last_announcement();
  ASSERT_TRUE(built);
  EXPECT_FALSE(built->owner_cert);
  ASSERT_TRUE(node->org().enable_owner_cert_emission());
  // What goes out now carries the certificate, under a new version, signed
  // again; the stored one is the refreshed copy.
  auto current = node->discovery().announcements().current_announcement(nullptr);
  ASSERT_TRUE(current);
  auto sent = behavior::CapabilityAnnouncement::parse(current->json);
  ASSERT_TRUE(sent);
  ASSERT_TRUE(sent->owner_cert);
  EXPECT_GT(sent->version, built->version);
  EXPECT_TRUE(sent->verify());
  EXPECT_TRUE(current->companions.empty());
  EXPECT_EQ(node->discovery().announcements().last_announcement()->version, sent->version);
  // The node's own index entry is the refreshed one, its ownership verified.
  const auto owned = node->discovery().announcements().ownership_of(node->node_id());
  ASSERT_EQ(owned.size(), 1u);
  EXPECT_TRUE(owned[0].verified);
  // Nothing changed since: the same announcement again, no new version.
  auto again = node->discovery().announcements().current_announcement(nullptr);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->json, current->json);
  // Serving a service rebuilds the node's own entry at once: it stays the
  // org's member there, under the certificate the announcement carried.
  node->rpc().services().register_service("echo", 1, 0);
  node->rpc().update_local_capabilities();
  const auto rebuilt = node->discovery().announcements().ownership_of(node->node_id());
  ASSERT_EQ(rebuilt.size(), 1u);
  EXPECT_TRUE(rebuilt[0].verified);
  behavior::CapabilityFilter serving_echo;
  serving_echo.require_tags = {"orvrpc:echo"};
  EXPECT_EQ(node->discovery().announcements().find_nodes(serving_echo), std::vector<uint64_t>{node->node_id()});
}

// The node's org sensing family keeps memberships verified under the
// authority generation: an install and every floor rise of the installed
// store move the generation, and what was verified under an older one
// leaves the cache for re-verification. The org sensing of a node with
// sensing works on the same family and grant index.
TEST_F(NodeAuthority, InstallsAndFloorRisesEmptyTheVerifiedMembershipsOfOlderGenerations) {
  const auto& family = node->org().org_sensing_family();
  ASSERT_TRUE(family);
  sensing::MembershipKey k{};
  const auto verify_now = [&] {
    family->verified.put(k, std::make_shared<const sensing::VerifiedMembership>(
                                sensing::VerifiedMembership{node->org().authority_generation()}));
  };
  verify_now();
  auto state = load(org, "a");
  ASSERT_TRUE(state);
  ASSERT_TRUE(node->org().install_org_authority(state));
  EXPECT_FALSE(family->verified.verified(k));
  EXPECT_EQ(family->verified.evictions(), 1u);
  EXPECT_EQ(family->verified.take_pending().size(), 1u);

  verify_now();
  const uint64_t generation = node->org().authority_generation();
  const std::vector<org::FloorRaise> raise{{org.id(), EntityKeypair::generate().entity_id(), 3}};
  ASSERT_TRUE(state->revocation->raise_floors(raise));
  EXPECT_TRUE(eventually([&] { return !family->verified.verified(k); }, 5s));
  EXPECT_EQ(node->org().authority_generation(), generation + 1);
  EXPECT_EQ(family->verified.evictions(), 2u);

  // Verified under the current generation: a rise on a store the node no
  // longer reads leaves it.
  auto next = load(org, "b");
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->revocation->raise_floors(raise));
  ASSERT_TRUE(node->org().install_org_authority(next));
  verify_now();
  const std::vector<org::FloorRaise> stale{{org.id(), EntityKeypair::generate().entity_id(), 7}};
  ASSERT_TRUE(state->revocation->raise_floors(stale));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(family->verified.verified(k));
}

TEST(NodeAuthorityShared, TheNodesOrgSensingWorksOnTheNodesFamilyAndGrantIndex) {
  TestRuntime rt;
  auto config = test_config(random_psk());
  config.sensing_enabled = true;
  auto node = build(rt, std::move(config), EntityKeypair::generate());
  ASSERT_TRUE(node->sensing());
  EXPECT_EQ(node->sensing()->org().family_for_testing(), node->org().org_sensing_family());
  EXPECT_EQ(&node->sensing()->org().admissions_version(), &node->org().org_admissions()->version);
  rt.block_on(node->shutdown());
}

}  // namespace
}  // namespace orv::mesh
