// Binding org credentials to a node: the identity relation, and the shared,
// counted consumer installs of grant audiences.
#include "sdk/org_client.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "org/test_support.h"
#include "support/temp_dir.h"

namespace orv::sdk {
namespace {

using org::testing::kNow;
using org::testing::TestMember;
using org::testing::TestOrg;

using org::testing::filled;

// The node as binding sees it, with a real loaded authority; the registry
// records what it was asked and can refuse.
class RecordingNode : public OrgBindNode, public OrgPlanningNode {
 public:
  // Cleared by a test to act as a node without a configured lasting identity.
  bool durable = true;
  std::shared_ptr<const identity::EntityKeypair> key;
  std::shared_ptr<const org::OrgOwnerState> installed;
  std::shared_ptr<ConsumerGrantTable> table = std::make_shared<ConsumerGrantTable>();
  // While set, every registration fails with this kind. Empty means accept.
  std::optional<org::OrgAudienceErrorKind> refuse;
  // Grant id and consumer identity of each accepted install, in order.
  std::vector<std::pair<org::Digest32, uint64_t>> registered;
  std::vector<org::Digest32> unregistered;

  bool has_durable_identity() const override { return durable; }
  std::shared_ptr<const identity::EntityKeypair> keypair() const override { return key; }
  std::shared_ptr<const org::OrgOwnerState> authority() const override { return installed; }
  // Hands out the same table each time, which is what lets two clients bound to this node share an
  // install and its count.
  std::shared_ptr<ConsumerGrantTable> consumer_grants() override { return table; }
  Result<void, org::OrgAudienceError> register_grant_audience(const org::OrgCapabilityGrant& grant,
                                                              org::GrantAudienceSecret,
                                                              uint64_t consumer_identity) override {
    // Refuses before recording, so `registered` holds successful installs only.
    if (refuse) return fail(org::OrgAudienceError(*refuse));
    registered.emplace_back(grant.grant_id, consumer_identity);
    return {};
  }
  void unregister_grant_audience(const org::Digest32& grant_id) override { unregistered.push_back(grant_id); }
  // Discovery fails and no session exists, so clients on this node can be bound but cannot plan a
  // call. These tests stop at binding.
  Result<OrgDiscoveryView, DiscoveryFailure> discover(const org::Digest32&, const std::vector<org::Digest32>&) override {
    return fail(DiscoveryFailure::Other);
  }
  bool has_direct_session(const org::EntityId&) override { return false; }
};

class OrgBindTest : public ::testing::Test {
 protected:
  ::orv::testing::TempDir dir;
  // The node and its member belong to `org`, while `issuer` is a separate org that signs the
  // grants given to it.
  TestOrg org;
  TestOrg issuer;
  TestMember member;
  std::shared_ptr<RecordingNode> node = std::make_shared<RecordingNode>();

  // The authority is provisioned and loaded for the same id as the node's key. The refusal tests
  // then break one of these relations at a time.
  void SetUp() override {
    node->key = member.key;
    org::testing::provision_authority(dir.path() / "authority", org, member.id());
    auto loaded = org::OrgOwnerState::load((dir.path() / "authority").string(), member.id());
    ASSERT_TRUE(loaded) << loaded.error().message;
    node->installed = *loaded;
  }

