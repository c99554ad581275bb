// An authority installed into a node that already runs: the node gets its
// org routing, the generation moves once per install that changed
// something, and refusals leave the node as it was.
#include <gtest/gtest.h>

#include "mesh/announce.h"
#include "mesh/org_routing_host.h"
#include "mesh/test_support.h"
#include "org/installed_state.h"
#include "org/owner_state.h"
#include "org/test_support.h"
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
  EXPECT_FALSE(node->has_owner_state());
  EXPECT_FALSE(node->org_routing());
  const uint64_t before = node->authority_generation();

  auto state = load(org, "a");
  ASSERT_TRUE(state);
  std::cerr << "cert member " << state->owner_cert().member.to_hex() << " id " << id.to_hex() << " node " << node->identity().entity_id().to_hex() << std::endl;
  auto installed = node->install_org_authority(state);
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_TRUE(node->has_owner_state());
  EXPECT_EQ(node->org_slots().owner_state.load(), state);
  EXPECT_EQ(node->authority_generation(), before + 1);
  auto routing = node->org_routing();
  ASSERT_TRUE(routing);

  // The very state again changes nothing; the same org loaded anew is a
  // new generation on the same routing.
  ASSERT_TRUE(node->install_org_authority(state));
  EXPECT_EQ(node->authority_generation(), before + 1);
  auto again = load(org, "b");
  ASSERT_TRUE(node->install_org_authority(again));
  EXPECT_EQ(node->authority_generation(), before + 2);
  EXPECT_EQ(node->org_routing(), routing);

  // One node, one owner: another org is refused and nothing moves.
  auto foreign = load(other, "c");
  auto refused = node->install_org_authority(foreign);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("node already owned by org"), std::string::npos) << refused.error().message;
  EXPECT_EQ(node->org_slots().owner_state.load(), again);
  EXPECT_EQ(node->authority_generation(), before + 2);
}

TEST_F(NodeAuthority, OwnerCertEmissionNeedsAnAuthorityAndMovesItsGenerationOnce) {
  auto refused = node->enable_owner_cert_emission();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, org::OrgAdoptionError::no_installed_authority().message);
  EXPECT_FALSE(node->owner_cert_emission());
  const uint64_t before = node->owner_cert_generation();

  auto state = load(org, "a");
  ASSERT_TRUE(state);
  ASSERT_TRUE(node->install_org_authority(state));
  // Installing alone announces no ownership.
  EXPECT_FALSE(org::verify_owner_cert(node->org_slots(), *state, org::testing::kNow));
  ASSERT_TRUE(node->enable_owner_cert_emission());
  EXPECT_TRUE(node->owner_cert_emission());
  EXPECT_EQ(node->owner_cert_generation(), before + 1);
  auto cert = org::verify_owner_cert(node->org_slots(), *state, org::testing::kNow);
  ASSERT_TRUE(cert);
  EXPECT_EQ(cert->member, id);
  ASSERT_TRUE(node->enable_owner_cert_emission());
  EXPECT_EQ(node->owner_cert_generation(), before + 1);
}

TEST_F(NodeAuthority, AnotherEntitysMembershipIsRefused) {
  org::testing::provision_authority(dir.path() / "x", org, EntityKeypair::generate().entity_id());
  auto loaded = org::OrgOwnerState::load((dir.path() / "x").string(), id);
  ASSERT_FALSE(loaded);  // the loader already checks whose membership it is
  EXPECT_FALSE(node->install_org_authority(nullptr));
  EXPECT_FALSE(node->has_owner_state());
  EXPECT_FALSE(node->org_routing());
}

}  // namespace
}  // namespace orv::mesh

namespace orv::mesh {
namespace {

TEST_F(NodeAuthority, AnAnnouncementBuiltBeforeTheOwnerCertificateChangedIsRefreshedBeforeItGoesOut) {
  auto state = load(org, "a");
  ASSERT_TRUE(state);
  ASSERT_TRUE(node->install_org_authority(state));
  ASSERT_TRUE(rt.block_on(node->announcements().announce_with_retry(AnnounceRequest{})));
  const auto built = node->announcements().last_announcement();
  ASSERT_TRUE(built);
  EXPECT_FALSE(built->owner_cert);
  ASSERT_TRUE(node->enable_owner_cert_emission());
  // What goes out now carries the certificate, under a new version, signed
  // again; the stored one is the refreshed copy.
  auto current = node->announcements().current_announcement(nullptr);
  ASSERT_TRUE(current);
  auto sent = behavior::CapabilityAnnouncement::parse(current->json);
  ASSERT_TRUE(sent);
  ASSERT_TRUE(sent->owner_cert);
  EXPECT_GT(sent->version, built->version);
  EXPECT_TRUE(sent->verify());
  EXPECT_TRUE(current->companions.empty());
  EXPECT_EQ(node->announcements().last_announcement()->version, sent->version);
  // The node's own index entry is the refreshed one, its ownership verified.
  const auto owned = node->announcements().ownership_of(node->node_id());
  ASSERT_EQ(owned.size(), 1u);
  EXPECT_TRUE(owned[0].verified);
  // Nothing changed since: the same announcement again, no new version.
  auto again = node->announcements().current_announcement(nullptr);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->json, current->json);
}

}  // namespace
}  // namespace orv::mesh
