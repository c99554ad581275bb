/*
 * Checks how an installed org authority becomes evidence, from the loaded view and its fingerprint
 * through membership and delivery verdicts to audience proofs. Each test starts with an authority
 * that is provisioned and loaded but not installed, so the answers before installation can be
 * checked first. Later steps change the clock, the revocation floor, the install counter or the
 * arguments and expect the matching refusal. The node's certificate has generation 3, which makes
 * floors 3 and 4 the boundary.
 */
#include "sensing/org_audience.h"

#include <gtest/gtest.h>

#include <limits>

#include "org/authority_install.h"
#include "org/poison_registry.h"
#include "org/test_support.h"
#include "sensing/audience_proof.h"
#include "sensing/owner.h"
#include "support/temp_dir.h"

namespace orv::sensing {
namespace {

using org::testing::kNow;

// Holds one org, one member node and the slots that an installation fills. The asserting helpers
// return void because fatal gtest assertions need it, and a failure inside one leaves that helper,
// not the calling test.
class OrgAudience : public ::testing::Test {
 protected:
  void SetUp() override {
    org::testing::provision_authority(dir, org, node.id(), 3);
    auto loaded = org::OrgOwnerState::load(dir.string(), node.id());
    ASSERT_TRUE(loaded) << loaded.error().message;
    owner = *loaded;
  }
  void install() { ASSERT_TRUE(org::install_org_authority(slots, *registry, owner)); }
  void raise_floor(uint32_t floor) {
    std::vector<org::FloorRaise> raise{{org.id(), node.id(), floor}};
    ASSERT_TRUE(owner->revocation->raise_floors(raise));
  }
  SensingInterest interest_for(TargetSelector selector) const {
    SensingInterest i;
    i.name = "t";
    i.selector = std::move(selector);
    i.owner_root = org_audience_root(org.id());
    return i;
  }
  OrgSensingNode node_view(bool enabled = true) { return OrgSensingNode{enabled, &slots, node.id()}; }