  // Makes a grant whose values follow from its arguments. For id 1 and fill 0x11, the grant id is
  // all 0x01, the discovery id all 0x41, and the commitment is that of a key of 0x11 bytes.
  org::OrgCapabilityGrant bound_grant(uint8_t id, uint8_t key_fill) {
    const auto key = filled(key_fill);
    org::DiscoveryBinding binding{filled(static_cast<uint8_t>(id + 0x40)), org::audience_commitment(key)};
    auto g = issuer.grant(org.id(), "svc", org::DISCOVER | org::INVOKE, std::nullopt, binding);
    g.grant_id.fill(id);
    // The id was changed after signing, so the grant is signed again to cover it.
    return issuer.resign(g);
  }
  // The counterpart of bound_grant(): with the same two arguments it yields the same grant id,
  // discovery id and key, so the key fits the grant's commitment.
  org::GrantAudienceSecret secret(uint8_t id, uint8_t key_fill) {
    org::GrantAudienceSecret s;
    s.grant_id = filled(id);
    s.discovery_id = filled(static_cast<uint8_t>(id + 0x40));
    std::fill(s.sealing_key.data(), s.sealing_key.data() + 32, key_fill);
    return s;
  }
  // Builds verified credentials, by default for the node's own member and org. `as` and `of` swap
  // in another member or org, giving credentials that are valid in themselves but do not fit the
  // node.
  OrgCredentials creds(std::vector<uint8_t> bound_ids = {}, const TestMember* as = nullptr,
                       const TestOrg* of = nullptr) {
    const TestMember& m = as ? *as : member;
    const TestOrg& o = of ? *of : org;
    std::vector<org::OrgCapabilityGrant> grants;
    std::vector<org::GrantAudienceSecret> secrets;
    for (uint8_t id : bound_ids) {
      // The key fill follows from the id, 0x11 for id 1 and 0x12 for id 2. The secret below must
      // use the same rule.
      auto g = bound_grant(id, static_cast<uint8_t>(id + 0x10));
      // bound_grant() names `org` as the grantee. With another org this has to change, and the
      // grant needs a new signature afterwards.
      g.grantee_org = o.id();
      grants.push_back(issuer.resign(g));
      secrets.push_back(secret(id, static_cast<uint8_t>(id + 0x10)));
    }
    auto c = OrgCredentials::verify(o.cert(m.id()), o.dispatcher(m.id()), std::move(grants), std::move(secrets));
    EXPECT_TRUE(c) << c.error().message;
    return std::move(*c);
  }
  // One object plays both roles, the node to bind to and the node to plan on.
  Result<std::shared_ptr<OrgClient>, OrgError> bind(OrgCredentials c) {
    return OrgClient::bind(node, node, std::move(c));
  }
};

TEST_F(OrgBindTest, IdentityRelationRefusals) {
  node->durable = false;
  auto r = bind(creds());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().face_text(),
            "org:credentials:persistent_identity_required: org credentials: the mesh has no configured durable "
            "identity \u2014 build it with MeshBuilder::identity(..) before binding org credentials");
  // Each changed setting is put back before the next case, so a case fails for its own reason
  // alone.
  node->durable = true;

  auto installed = node->installed;
  node->installed = nullptr;
  r = bind(creds());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "org credentials: no node authority is installed \u2014 adopt this node before binding org credentials");
  node->installed = installed;

  // Same member, different org: the identity matches the node, but the installed authority belongs
  // to `org`.
  TestOrg other;
  r = bind(creds({}, nullptr, &other));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "org credentials: node authority owner org " + short_id(org.id().span()) +
                                   " does not match the membership org " + short_id(other.id().span()));

  // Same org, different member: the authority's org matches, so the refusal is about the identity.
  TestMember stranger;
  r = bind(creds({}, &stranger));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "org credentials: membership names " + entity_form(stranger.id().span()) +
                                   " but this mesh's identity is " + entity_form(member.id().span()));
  EXPECT_TRUE(node->registered.empty());
}

TEST_F(OrgBindTest, BoundClientCarriesTheAuthoritySkewAndPlansUnsensed) {
  auto r = bind(creds());
  ASSERT_TRUE(r) << r.error().message;
  // The clock tolerance comes from the installed authority, not from the credentials passed in.
  EXPECT_EQ((*r)->credentials().skew_secs, node->installed->skew_secs());
  EXPECT_EQ((*r)->acting_org(), org.id());
  EXPECT_FALSE((*r)->sensed());
  EXPECT_TRUE((*r)->leased_grants().empty());
}

