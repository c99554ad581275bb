/*
 * Turns a service name and a set of org credentials into an intent for one request to one directly
 * connected provider. Both prepare functions read a dated view of the node, check the credentials
 * against that view's time, gather candidates, let plan_providers attach the grant a foreign
 * provider needs, and pick the first direct plan. If the view reports afterwards that it went
 * stale, the result is dropped, errors included, and the work starts over, up to kOrgPlanAttempts
 * times. The open functions add an absolute steady-clock deadline once an intent exists.
 */
#include "sdk/org_planning.h"

#include <algorithm>
#include <atomic>
#include <limits>

#include "sdk/org_sensed_planning.h"

namespace orv::sdk {
namespace {

using CK = OrgCredentialsKind;

// The target's id field holds an org id or an entity id depending on its kind, so the kind must be
// read before comparing. A target naming entity 0x51 covers that one node and not 0x50, even when
// both have the same owner.
bool covers(const org::GrantTarget& target, const ProviderCandidate& candidate) {
  if (target.kind == org::GrantTarget::Kind::AnyNodeOwnedBy) return target.id == candidate.owner_org.bytes;
  return target.id == candidate.entity.bytes;
}

// The ids keep the order of the input, which plan_providers fills in credential order. An empty
// input gives "[]".
std::string quoted_list(const std::vector<const org::OrgCapabilityGrant*>& grants) {
  std::string s = "[";
  for (size_t i = 0; i < grants.size(); ++i) {
    if (i) s += ", ";
    s += "\"" + id_hex(grants[i]->grant_id) + "\"";
  }
  return s + "]";
}

// The count only goes into the message. Callers pass how many providers were looked at, not how
// many were authorized.
OrgError no_provider(const org::Digest32& capability, size_t candidates) {
  return OrgError::discovery_error(OrgDiscoveryKind::NoAuthorizedProvider,
                                   org_text::no_authorized_provider(capability, candidates));
}

}  // namespace

// The grant stays empty when the provider belongs to the acting org. For a granted call,
// provider_org is the org that issued the grant.
org::OrgCallCredentials OrgProofIntent::call_credentials() const {
  org::OrgCallCredentials c;
  c.membership = membership;
  c.dispatcher = dispatcher;
  c.grant = plan.grant;
  c.provider_org = plan.provider_org;
  c.provider = plan.entity;
  c.capability = plan.capability;
  c.ttl_secs = proof_lifetime_secs;
  c.keypair = keypair;
  return c;
}

namespace {

// Joins a structural result with a fresh clock check. The order is skew, structure, clock, so with
// both an excessive skew and a bad signature the skew is what gets reported, the same with sealed
// and unsealed credentials.
Result<void, org::OrgCertError> at_time(const Result<void, org::OrgCertError>& structure, uint64_t not_before,
                                        uint64_t not_after, uint64_t now_secs, uint64_t skew_secs) {
  if (skew_secs > org::MAX_TOKEN_CLOCK_SKEW_SECS) return fail(org::OrgCertError(org::OrgCertErrorKind::SkewExceedsMax));
  if (!structure) return structure;
  return org::check_clock(now_secs, skew_secs, not_before, not_after);
}

}  // namespace

// A failed check does not make sealing fail: the failure is stored and comes back from the *_at
// methods. Only the structural results are kept, while validity times are still read from the live
// certificates, so editing the set after sealing would pair new data with old results.
void OrgPlanningCredentials::seal() {
  auto c = std::make_shared<CheckedCredentials>(
      CheckedCredentials{membership.verify_structure(), dispatcher.verify_structure(), {}});
  c->grants.reserve(grants.size());
  // One result is pushed per grant in the same order, because grant_at finds a grant's result by
  // its index.
  for (const auto& g : grants) c->grants.push_back(g.verify_structure());
  // Assigned only when complete, and as a pointer to const, so copies of the credentials share one
  // result set. Sealing again replaces this object's pointer and leaves earlier copies as they
  // were.
  checked = std::move(c);
}

Result<void, org::OrgCertError> OrgPlanningCredentials::membership_at(uint64_t now_secs) const {
  if (!checked) return membership.verify_at(now_secs, skew_secs);
  return at_time(checked->membership, membership.not_before, membership.not_after, now_secs, skew_secs);
}

Result<void, org::OrgCertError> OrgPlanningCredentials::dispatcher_at(uint64_t now_secs) const {
  if (!checked) return dispatcher.verify_at(now_secs, skew_secs);
  return at_time(checked->dispatcher, dispatcher.not_before, dispatcher.not_after, now_secs, skew_secs);
}

// The index must be below grants.size().
Result<void, org::OrgCertError> OrgPlanningCredentials::grant_at(size_t index, uint64_t now_secs) const {
  const auto& g = grants[index];
  // A grant appended after sealing has no stored result and is verified in full. With two sealed
  // grants, index 2 takes this path.
  if (!checked || index >= checked->grants.size()) return g.verify_at(now_secs, skew_secs);
  return at_time(checked->grants[index], g.not_before, g.not_after, now_secs, skew_secs);
}

// This order makes an unsensed choice repeatable: select_plan takes the first direct plan, which
// is then the lowest entity id whatever order discovery listed them in.
void sort_provider_plans(std::vector<ProviderPlan>& plans) {
  std::stable_sort(plans.begin(), plans.end(),
                   [](const ProviderPlan& a, const ProviderPlan& b) { return a.entity.bytes < b.entity.bytes; });
}

// Membership is checked first, so it is the part named when both have expired. Capability grants
// are left out: an expired one does not fail the call here, it just stops authorizing in
// plan_providers.
Result<void, OrgError> check_credentials_current(const OrgPlanningCredentials& c, uint64_t now_secs) {
  if (auto ok = c.membership_at(now_secs); !ok) {
    return fail(OrgError::credentials_error(CK::NotCurrentlyValid,
                                            org_text::not_currently_valid("membership", ok.error().message)));
  }
  if (auto ok = c.dispatcher_at(now_secs); !ok) {
    return fail(OrgError::credentials_error(CK::NotCurrentlyValid,
                                            org_text::not_currently_valid("dispatcher grant", ok.error().message)));
  }
  return {};
}

// A candidate ends in one of three ways: it gets a plan, it is dropped without an error, or it has
// several matching grants and fails the whole call. An empty result is therefore a success that
// select_plan turns into a refusal.
Result<std::vector<ProviderPlan>, OrgError> plan_providers(const OrgPlanningCredentials& c, OrgPlanningNode& node,
                                                           const org::Digest32& capability,
                                                           const std::vector<ProviderCandidate>& candidates,
                                                           uint64_t now_secs) {
  std::vector<ProviderPlan> plans;
  for (const auto& cand : candidates) {
    ProviderPlan plan;
    plan.entity = cand.entity;
    plan.capability = capability;
    plan.from_same_org_listing = cand.from_same_org_listing;
    // A provider of the acting org needs no grant, so its plan leaves the grant empty.
    if (cand.same_org) {
      plan.provider_org = c.acting_org();
      plans.push_back(std::move(plan));
      continue;
    }
    // These pointers reach into c.grants, so they are valid only while the credentials stay
    // unchanged.
    std::vector<const org::OrgCapabilityGrant*> matching;
    for (size_t i = 0; i < c.grants.size(); ++i) {
      const auto& g = c.grants[i];
      // The grant must be issued to our org by the candidate's owner. A grant of a third org does
      // not help, even if its target names this entity.
      if (g.grantee_org != c.acting_org() || g.issuer_org != cand.owner_org) continue;
      // Rights are a bit mask. A grant with DISCOVER alone lets a provider be found but not
      // called.
      if (g.capability != capability || !(g.rights & org::INVOKE) || !covers(g.target, cand)) continue;
      // The time check comes last so that unsealed credentials verify signatures only for grants
      // that match otherwise. An expired grant is skipped, so one valid and one expired grant over
      // the same provider are not ambiguous.
      if (!c.grant_at(i, now_secs)) continue;  // also refuses a skew over the maximum
      matching.push_back(&g);
    }
    if (matching.empty()) continue;
    if (matching.size() > 1) {
      // This ends planning even if other candidates are unambiguous: with two grants over 0x50 and
      // one over 0x51, 0x51 is not used instead.
      return fail(OrgError::credentials_error(
          CK::AmbiguousCapabilityGrant, "capability " + id_hex(capability) + " is authorized by " +
                                            std::to_string(matching.size()) + " overlapping grants (" +
                                            quoted_list(matching) +
                                            ") \u2014 remove the ambiguity or use the low-level OrgProofIntent seam"));
    }
    plan.provider_org = matching.front()->issuer_org;
    // The grant is copied, so the plan does not depend on the credentials staying alive.
    plan.grant = *matching.front();
    plans.push_back(std::move(plan));
  }
  sort_provider_plans(plans);
  // Sessions are looked up only for candidates that were authorized.
  for (auto& plan : plans) plan.direct = node.has_direct_session(plan.entity);
  return plans;
}

namespace {

// What both plans check before they look at providers: the credentials at
// the view's time, the authority's owner org, the dispatcher's scope.
Result<void, OrgError> check_plan_basis(const OrgPlanningCredentials& c, const org::Digest32& capability,
                                        const org::OrgId& authority_owner_org, uint64_t now_secs) {
  if (auto ok = check_credentials_current(c, now_secs); !ok) return fail(ok.error());
  // Providers in the view's same-org listing are planned without a grant and with the acting org
  // as their org. That holds only if the authority behind the view belongs to that org.
  if (authority_owner_org != c.acting_org()) {
    return fail(OrgError::credentials_error(CK::NodeAuthorityOrgMismatch,
                                            "node authority owner org " + short_id(authority_owner_org.span()) +
                                                " does not match the membership org " +
                                                short_id(c.acting_org().span())));
  }
  // A dispatcher grant without a capability is not limited to one service.
  if (c.dispatcher.capability && *c.dispatcher.capability != capability) {
    return fail(OrgError::credentials_error(CK::DispatcherScopeExcludesCapability,
                                            "the dispatcher grant does not cover capability " + id_hex(capability)));
  }
  return {};
}

// The first direct plan in the order given, or why there is none.
Result<OrgProofIntent, OrgError> select_plan(const OrgPlanningCredentials& c, const org::Digest32& capability,
                                             const std::vector<ProviderPlan>& plans, size_t candidates,
                                             uint64_t deadline_ms) {
  // The order of the plans is the preference, set by sort_provider_plans or afterwards by
  // sensed_order. Plans without a session are skipped, not treated as an error, as long as a later
  // one is direct.
  auto direct = std::find_if(plans.begin(), plans.end(), [](const ProviderPlan& p) { return p.direct; });
  if (direct != plans.end()) {
    return OrgProofIntent{*direct,    c.membership, c.dispatcher, c.acting_org(), c.keypair,
                          deadline_ms ? std::optional<uint64_t>(deadline_ms) : std::nullopt,
                          kOrgProofLifetimeSecs};
  }
  // Here authorization succeeded and only the session is missing. The error names the most
  // preferred provider, so it tells which one to connect to.
  if (!plans.empty()) {
    return fail(OrgError::discovery_error(OrgDiscoveryKind::ProviderNotDirect,
                                          org_text::provider_not_direct(plans.front().entity.span())));
  }
  return fail(no_provider(capability, candidates));
}

OrgError authority_required() {
  return OrgError::credentials_error(
      CK::NodeAuthorityRequired, "no node authority is installed \u2014 adopt this node before binding org credentials");
}

}  // namespace

// The same-org listing is read before the grant listings, so an entity found in both stays a
// same-org candidate and needs no grant.
Result<PlannedProviders, OrgError> plan_call(const OrgPlanningCredentials& c, OrgPlanningNode& node,
                                             const org::Digest32& capability, const OrgDiscoveryView& view) {
  if (auto ok = check_plan_basis(c, capability, view.authority_owner_org, view.now_secs); !ok) return fail(ok.error());
  std::vector<ProviderCandidate> candidates;
  // Only the entity is compared, not its owner org, so the first listing to name an entity decides
  // its owner.
  auto seen = [&](const org::EntityId& e) {
    return std::any_of(candidates.begin(), candidates.end(), [&](const ProviderCandidate& p) { return p.entity == e; });
  };
  for (const auto& p : view.same_org) {
    if (!seen(p.entity)) candidates.push_back({true, true, p.entity, p.owner_org});
  }
  for (const auto& g : c.grants) {
    if (g.capability != capability || !(g.rights & org::DISCOVER)) continue;
    // Listings are taken in the order of our grants, not of the view, and a listing under an id we
    // do not hold is ignored.
    for (const auto& [grant_id, listing] : view.by_grant) {
      if (grant_id != g.grant_id) continue;
      for (const auto& p : listing) {
        // A provider of the acting org can also turn up under a grant. It then counts as same org,
        // but not as coming from the same-org listing.
        if (!seen(p.entity)) candidates.push_back({p.owner_org == c.acting_org(), false, p.entity, p.owner_org});
      }
    }
  }
  auto plans = plan_providers(c, node, capability, candidates, view.now_secs);
  if (!plans) return fail(plans.error());
  // The count is taken before authorization, so it can exceed the number of plans.
  return PlannedProviders{std::move(*plans), candidates.size()};
}

Result<OrgProofIntent, OrgError> prepare_call(const OrgPlanningCredentials& c, OrgPlanningNode& node,
                                              std::string_view service, uint64_t deadline_ms, SensedPlanning sensed) {
  const org::Digest32 capability = org::capability_id(service);
  const std::string tag = "orvrpc:" + std::string(service);
  std::vector<org::Digest32> grant_ids;
  for (const auto& g : c.grants) {
    // Validity times are not looked at here, so an expired DISCOVER grant is still asked about.
    // Its providers count as candidates and are refused later.
    if (g.capability == capability && (g.rights & org::DISCOVER)) grant_ids.push_back(g.grant_id);
  }
  // Kept across attempts, so a refusal after a stale attempt still reports the last count that was
  // reached.
  size_t last_candidates = 0;
  for (int attempt = 0; attempt < kOrgPlanAttempts; ++attempt) {
    auto view = node.discover(capability, grant_ids);
    if (!view) {
      // A failed discovery ends the call at once, since there is no view whose staleness could
      // justify another attempt.
      if (view.error() == DiscoveryFailure::NoAuthorizedProvider) return fail(no_provider(capability, last_candidates));
      return fail(authority_required());
    }
    // A placeholder value, since the result is assigned in both branches below.
    Result<OrgProofIntent, OrgError> outcome = fail(no_provider(capability, 0));
    auto planned = plan_call(c, node, capability, *view);
    if (!planned) {
      outcome = fail(planned.error());
    } else {
      last_candidates = planned->candidates;
      // The test is true only when both pointers are set, so both can be dereferenced here.
      if (sensed) {
        sensed_order(planned->plans, *sensed.sensing, *sensed.cache, capability, tag,
                     deadline_ms ? std::optional<uint64_t>(deadline_ms) : std::nullopt);
      }
      outcome = select_plan(c, capability, planned->plans, planned->candidates, deadline_ms);
    }
    // A view that moved while we planned never yields a call, nor an error
    // about a state that no longer holds.
    if (view->current()) return outcome;
  }
  // Reached when each attempt's view went stale. Two candidates in the last attempt give a refusal
  // that mentions 2, although they may have been authorized.
  return fail(no_provider(capability, last_candidates));
}

std::vector<ProviderCandidate> exported_candidates(const OrgPlanningCredentials& c, OrgPlanningNode& node,
                                                   const std::string& tag) {
  auto ids = node.nodes_with_tag(tag);
  std::sort(ids.begin(), ids.end());
  // unique removes only neighbouring duplicates, so the ids must be sorted first. The ascending
  // order also settles ties between nodes further down.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<ListedProvider> pairs;
  for (uint64_t id : ids) {
    std::optional<ListedProvider> pair;
    bool agree = true;
    for (const auto& r : node.ownership_of(id)) {
      if (!r.verified) continue;
      // The first verified record sets the pair, and each later verified one must match both its
      // entity and its org. Records (0x10, org A) and (0x10, org B) rule the node out instead of
      // letting the first one win.
      if (!pair) {
        pair = ListedProvider{r.entity, r.owner_org};
      } else if (pair->entity != r.entity || pair->owner_org != r.owner_org) {
        agree = false;
      }
    }
    // Trusted only through one verified owner, announced by the entity the
    // node's session proved.
    if (!pair || !agree) continue;
    auto pinned = node.pinned_entity(id);
    // A node without a session has no pinned entity and is dropped as well.
    if (!pinned || *pinned != pair->entity) continue;
    pairs.push_back(*pair);
  }
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const ListedProvider& a, const ListedProvider& b) { return a.entity.bytes < b.entity.bytes; });
  std::vector<ProviderCandidate> candidates;
  for (const auto& p : pairs) {
    // After the sort, equal entities are neighbours, so comparing with the last one kept is
    // enough. The stable sort makes the record of the lowest node id the one that stays.
    if (!candidates.empty() && candidates.back().entity == p.entity) continue;
    candidates.push_back({p.owner_org == c.acting_org(), false, p.entity, p.owner_org});
  }
  return candidates;
}