  orv::testing::TempDir tmp;
  // Built from tmp, which must stay declared above it, since members are initialised in
  // declaration order.
  std::filesystem::path dir = tmp / "authority";
  org::testing::TestOrg org;
  org::testing::TestMember node;
  std::shared_ptr<const org::OrgOwnerState> owner;
  org::OrgAuthoritySlots slots;
  std::shared_ptr<org::CallRegistry> registry = org::call_registry_for_node(0x99000);
};

TEST_F(OrgAudience, RootIsTheOrgCommitment) {
  EXPECT_EQ(org_audience_root(org.id()), org_audience_digest(org.id().bytes));
  // The raw id differs from the commitment, so later tests can pass it as a root that does not
  // match.
  EXPECT_NE(org_audience_root(org.id()), org.id().bytes);
}

TEST_F(OrgAudience, ViewNamesWhatIsMissing) {
  EXPECT_EQ(load_authority_view(slots).error(), ViewUnavailable::kNoMembership);
  // Filling the owner slot alone moves the answer from no membership to no store; the installation
  // supplies the rest.
  slots.owner_state.store(owner);
  EXPECT_EQ(load_authority_view(slots).error(), ViewUnavailable::kNoStore);
  install();
  auto view = load_authority_view(slots);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->org, org.id());
  EXPECT_EQ(view->owner, owner);
  EXPECT_EQ(view->store->core, owner->revocation);
  EXPECT_TRUE(same_authority(view->fingerprint, org::AuthorityFingerprint::capture(slots)));
  // The slots stay as installed; marking the store's identity and path as poisoned is enough to
  // make the next load fail.
  org::poison(owner->revocation->identity(), owner->revocation->backing_path());
  EXPECT_EQ(load_authority_view(slots).error(), ViewUnavailable::kPoisoned);
}

TEST_F(OrgAudience, FingerprintSameness) {
  install();
  const auto a = org::AuthorityFingerprint::capture(slots);
  EXPECT_TRUE(same_authority(a, a));
  auto other = a;
  other.change_counter += 1;
  EXPECT_FALSE(same_authority(a, other));
  auto exhausted = a;
  // A counter at its maximum cannot advance without wrapping, so equality there would prove
  // nothing and even a comparison with itself fails.
  exhausted.change_counter = std::numeric_limits<uint64_t>::max();
  EXPECT_FALSE(same_authority(exhausted, exhausted));  // never equal once exhausted
  auto spent = a;
  spent.floors_version = std::numeric_limits<uint64_t>::max();
  EXPECT_FALSE(same_authority(spent, spent));
  auto empty = org::AuthorityFingerprint{};
  EXPECT_FALSE(same_authority(empty, empty));  // nothing installed
}

TEST_F(OrgAudience, MembershipRefusals) {
  EXPECT_EQ(check_membership(slots, node.id(), org.id(), kNow).error(), MembershipRefusal::kNoMembership);
  install();
  auto proof = check_membership(slots, node.id(), org.id(), kNow);
  ASSERT_TRUE(proof);
  EXPECT_EQ(proof->org, org.id());
  EXPECT_EQ(proof->owner, owner);
  EXPECT_EQ(proof->owner_cert.member, node.id());

  // Each of the next refusals changes one argument of the accepted call: the org, then the member,
  // then the time.
  org::testing::TestOrg stranger;
  EXPECT_EQ(check_membership(slots, node.id(), stranger.id(), kNow).error(), MembershipRefusal::kOtherOrg);
  org::testing::TestMember someone;
  EXPECT_EQ(check_membership(slots, someone.id(), org.id(), kNow).error(), MembershipRefusal::kOtherSubject);
  EXPECT_EQ(check_membership(slots, node.id(), org.id(), kNow + 1'000'000).error(), MembershipRefusal::kInvalid);

  raise_floor(3);  // equal to the certificate's generation: still a member
  EXPECT_TRUE(check_membership(slots, node.id(), org.id(), kNow));
  // The generation is 3, and a certificate is refused only below the floor: 3 is not below 3, but
  // it is below 4.
  raise_floor(4);
  EXPECT_EQ(check_membership(slots, node.id(), org.id(), kNow).error(), MembershipRefusal::kBelowFloor);
}

TEST_F(OrgAudience, ExhaustedInstallCounterAlwaysReadsAsChanged) {
  install();
  // Set after installing, so the membership itself is good and the refusal comes from the counter,
  // which at its maximum does not compare equal even to itself.
  slots.change_counter = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(check_membership(slots, node.id(), org.id(), kNow).error(), MembershipRefusal::kAuthorityChanged);
}

TEST_F(OrgAudience, PoisonedStoreRefuses) {
  install();
  org::poison(owner->revocation->identity(), owner->revocation->backing_path());
  EXPECT_EQ(check_membership(slots, node.id(), org.id(), kNow).error(), MembershipRefusal::kPoisoned);
}

TEST_F(OrgAudience, DeliveryVerdicts) {
  using Kind = DeliveryVerdict::Kind;
  const Digest32 root = org_audience_root(org.id());
  const auto single = interest_for(TargetSelector::single(5));

  // Not applicable: org sensing off, nothing installed, a root of another org.
  EXPECT_EQ(verify_delivery(node_view(false), root, single, 5, kNow).kind, Kind::kNotApplicable);
  EXPECT_EQ(verify_delivery(node_view(), root, single, 5, kNow).kind, Kind::kNotApplicable);
  install();
  EXPECT_EQ(verify_delivery(node_view(false), root, single, 5, kNow).kind, Kind::kNotApplicable);
  // The raw id has the shape of a digest but is not the org's commitment, so the answer is not
  // applicable instead of refused.
  EXPECT_EQ(verify_delivery(node_view(), org.id().bytes, single, 5, kNow).kind, Kind::kNotApplicable);

  auto attested = verify_delivery(node_view(), root, single, 5, kNow);
  ASSERT_EQ(attested.kind, Kind::kAttested);
  ASSERT_TRUE(attested.attestation);
  EXPECT_EQ(attested.attestation->commitment, root);
  EXPECT_EQ(attested.attestation->owner_cert.member, node.id());
  EXPECT_EQ(attested.attestation->view.owner, owner);

  // Refused: the interest must select exactly the target, as one node.
  struct Case {
    TargetSelector selector;
    uint64_t target;
  };
  // Target 5 stays fixed while the selector varies. Both node sets hold nothing but 5 and are
  // still refused, because the single form is what names one node.
  const Case refused[] = {
      {TargetSelector::single(6), 5},
      {TargetSelector::node_set({5}), 5},
      {TargetSelector::node_set({5, 5}), 5},
      {TargetSelector::any(), 5},
  };
  for (const auto& c : refused) {
    auto v = verify_delivery(node_view(), root, interest_for(c.selector), c.target, kNow);
    EXPECT_EQ(v.kind, Kind::kRefused);
    EXPECT_EQ(v.reason, DeclineReason::kNoOrgAttestation);
    EXPECT_FALSE(v.attestation);
  }
  // A failed time or floor check is a refusal, not inapplicability, since the root does belong to
  // the installed org.
  EXPECT_EQ(verify_delivery(node_view(), root, single, 5, kNow + 1'000'000).kind, Kind::kRefused);
  raise_floor(4);
  EXPECT_EQ(verify_delivery(node_view(), root, single, 5, kNow).kind, Kind::kRefused);
  // An attestation made earlier keeps its authority alive and unchanged.
  EXPECT_EQ(attested.attestation->view.owner, owner);
}


TEST_F(OrgAudience, AnAudienceProofBindsTheAudienceTheRootAndTheAuthorityState) {
  const Digest32 audience = org_audience_root(org.id());
  SensingRegistrationData reg{interest_for(TargetSelector::single(5)), audience, 5};
  // Nothing installed: no proof.
  EXPECT_FALSE(prove_audience(node_view(), reg, 5, kNow));
  install();
  // No proof for another holder, another audience, or with org sensing off.
  EXPECT_FALSE(prove_audience(node_view(), reg, 6, kNow));
  auto other_audience = reg;
  other_audience.audience_digest = org.id().bytes;
  EXPECT_FALSE(prove_audience(node_view(), other_audience, 5, kNow));
  EXPECT_FALSE(prove_audience(node_view(false), reg, 5, kNow));

  auto proof = prove_audience(node_view(), reg, 5, kNow);
  ASSERT_TRUE(proof);
  EXPECT_EQ(proof->audience_digest, audience);
  // Digest and root are the same value for an org audience, so the copies below alter them one at
  // a time.
  EXPECT_EQ(proof->root, audience);
  ASSERT_TRUE(proof->attestation);
  EXPECT_TRUE(audience_proof_current(*proof, slots));

  // A proof naming another audience or root does not stand for this one.
  auto wrong_digest = *proof;
  wrong_digest.audience_digest[0] ^= 1;
  EXPECT_FALSE(audience_proof_current(wrong_digest, slots));
  auto wrong_root = *proof;
  wrong_root.root[0] ^= 1;
  EXPECT_FALSE(audience_proof_current(wrong_root, slots));

  // Moved floors (another member's) make it stale; a fresh proof stands.
  org::testing::TestMember other;
  // The raise concerns a different member, so this node can still prove its audience again. The
  // earlier proof goes stale because the authority's floor state has moved, not because its own
  // certificate fell below a floor.
  std::vector<org::FloorRaise> raise{{org.id(), other.id(), 2}};
  ASSERT_TRUE(owner->revocation->raise_floors(raise));
  EXPECT_FALSE(audience_proof_current(*proof, slots));
  auto again = prove_audience(node_view(), reg, 5, kNow);
  ASSERT_TRUE(again);
  EXPECT_TRUE(audience_proof_current(*again, slots));
  // So does installing the authority again.
  install();
  // The owner state is the same one as before, yet installing it once more counts as a change of
  // authority.
  EXPECT_FALSE(audience_proof_current(*again, slots));
}

}  // namespace
}  // namespace orv::sensing
