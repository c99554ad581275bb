// Binding on real mesh nodes: a node's identity and installed authority
// decide whether credentials bind; bound grant audiences reach the node's
// org routing and leave it with the last client; planning reads the node's
// own authority and org routes.
#include <gtest/gtest.h>

#include <filesystem>

#include "mesh/org/org_routing_host.h"
#include "mesh/test_support.h"
#include "org/test_support.h"
#include "sdk/org_client.h"
#include "support/temp_dir.h"
#include "support/test_runtime.h"

namespace orv::sdk {
namespace {

using namespace orv::mesh::testing;
using ::orv::testing::TestRuntime;
using identity::EntityKeypair;
using org::testing::TestOrg;

using org::testing::filled;

// Builds nodes whose identity and authority can be switched separately, plus credentials that
// match them. Two orgs take part: `org` owns the nodes and is the grantee, `issuer` signs the
// grant.
struct OrgNode : ::testing::Test {
  // Declared first and so destroyed last: the destructor body still needs the runtime to shut the
  // nodes down.
  TestRuntime rt;
  ::orv::testing::TempDir dir;
  SecretKey32 psk = random_psk();
  TestOrg org;
  TestOrg issuer;
  std::vector<std::shared_ptr<mesh::MeshNode>> nodes;

  ~OrgNode() override {
    for (auto& n : nodes) rt.block_on(n->shutdown());
  }

  // A node with an explicit identity (unless `seeded` is false) and, when
  // `adopted`, an installed authority of `org`.
  std::shared_ptr<mesh::MeshNode> node(bool seeded, bool adopted) {
    auto key = EntityKeypair::generate();
    auto config = test_config(psk);
    config.identity_seeded = seeded;
    if (adopted) {
      // The count of nodes built so far keeps the directories apart: authority-0 for the first
      // node, authority-1 for the second.
      const auto authority = dir.path() / ("authority-" + std::to_string(nodes.size()));
      // Provisioned for this key's entity, which has to happen before the key is moved into the
      // node.
      org::testing::provision_authority(authority, org, key.entity_id());
      config.node_authority_dir = authority.string();
    }
    auto n = build(rt, std::move(config), std::move(key));
    nodes.push_back(n);
    return n;
  }

  org::OrgCapabilityGrant bound_grant() {
    // Commits to a key of 32 bytes 0x33 under discovery id 0x44; the secret built in creds()
    // carries the same values, so the two match.
    org::DiscoveryBinding binding{filled(0x44), org::audience_commitment(filled(0x33))};
    auto g = issuer.grant(org.id(), "svc", org::DISCOVER | org::INVOKE, std::nullopt, binding);
    // A fixed id lets the tests look the grant up as filled(1). Changing it after signing is why
    // the grant is signed again.
    g.grant_id.fill(1);
    return issuer.resign(g);
  }
  OrgCredentials creds(const org::EntityId& member, bool with_secret) {
    std::vector<org::OrgCapabilityGrant> grants{bound_grant()};
    std::vector<org::GrantAudienceSecret> secrets;
    if (with_secret) {
      org::GrantAudienceSecret s;
      s.grant_id = filled(1);
      s.discovery_id = filled(0x44);
      std::fill(s.sealing_key.data(), s.sealing_key.data() + 32, 0x33);
      secrets.push_back(std::move(s));
    }
    auto c = OrgCredentials::verify(org.cert(member), org.dispatcher(member), std::move(grants), std::move(secrets));
    EXPECT_TRUE(c) << c.error().message;
    return std::move(*c);
  }
};

TEST_F(OrgNode, GeneratedIdentityOrNoAuthorityRefusesBinding) {
  // This node has an authority, so only the generated identity can cause the refusal.
  auto generated = node(false, true);
  auto r = OrgClient::bind(generated, creds(generated->identity().entity_id(), true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind_name(), "persistent_identity_required");

  // The reverse case: an explicit identity passes the first check and the absent authority stops
  // the binding.
  auto plain = node(true, false);
  r = OrgClient::bind(plain, creds(plain->identity().entity_id(), true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind_name(), "node_authority_required");
}

TEST_F(OrgNode, BoundGrantAudiencesLiveWhileAClientHoldsThem) {
  auto n = node(true, true);
  auto routing = n->org().org_routing();
  ASSERT_TRUE(routing);
  // Reads the audience map afresh at each call, so it shows the routing's present state.
  auto has_grant = [&] {
    auto map = routing->grant_audiences();
    return map && map->contains(filled(1));
  };
  EXPECT_FALSE(has_grant());
  auto a = OrgClient::bind(n, creds(n->identity().entity_id(), true));
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_TRUE(has_grant());
  auto b = OrgClient::bind(n, creds(n->identity().entity_id(), true));
  ASSERT_TRUE(b) << b.error().message;
  // A new adapter made just for this line sees both uses, which shows that the table belongs to
  // the node and not to the adapter.
  EXPECT_EQ(org_bind_node(n)->consumer_grants()->use_count(filled(1)), 2u);
  (*a)->close();
  // One use is left after the first close, so the audience stays; the second close takes the count
  // to 0 and removes it.
  EXPECT_TRUE(has_grant());
  (*b)->close();
  EXPECT_FALSE(has_grant());
  EXPECT_EQ(org_bind_node(n)->consumer_grants()->use_count(filled(1)), 0u);
  // A set without the secret binds without installing anything.
  auto c = OrgClient::bind(n, creds(n->identity().entity_id(), false));
  ASSERT_TRUE(c);
  // The grant itself is still in the set, but without a secret it gives no install record and so
  // no lease.
  EXPECT_TRUE((*c)->leased_grants().empty());
  EXPECT_FALSE(has_grant());
}

TEST_F(OrgNode, PlanningOnANodeWithoutProvidersFindsNone) {
  auto n = node(true, true);
  auto client = OrgClient::bind(n, creds(n->identity().entity_id(), true));
  ASSERT_TRUE(client) << client.error().message;
  auto view = org_planning_node(n)->discover(org::capability_id("svc"), {filled(1)});
  ASSERT_TRUE(view);
  EXPECT_EQ(view->authority_owner_org, org.id());
  EXPECT_TRUE(view->same_org.empty());
  // The requested grant keeps its entry in the view even though no provider was found for it.
  ASSERT_EQ(view->by_grant.size(), 1u);
  EXPECT_TRUE(view->by_grant[0].second.empty());
  EXPECT_TRUE(view->current());
  // The binding succeeded, so this failure comes from planning, with no candidate to consider.
  auto r = (*client)->prepare_call("svc", 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "org discovery: no authorized provider for capability " +
                                   id_hex(org::capability_id("svc")) + " (0 private candidate(s) considered)");
  // A node never has a direct session with itself.
  EXPECT_FALSE(org_planning_node(n)->has_direct_session(n->identity().entity_id()));
}

}  // namespace
}  // namespace orv::sdk