Result<OrgProofIntent, OrgError> prepare_exported_call(const OrgPlanningCredentials& c, OrgPlanningNode& node,
                                                       std::string_view service) {
  const org::Digest32 capability = org::capability_id(service);
  const std::string tag = "orvrpc:" + std::string(service);
  size_t last_candidates = 0;
  for (int attempt = 0; attempt < kOrgPlanAttempts; ++attempt) {
    // Taken before the public plane is read, so that the staleness check at the end spans the
    // reads in between.
    auto snapshot = node.authority_snapshot();
    if (!snapshot) {
      if (snapshot.error() == DiscoveryFailure::NoAuthorizedProvider) {
        return fail(no_provider(capability, last_candidates));
      }
      return fail(authority_required());
    }
    Result<OrgProofIntent, OrgError> outcome = fail(no_provider(capability, 0));
    // The credentials are checked before any node is looked up. On failure last_candidates keeps
    // the value of the previous attempt.
    if (auto basis = check_plan_basis(c, capability, snapshot->authority_owner_org, snapshot->now_secs); !basis) {
      outcome = fail(basis.error());
    } else {
      const auto candidates = exported_candidates(c, node, tag);
      last_candidates = candidates.size();
      auto plans = plan_providers(c, node, capability, candidates, snapshot->now_secs);
      // Passing 0 leaves the intent without a deadline of its own.
      outcome = plans ? select_plan(c, capability, *plans, candidates.size(), 0) : fail(plans.error());
    }
    if (snapshot->current()) return outcome;
  }
  return fail(no_provider(capability, last_candidates));
}

