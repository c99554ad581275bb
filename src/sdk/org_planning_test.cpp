// Planning of org-protected calls over a scripted discovery view: which
// provider a call goes to, and every way planning refuses.
#include "sdk/org_planning.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "org/test_support.h"

namespace orv::sdk {
namespace {

using org::testing::kNow;
using org::testing::TestMember;
using org::testing::TestOrg;

using org::testing::filled;
// Ids made from a smaller byte sort first, which the ordering tests rely on.
org::EntityId entity(uint8_t b) { return org::EntityId(filled(b)); }

// Private discovery and sessions as the node would answer them.
class ScriptedNode : public OrgPlanningNode {
 public:
  // The template that each discovery copies, so tests edit it between calls. The public plane's
  // snapshot takes its owner org and time from here too.
  OrgDiscoveryView view;
  // While set, each discovery fails with this value.
  std::optional<DiscoveryFailure> failure;
  std::set<org::EntityId> direct;
  int changing_views = 0;  // this many views report themselves stale
  int discoveries = 0;
  // One list of grant ids per discovery, in call order.
  std::vector<std::vector<org::Digest32>> asked;

  Result<OrgDiscoveryView, DiscoveryFailure> discover(const org::Digest32&,
                                                      const std::vector<org::Digest32>& grant_ids) override {
    // Counted before the failure branch, so failing discoveries count as attempts too.
    ++discoveries;
    asked.push_back(grant_ids);
    if (failure) return fail(*failure);
    OrgDiscoveryView v = view;
    // The answer is fixed when the view is made and captured by value, so the countdown does not
    // alter views already handed out. With changing_views at 2, the first two views are stale and
    // the third is current.
    const bool stale = changing_views > 0;
    if (stale) --changing_views;
    v.still_current = [stale] { return !stale; };
    return v;
  }
  // This set is separate from the pinned entities below. An exported provider needs both: the pin
  // to become a candidate and this entry to be chosen.
  bool has_direct_session(const org::EntityId& e) override { return direct.contains(e); }

  // The public plane.
  bool authority = true;
  // Works for snapshots as changing_views does for discovery views.
  int changing_snapshots = 0;
  int snapshots = 0;
  std::vector<std::string> tags_asked;
  std::vector<uint64_t> tagged;
  std::map<uint64_t, std::vector<AnnouncedOwnership>> records;
  std::map<uint64_t, org::EntityId> pinned;

  Result<OrgAuthoritySnapshot, DiscoveryFailure> authority_snapshot() override {
    ++snapshots;
    // Any failure other than NoAuthorizedProvider is reported by planning as a missing node
    // authority, which is what the tests look for.
    if (!authority) return fail(DiscoveryFailure::Other);
    OrgAuthoritySnapshot s{view.authority_owner_org, view.now_secs, {}};
    const bool stale = changing_snapshots > 0;
    if (stale) --changing_snapshots;
    s.still_current = [stale] { return !stale; };
    return s;
  }
  // The answer does not depend on the tag, so a test that cares about the tag has to look at
  // tags_asked.
  std::vector<uint64_t> nodes_with_tag(const std::string& tag) override {
    tags_asked.push_back(tag);
    return tagged;
  }
  // Looking up an unknown id creates an empty entry, which reads as a node without announcements.
  std::vector<AnnouncedOwnership> ownership_of(uint64_t node_id) override { return records[node_id]; }
  std::optional<org::EntityId> pinned_entity(uint64_t node_id) override {
    auto it = pinned.find(node_id);
    if (it == pinned.end()) return std::nullopt;
    return it->second;
  }
};

class OrgPlanningTest : public ::testing::Test {
 protected:
  // The calling side: it issues the membership and dispatcher grant that creds() returns.
  TestOrg org;
  // The foreign side: it owns the providers made by foreign() and issues the capability grants.
  TestOrg issuer;
  TestMember member;
  ScriptedNode node;
  // Must name the same service as grant() and the prepare calls, or no grant would match.
  const org::Digest32 cap = org::capability_id("svc");