// creds({1}) yields the same grant id and key each time, so the second bind finds the install
// already there and raises its count to 2.
TEST_F(OrgBindTest, TwoClientsOfOneSecretShareOneInstall) {
  auto a = bind(creds({1}));
  ASSERT_TRUE(a) << a.error().message;
  auto b = bind(creds({1}));
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(node->table->use_count(filled(1)), 2u);
  ASSERT_EQ(node->registered.size(), 1u) << "the second bind joins, it gets no new consumer identity";
  // The identity kept in the table must be the one the registry was given.
  EXPECT_EQ(node->table->identity_of(filled(1)), node->registered[0].second);
  EXPECT_EQ((*a)->leased_grants(), std::vector<org::Digest32>{filled(1)});

  (*a)->close();
  (*a)->close();  // idempotent
  // Two closes of one client take the count from 2 to 1, not to 0. A second release here would
  // pull the install from under the other client.
  EXPECT_EQ(node->table->use_count(filled(1)), 1u);
  EXPECT_TRUE(node->unregistered.empty());
  // Resets the shared pointer held inside the result, the last owner of that client. The count
  // reaches 0, and only then is the audience unregistered.
  b->reset();  // dropping closes
  EXPECT_EQ(node->table->use_count(filled(1)), 0u);
  EXPECT_EQ(node->unregistered, std::vector<org::Digest32>{filled(1)});
}

TEST_F(OrgBindTest, ARefusedInstallFailsTheBindAndReleasesWhatItTook) {
  auto first = bind(creds({1}));
  ASSERT_TRUE(first);
  // The second set joins grant 1, then grant 2 is refused by the registry.
  node->refuse = org::OrgAudienceErrorKind::RegistryFull;
  // Joining grant 1 needs no registration, so the refusal set above does not touch it. Its count
  // goes from 1 to 2, then back to 1 when grant 2 fails.
  auto r = bind(creds({1, 2}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().face_text(), "org:credentials:audience_install_refused: org credentials: capability grant " +
                                       id_hex(filled(2)) + " is not installable: grant-audience registry at capacity");
  EXPECT_EQ(node->table->use_count(filled(1)), 1u) << "the failed bind gave back its join";
  // The refused grant leaves no entry in use behind.
  EXPECT_EQ(node->table->use_count(filled(2)), 0u);
}

TEST_F(OrgBindTest, InstallRefusalsOfTheTable) {
  // With the counter at its limit no identity can be given out. One below the limit, as set
  // further down, still leaves one, and that bind succeeds.
  node->table->set_next_identity_for_testing(ConsumerGrantTable::kIdentityLimit);
  auto r = bind(creds({1}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "org credentials: capability grant " + id_hex(filled(1)) +
                                   " is not installable: consumer grant identity space exhausted");
  node->table->set_next_identity_for_testing(ConsumerGrantTable::kIdentityLimit - 1);
  EXPECT_TRUE(bind(creds({1})));

  // A grant past its window (beyond the authority's tolerance) is refused
  // before the registry is asked.
  auto table = std::make_shared<ConsumerGrantTable>();
  const auto key = filled(0x77);
  org::DiscoveryBinding binding{filled(0x49), org::audience_commitment(key)};
  // The window closed 10,000 before kNow, which must stay more than the authority's clock
  // tolerance for the refusal to hold.
  auto old = issuer.grant(org.id(), "svc", org::DISCOVER | org::INVOKE, std::nullopt, binding, kNow - 20'000,
                          kNow - 10'000);
  old.grant_id.fill(9);
  old = issuer.resign(old);
  org::GrantAudienceSecret s;
  s.grant_id = filled(9);
  s.discovery_id = filled(0x49);
  std::fill(s.sealing_key.data(), s.sealing_key.data() + 32, 0x77);
  // The node has no refusal set, so it would accept this grant; the error can come only from the
  // table's own check.
  auto refused = table->acquire(*node, old, std::move(s));
  ASSERT_FALSE(refused);
  // acquire() gives the bare reason. The text naming the grant, seen in the bind errors above, is
  // added when binding.
  EXPECT_EQ(refused.error().message, "grant expired or not yet valid");
}

}  // namespace
}  // namespace orv::sdk