namespace {
// Relaxed access is enough because no other data is published through this value.
std::atomic<uint64_t> g_default_deadline_ms{kOrgDefaultDeadlineMs};
}  // namespace

void set_default_deadline_for_testing(uint64_t ms) {
  g_default_deadline_ms.store(ms == 0 ? kOrgDefaultDeadlineMs : ms, std::memory_order_relaxed);
}

Result<std::chrono::steady_clock::time_point, std::string> org_call_deadline(std::chrono::steady_clock::time_point now,
                                                                             uint64_t deadline_ms) {
  using Clock = std::chrono::steady_clock;
  const uint64_t ms = deadline_ms == 0 ? g_default_deadline_ms.load(std::memory_order_relaxed) : deadline_ms;
  const auto room = Clock::time_point::max() - now;
  // The conversion drops any fraction of a millisecond, so adding at most room_ms cannot pass the
  // clock's maximum.
  const auto room_ms = std::chrono::duration_cast<std::chrono::milliseconds>(room).count();
  // The sign is tested first because a negative value cast to unsigned would look like huge room.
  // Once this passes, ms also fits the signed type it is cast to below.
  if (room_ms < 0 || ms > static_cast<uint64_t>(room_ms)) {
    return fail("deadline_ms " + std::to_string(deadline_ms) + " is past the range of the clock");
  }
  return now + std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(static_cast<int64_t>(ms)));
}