  // With this authority and time the default credentials pass the basis checks, so a test sees a
  // credential error only after changing something itself.
  void SetUp() override {
    node.view.authority_owner_org = org.id();
    node.view.now_secs = kNow;
  }
  // The set is unsealed because the last field is null, so each check verifies the signatures. The
  // values follow the field order of OrgPlanningCredentials.
  OrgPlanningCredentials creds(std::vector<org::OrgCapabilityGrant> grants = {}, uint64_t skew = 0) {
    return {org.cert(member.id()), org.dispatcher(member.id()), std::move(grants), skew, member.key, nullptr};
  }
  org::OrgCapabilityGrant grant(uint8_t id, std::optional<org::GrantTarget> target = std::nullopt,
                                uint32_t rights = org::INVOKE | org::DISCOVER, uint64_t na = kNow + 10'000) {
    std::optional<org::DiscoveryBinding> binding;
    // Only grants with the DISCOVER right carry a discovery binding.
    if (rights & org::DISCOVER) binding = org::DiscoveryBinding{filled(0x44), filled(0x45)};
    auto g = issuer.grant(org.id(), "svc", rights, target, binding, kNow - 1000, na);
    // A known id lets tests tell grants apart. The id is changed after signing, so the grant must
    // be signed again or its verification would fail and it would authorize nothing.
    g.grant_id.fill(id);
    return issuer.resign(g);
  }
  ListedProvider same(uint8_t b) { return {entity(b), org.id()}; }
  ListedProvider foreign(uint8_t b) { return {entity(b), issuer.id()}; }
};

// The expected value is written out instead of computed, so a change to the derivation or to the
// service tag shows up here.
TEST_F(OrgPlanningTest, CapabilityIdIsTheDerivedKeyOfTheServiceTag) {
  // b3sum --derive-key orv-org-capability-v1 over "orvrpc:echo".
  EXPECT_EQ(id_hex(org::capability_id("echo")), "5a2544657c9b054b6749a5171b9621ca07c9e5c1f001607ce94f8da9f01567ae");
}

// An empty view and a node that answers NoAuthorizedProvider end in the same kind of error, while
// the other failure points to the missing authority.
TEST_F(OrgPlanningTest, NoProviderNamesTheCapabilityAndCount) {
  auto r = prepare_call(creds(), node, "svc", 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().face_text(), "org:discovery:no_authorized_provider: org discovery: no authorized provider for "
                                   "capability " + id_hex(cap) + " (0 private candidate(s) considered)");
  node.failure = DiscoveryFailure::NoAuthorizedProvider;
  r = prepare_call(creds(), node, "svc", 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind_name(), "no_authorized_provider");
  node.failure = DiscoveryFailure::Other;
  r = prepare_call(creds(), node, "svc", 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "org credentials: no node authority is installed \u2014 adopt this node before binding "
                               "org credentials");
  // Three calls, one discovery each. The first got a current view, and the two failures returned
  // at once.
  EXPECT_EQ(node.discoveries, 3) << "discovery failures are not retried";
}

// 0x30 is the lowest id but has no session, so 0x60 wins over 0x90 although 0x90 is listed first.
TEST_F(OrgPlanningTest, UnsensedCallGoesToTheLowestDirectEntity) {
  node.view.same_org = {same(0x90), same(0x30), same(0x60)};
  node.direct = {entity(0x90), entity(0x60)};
  auto r = prepare_call(creds(), node, "svc", 0);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->plan.entity, entity(0x60));
  EXPECT_EQ(r->plan.provider_org, org.id());
  // A provider of the caller's own org is reached without a grant.
  EXPECT_FALSE(r->plan.grant);
  EXPECT_EQ(r->target_node(), identity::derive_node_id(entity(0x60)));
  EXPECT_EQ(r->proof_lifetime_secs, 30u);
  EXPECT_FALSE(r->deadline_ms);
  EXPECT_EQ(node.discoveries, 1);
}

// The plans are sorted before the error is built, so it names 0x30 although 0x90 is listed first.
TEST_F(OrgPlanningTest, NoDirectProviderNamesTheLowestEntity) {
  node.view.same_org = {same(0x90), same(0x30)};
  auto r = prepare_call(creds(), node, "svc", 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "org discovery: provider " + entity_form(entity(0x30).span()) +
                                   " has no direct session \u2014 protected calls are direct-only");
}

// g1 covers both providers, g2 only 0x50 and g3 only 0x51. Planning stops at 0x50, the first
// candidate, with g1 and g2 matching, so g3 does not appear in the message even though 0x51 would
// be ambiguous as well.
TEST_F(OrgPlanningTest, TwoGrantsForOneCandidateAreAmbiguous) {
  auto g1 = grant(1);
  auto g2 = grant(2, org::GrantTarget{org::GrantTarget::Kind::Node, entity(0x50).bytes});
  auto g3 = grant(3, org::GrantTarget{org::GrantTarget::Kind::Node, entity(0x51).bytes});
  node.view.by_grant = {{g1.grant_id, {foreign(0x50), foreign(0x51)}}, {g2.grant_id, {foreign(0x50)}}};
  node.direct = {entity(0x50), entity(0x51)};
  auto r = prepare_call(creds({g1, g2, g3}), node, "svc", 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "org credentials: capability " + id_hex(cap) + " is authorized by 2 overlapping grants "
                               "([\"" + id_hex(g1.grant_id) + "\", \"" + id_hex(g2.grant_id) +
                               "\"]) \u2014 remove the ambiguity or use the low-level OrgProofIntent seam");
  // Only DISCOVER grants of the capability are asked about, in order.
  ASSERT_FALSE(node.asked.empty());
  // g3 is asked about even though the view holds no listing for it.
  EXPECT_EQ(node.asked[0], (std::vector<org::Digest32>{g1.grant_id, g2.grant_id, g3.grant_id}));
}

// Both providers are discovered through the grant and both have sessions. 0x50 would win by order,
// but the grant's target leaves it out, so it is dropped and 0x51 is chosen.
TEST_F(OrgPlanningTest, OneGrantAuthorizesItsTargetOnly) {
  auto g = grant(1, org::GrantTarget{org::GrantTarget::Kind::Node, entity(0x51).bytes});
  node.view.by_grant = {{g.grant_id, {foreign(0x50), foreign(0x51)}}};
  node.direct = {entity(0x50), entity(0x51)};
  auto r = prepare_call(creds({g}), node, "svc", 0);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->plan.entity, entity(0x51));
  EXPECT_EQ(r->plan.provider_org, issuer.id());
  ASSERT_TRUE(r->plan.grant);
  EXPECT_EQ(r->plan.grant->grant_id, g.grant_id);
  // The values for the admission header come from the chosen plan, including the fixed proof
  // lifetime.
  auto cc = r->call_credentials();
  EXPECT_EQ(cc.provider, entity(0x51));
  EXPECT_EQ(cc.capability, cap);
  EXPECT_EQ(cc.ttl_secs, 30u);
}

// The grant listing names 0x50 with a different owner org. The same-org entry was read first, so
// that one stays and no grant is attached.
TEST_F(OrgPlanningTest, ACandidateInBothListingsIsPlannedOnceAsSameOrg) {
  auto g = grant(1);
  node.view.same_org = {same(0x50)};
  node.view.by_grant = {{g.grant_id, {{entity(0x50), issuer.id()}}}};
  node.direct = {entity(0x50)};
  // plan_call is used directly because a successful intent does not carry the candidate count.
  auto planned = plan_call(creds({g}), node, cap, node.view);
  ASSERT_TRUE(planned) << planned.error().message;
  EXPECT_EQ(planned->candidates, 1u);
  ASSERT_EQ(planned->plans.size(), 1u);
  EXPECT_FALSE(planned->plans[0].grant);
  EXPECT_TRUE(planned->plans[0].from_same_org_listing);
}

// Each attempt would have chosen 0x50, yet the results are dropped because their views went stale.
// Only the count of 2 from the last attempt is left in the error.
TEST_F(OrgPlanningTest, AViewChangingEveryAttemptEndsWithNoProvider) {
  node.view.same_org = {same(0x50), same(0x51)};
  node.direct = {entity(0x50)};
  node.changing_views = 3;
  auto r = prepare_call(creds(), node, "svc", 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "org discovery: no authorized provider for capability " + id_hex(cap) + " (2 private candidate(s) considered)");
  EXPECT_EQ(node.discoveries, 3);
  // Two stale views use up two attempts and the third one still succeeds, which makes three
  // discoveries.
  node.changing_views = 2;
  node.discoveries = 0;
  r = prepare_call(creds(), node, "svc", 0);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(node.discoveries, 3);
}