// A planning error wins over a deadline error. The intent keeps the caller's value, where 0 means
// none, while the absolute deadline replaces 0 with the default.
Result<OpenedOrgCall, OrgError> open_call(const OrgPlanningCredentials& c, OrgPlanningNode& node,
                                          std::string_view service, uint64_t deadline_ms, uint64_t cancel_token,
                                          SensedPlanning sensed) {
  auto intent = prepare_call(c, node, service, deadline_ms, sensed);
  if (!intent) return fail(intent.error());
  // The deadline runs from when the call is opened, after planning.
  auto opened_deadline = org_call_deadline(std::chrono::steady_clock::now(), deadline_ms);
  if (!opened_deadline) {
    return fail(OrgError::rpc_error(rpc::RpcError::codec(rpc::CodecDirection::Encode, opened_deadline.error())));
  }
  return OpenedOrgCall{std::move(*intent), *opened_deadline,
                       cancel_token ? std::optional<uint64_t>(cancel_token) : std::nullopt};
}

}  // namespace orv::sdk

namespace orv::sdk {

Result<OpenedOrgCall, OrgError> open_exported_call(const OrgPlanningCredentials& c, OrgPlanningNode& node,
                                                   std::string_view service) {
  auto intent = prepare_exported_call(c, node, service);
  if (!intent) return fail(intent.error());
  // A unary call still gets the default lifetime: a silent provider ends
  // it with a timeout.
  auto deadline = org_call_deadline(std::chrono::steady_clock::now(), 0);
  if (!deadline) return fail(OrgError::rpc_error(rpc::RpcError::codec(rpc::CodecDirection::Encode, deadline.error())));
  return OpenedOrgCall{std::move(*intent), *deadline, std::nullopt};
}

}  // namespace orv::sdk