// The grant ended 100 seconds ago. A skew of 300 still accepts it and a skew of 60 does not. In
// the second case the provider is still discovered, so the message counts 1 candidate.
TEST_F(OrgPlanningTest, ExpiredGrantStillAuthorizesWithinTheSkew) {
  auto g = grant(1, std::nullopt, org::INVOKE | org::DISCOVER, kNow - 100);
  node.view.by_grant = {{g.grant_id, {foreign(0x50)}}};
  node.direct = {entity(0x50)};
  EXPECT_TRUE(prepare_call(creds({g}, 300), node, "svc", 0));
  auto r = prepare_call(creds({g}, 60), node, "svc", 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind_name(), "no_authorized_provider");
  EXPECT_EQ(r.error().message,
            "org discovery: no authorized provider for capability " + id_hex(cap) + " (1 private candidate(s) considered)");
}

// Both providers are found through the grant, but neither can be called: the grant lacks INVOKE,
// and 0x51 belongs to an org that issued no grant at all.
TEST_F(OrgPlanningTest, GrantsWithoutTheCallRightOrForOtherOrgsDoNotAuthorize) {
  TestOrg third;
  auto discover_only = grant(1, std::nullopt, org::DISCOVER);
  node.view.by_grant = {{discover_only.grant_id, {foreign(0x50), {entity(0x51), third.id()}}}};
  node.direct = {entity(0x50), entity(0x51)};
  auto r = prepare_call(creds({discover_only}), node, "svc", 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind_name(), "no_authorized_provider");
}

// A direct same-org provider is available throughout, so each refusal here comes from the
// credentials or the authority and not from a lack of providers.
TEST_F(OrgPlanningTest, CredentialAndAuthorityChecksComeFirst) {
  node.view.same_org = {same(0x50)};
  node.direct = {entity(0x50)};
  auto c = creds();
  c.dispatcher = org.dispatcher(member.id(), org::capability_id("other"));
  auto r = prepare_call(c, node, "svc", 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "org credentials: the dispatcher grant does not cover capability " + id_hex(cap));
  // A dispatcher grant limited to exactly this capability is accepted.
  c.dispatcher = org.dispatcher(member.id(), cap);
  EXPECT_TRUE(prepare_call(c, node, "svc", 0));

  c = creds();
  // Ended 10 seconds ago, which is too late because the default skew is 0.
  c.membership = org.cert(member.id(), 1, kNow - 1000, kNow - 10);
  r = prepare_call(c, node, "svc", 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "org credentials: membership is not currently valid: certificate expired");
  c = creds();
  c.dispatcher = org.dispatcher(member.id(), std::nullopt, kNow + 100, kNow + 1000);
  r = prepare_call(c, node, "svc", 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "org credentials: dispatcher grant is not currently valid: certificate not yet valid");
  // One second over the largest accepted skew. Membership is the first part checked, so it is the
  // one the message names although nothing is wrong with its dates.
  c = creds({}, 301);
  r = prepare_call(c, node, "svc", 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "org credentials: membership is not currently valid: clock-skew tolerance exceeds "
                               "MAX_TOKEN_CLOCK_SKEW_SECS");

  TestOrg other;
  // The credentials themselves are valid here; only the node's authority belongs to a different
  // org.
  node.view.authority_owner_org = other.id();
  r = prepare_call(creds(), node, "svc", 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "org credentials: node authority owner org " + short_id(other.id().span()) +
                                   " does not match the membership org " + short_id(org.id().span()));
}

// Runs each set of credentials once unsealed and once sealed and expects the same choice or the
// same error text, so the two paths cannot drift apart unnoticed.
TEST_F(OrgPlanningTest, SealedCredentialsCheckAsTheCertificatesDo) {
  node.view.same_org = {same(0x50)};
  node.direct = {entity(0x50)};
  auto tampered = org.cert(member.id());
  // One flipped bit invalidates the signature. Sealing has to remember that failure and report it
  // at check time.
  tampered.signature[3] ^= 1;
  // Ended 100 seconds ago, so whether it authorizes depends on the skew that a case sets.
  auto g = grant(1, std::nullopt, org::INVOKE | org::DISCOVER, kNow - 100);
  node.view.by_grant = {{g.grant_id, {foreign(0x51)}}};
  node.direct.insert(entity(0x51));
  struct Case {
    const char* name;
    std::function<void(OrgPlanningCredentials&)> edit;
  };
  const std::vector<Case> cases = {
      {"good", [](OrgPlanningCredentials&) {}},
      {"expired", [&](OrgPlanningCredentials& c) { c.membership = org.cert(member.id(), 1, kNow - 1000, kNow - 10); }},
      {"not yet", [&](OrgPlanningCredentials& c) {
         c.dispatcher = org.dispatcher(member.id(), std::nullopt, kNow + 100, kNow + 1000);
       }},
      {"skew", [](OrgPlanningCredentials& c) { c.skew_secs = 301; }},
      {"signature", [&](OrgPlanningCredentials& c) { c.membership = tampered; }},
      {"grant in skew", [](OrgPlanningCredentials& c) { c.skew_secs = 300; }},
      {"grant out of skew", [](OrgPlanningCredentials& c) { c.skew_secs = 60; }},
  };
  for (const auto& k : cases) {
    auto plain = creds({g});
    // The edit comes before sealing, because a sealed set must not change.
    k.edit(plain);
    auto sealed = plain;
    sealed.seal();
    ASSERT_TRUE(sealed.checked);
    auto a = prepare_call(plain, node, "svc", 0);
    auto b = prepare_call(sealed, node, "svc", 0);
    ASSERT_EQ(a.has_value(), b.has_value()) << k.name;
    // The chosen provider is the same-org 0x50 whatever the grant does, so this comparison says
    // nothing about the grant. The plan counts below cover it: 1 when the skew is 300, 0 when it
    // is 0, 60 or 301.
    if (a) {
      EXPECT_EQ(a->plan.entity, b->plan.entity) << k.name;
    } else {
      EXPECT_EQ(a.error().face_text(), b.error().face_text()) << k.name;
    }
    // The grant decides which provider a call can reach.
    EXPECT_EQ(plan_providers(plain, node, cap, {{false, false, entity(0x51), issuer.id()}}, kNow)->size(),
              plan_providers(sealed, node, cap, {{false, false, entity(0x51), issuer.id()}}, kNow)->size())
        << k.name;
  }
}

// The direct flag only marks which of the two plans for entity 3 is which. The unmarked one came
// first and must stay ahead after the sort.
TEST_F(OrgPlanningTest, SortIsStableByEntityBytes) {
  std::vector<ProviderPlan> plans(4);
  plans[0].entity = entity(3);
  plans[1].entity = entity(1);
  plans[2].entity = entity(3);
  plans[2].direct = true;
  plans[3].entity = entity(2);
  sort_provider_plans(plans);
  EXPECT_EQ(plans[0].entity, entity(1));
  EXPECT_EQ(plans[1].entity, entity(2));
  EXPECT_FALSE(plans[2].direct);
  EXPECT_TRUE(plans[3].direct);
}

// ---- subnet-exported services, found on the public plane ----

class ExportedPlanningTest : public OrgPlanningTest {
 protected:
  // A node announcing the service, its one record verified for `owner`,
  // its session pinned to the announcing entity and direct.
  uint64_t announce(uint8_t b, const org::OrgId& owner, bool direct = true) {
    // Uses the same derivation as OrgProofIntent::target_node, so the announced id is the one a
    // request would be sent to.
    const uint64_t id = identity::derive_node_id(entity(b));
    node.tagged.push_back(id);
    // Replaces earlier records of the node; tests add conflicting ones afterwards.
    node.records[id] = {{entity(b), owner, true}};
    node.pinned[id] = entity(b);
    // Without this the provider still becomes a candidate through its pin, but planning refuses it
    // as not direct.
    if (direct) node.direct.insert(entity(b));
    return id;
  }
};

// Four nodes announce the service. The two with the lowest ids fail the pin check, so 0x60 is the
// lowest one left, ahead of 0x90.
TEST_F(ExportedPlanningTest, ReachesTheLowestDirectProviderTrustedThroughItsVerifiedOwner) {
  announce(0x90, org.id());
  announce(0x60, org.id());
  // Lower, but announced by an entity other than the one its session proved.
  const uint64_t unpinned = announce(0x30, org.id());
  // The record names 0x30 while the session belongs to 0x31, so the announcement does not count.
  node.pinned[unpinned] = entity(0x31);
  // Lower still, with no session at all.
  node.pinned.erase(announce(0x20, org.id()));
  auto r = prepare_exported_call(creds(), node, "svc");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->plan.entity, entity(0x60));
  EXPECT_EQ(r->plan.provider_org, org.id());
  EXPECT_FALSE(r->plan.grant);
  EXPECT_FALSE(r->deadline_ms);
  EXPECT_EQ(r->proof_lifetime_secs, 30u);
  EXPECT_EQ(node.tags_asked, std::vector<std::string>{"orvrpc:svc"});
  EXPECT_EQ(node.discoveries, 0) << "private discovery is not used";
  auto opened = open_exported_call(creds(), node, "svc");
  ASSERT_TRUE(opened);
  EXPECT_FALSE(opened->cancel_token);
  // The default is 300,000 ms, and the margin of one second allows for the time the test itself
  // takes.
  EXPECT_GE(opened->deadline - std::chrono::steady_clock::now(), std::chrono::milliseconds(299'000));
}

// Of the four announcing nodes only 0x14 has verified records that agree, so exactly one candidate
// is left.
TEST_F(ExportedPlanningTest, OnlyOneAgreeingVerifiedOwnerMakesACandidate) {
  const uint64_t mixed = announce(0x10, org.id());
  node.records[mixed].push_back({entity(0x10), issuer.id(), true});  // verified records disagree on the org
  const uint64_t unverified = announce(0x11, org.id());
  node.records[unverified] = {{}, {}};  // no certificate verified
  const uint64_t other_entity = announce(0x12, org.id());
  node.records[other_entity].push_back({entity(0x13), org.id(), true});  // nor on the entity
  const uint64_t plus_unverified = announce(0x14, org.id());
  node.records[plus_unverified].push_back({});  // an unverified record beside a verified one changes nothing
  // The repeated node id is removed before its records are read.
  node.tagged.push_back(plus_unverified);       // listed twice
  auto candidates = exported_candidates(creds(), node, "orvrpc:svc");
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0].entity, entity(0x14));
  // Its owner is the caller's org, so it needs no grant, but it was found publicly and not through
  // the same-org listing.
  EXPECT_TRUE(candidates[0].same_org);
  EXPECT_FALSE(candidates[0].from_same_org_listing);
}

// The same foreign provider is tried with no grant, with one and with two. Without a grant it
// still counts as 1 candidate, with one it is chosen, and with two the call is refused as
// ambiguous.
TEST_F(ExportedPlanningTest, AnotherOrgsProviderNeedsExactlyOneGrantOfThatOrg) {
  announce(0x50, issuer.id());
  auto r = prepare_exported_call(creds(), node, "svc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "org discovery: no authorized provider for capability " + id_hex(cap) + " (1 private candidate(s) considered)");
  auto g = grant(1);
  r = prepare_exported_call(creds({g}), node, "svc");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->plan.provider_org, issuer.id());
  ASSERT_TRUE(r->plan.grant);
  EXPECT_EQ(r->plan.grant->grant_id, g.grant_id);
  r = prepare_exported_call(creds({g, grant(2)}), node, "svc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind_name(), "ambiguous_capability_grant");
}

TEST_F(ExportedPlanningTest, RefusalsAndReplanning) {
  // Pinned but not direct, so the provider is authorized and only the choice of a plan fails.
  announce(0x50, org.id(), false);
  auto r = prepare_exported_call(creds(), node, "svc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind_name(), "provider_not_direct");
  node.direct.insert(entity(0x50));
  // The state changed under each of three attempts.
  node.changing_snapshots = 3;
  // Reset because the call above already took a snapshot.
  node.snapshots = 0;
  r = prepare_exported_call(creds(), node, "svc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "org discovery: no authorized provider for capability " + id_hex(cap) + " (1 private candidate(s) considered)");
  EXPECT_EQ(node.snapshots, 3);
  auto c = creds();
  // The three stale snapshots are used up, so this refusal comes from the first attempt with a
  // current one.
  c.dispatcher = org.dispatcher(member.id(), org::capability_id("other"));
  r = prepare_exported_call(c, node, "svc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind_name(), "dispatcher_scope_excludes_capability");
  // With no snapshot to read, the call is refused before any credential is checked.
  node.authority = false;
  r = prepare_exported_call(creds(), node, "svc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind_name(), "node_authority_required");
}

TEST(OrgCallDeadline, DefaultExplicitAndOutOfRange) {
  using namespace std::chrono;
  const auto now = steady_clock::now();
  EXPECT_EQ(*org_call_deadline(now, 0) - now, milliseconds(300'000));
  EXPECT_EQ(*org_call_deadline(now, 1) - now, milliseconds(1));
  // Far more milliseconds than the clock can hold. The value has to be refused and not wrapped
  // into a deadline in the past.
  auto r = org_call_deadline(now, UINT64_MAX);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "deadline_ms 18446744073709551615 is past the range of the clock");
  const auto room_ms = duration_cast<milliseconds>(steady_clock::time_point::max() - now).count();
  // The smallest value that must fail: one millisecond more than the whole milliseconds left on
  // the clock.
  EXPECT_FALSE(org_call_deadline(now, static_cast<uint64_t>(room_ms) + 1));
}

// The call's lifetime is computed once planning has chosen a provider: a
// planning failure comes first, whatever the deadline.
TEST_F(OrgPlanningTest, OpenCallPlansBeforeItComputesTheDeadline) {
  // Both the missing provider and the deadline would fail this call; the planning error is the one
  // returned.
  auto r = open_call(creds(), node, "svc", UINT64_MAX, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind_name(), "no_authorized_provider") << r.error().message;
  node.view.same_org = {same(0x50)};
  node.direct = {entity(0x50)};
  // With a provider available, the same deadline is now what fails, reported as an encoding error
  // of the RPC layer.
  r = open_call(creds(), node, "svc", UINT64_MAX, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "rpc: codec (Encode): deadline_ms 18446744073709551615 is past the range of the clock");
}

// A deadline of 0 stays unset in the intent, while the opened call still gets an absolute
// deadline.
TEST_F(OrgPlanningTest, OpenCallKeepsTheCallersDeadlineForPlanning) {
  node.view.same_org = {same(0x50)};
  node.direct = {entity(0x50)};
  const auto before = std::chrono::steady_clock::now();
  auto r = open_call(creds(), node, "svc", 0, 0);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->intent.deadline_ms);
  EXPECT_FALSE(r->cancel_token);
  // The starting time was read before the call, so the difference can only be the full default or
  // slightly more.
  EXPECT_GE(r->deadline - before, std::chrono::milliseconds(300'000));
  // Nonzero values reach the intent and the opened call unchanged.
  r = open_call(creds(), node, "svc", 1500, 9);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->intent.deadline_ms, 1500u);
  EXPECT_EQ(r->cancel_token, 9u);
  // Reset so that only the refused call below is counted.
  node.discoveries = 0;
  auto refused = open_call(creds(), node, "svc", UINT64_MAX, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind_name(), "codec_encode");
  // The lifetime is computed for the provider planning chose.
  EXPECT_EQ(node.discoveries, 1);
}

}  // namespace
}  // namespace orv::sdk
