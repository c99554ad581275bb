// Planning one org-protected call: the capability id of the service, the
// credential checks at call time, the candidate providers of a private
// discovery view, the authorization of each (same org, or exactly one
// capability grant), their order, the choice of one direct provider, and
// bounded re-planning when the view changes underneath. The result is an
// intent the RPC layer turns into a signed admission proof for exactly one
// request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "identity/entity_keypair.h"
#include "org/admission_header.h"
#include "org/org_cert.h"
#include "org/org_grants.h"
#include "sdk/org_error.h"

namespace orv::sdk {

// Seconds an admission proof lives after it is attached.
inline constexpr uint64_t kOrgProofLifetimeSecs = 30;
// A protected call's lifetime when the caller gives none.
inline constexpr uint64_t kOrgDefaultDeadlineMs = 300'000;
// How often planning starts over when the discovery view changed.
inline constexpr int kOrgPlanAttempts = 3;

struct ListedProvider {
  org::EntityId entity;
  org::OrgId owner_org;
};

// What private discovery answers for one capability id and the DISCOVER
// grant ids asked about.
struct OrgDiscoveryView {
  org::OrgId authority_owner_org;
  uint64_t now_secs = 0;
  std::vector<ListedProvider> same_org;
  // Per grant id asked about, the providers discovered under it.
  std::vector<std::pair<org::Digest32, std::vector<ListedProvider>>> by_grant;
  // Whether the view still holds; empty means always.
  std::function<bool()> still_current;

  bool current() const { return !still_current || still_current(); }
};

enum class DiscoveryFailure : uint8_t { NoAuthorizedProvider, Other };

// What planning of a subnet-exported call reads before it looks at the
// public plane: the installed authority's owner org and the time.
struct OrgAuthoritySnapshot {
  org::OrgId authority_owner_org;
  uint64_t now_secs = 0;
  // Whether the installed authority state is still the one read; empty
  // means always.
  std::function<bool()> still_current;

  bool current() const { return !still_current || still_current(); }
};

// One announcement record of a node on the public plane.
struct AnnouncedOwnership {
  org::EntityId entity;
  org::OrgId owner_org;
  bool verified = false;  // its owner certificate verified; otherwise it names nothing
};

// What planning reads of the node it runs on.
class OrgPlanningNode {
 public:
  virtual ~OrgPlanningNode() = default;
  virtual Result<OrgDiscoveryView, DiscoveryFailure> discover(const org::Digest32& capability,
                                                              const std::vector<org::Digest32>& grant_ids) = 0;
  // The node holds a session to the node id of `entity` whose peer is that
  // entity.
  virtual bool has_direct_session(const org::EntityId& entity) = 0;

  // The public plane, for subnet-exported services. Nodes without it
  // answer as a node with no authority and no announcements.
  virtual Result<OrgAuthoritySnapshot, DiscoveryFailure> authority_snapshot() { return fail(DiscoveryFailure::Other); }
  // The node ids whose announcement carries `tag`, ascending.
  virtual std::vector<uint64_t> nodes_with_tag(const std::string& tag) {
    (void)tag;
    return {};
  }
  // The announcement records the node keeps of `node_id`.
  virtual std::vector<AnnouncedOwnership> ownership_of(uint64_t node_id) {
    (void)node_id;
    return {};
  }
  // The entity pinned to the node's current session with `node_id`.
  virtual std::optional<org::EntityId> pinned_entity(uint64_t node_id) {
    (void)node_id;
    return std::nullopt;
  }
};

class OrgPlanningSensing;
class OrgSensingCache;

// A binding that plans with the sensing layer: its handle and its cache.
struct SensedPlanning {
  OrgPlanningSensing* sensing = nullptr;
  OrgSensingCache* cache = nullptr;
  explicit operator bool() const { return sensing && cache; }
};

struct ProviderCandidate {
  bool same_org = false;
  bool from_same_org_listing = false;
  org::EntityId entity;
  org::OrgId owner_org;
};

struct ProviderPlan {
  org::EntityId entity;
  org::OrgId provider_org;
  org::Digest32 capability{};
  std::optional<org::OrgCapabilityGrant> grant;
  bool direct = false;
  bool from_same_org_listing = false;
};

struct OrgProofIntent {
  ProviderPlan plan;
  org::OrgCert membership;
  org::OrgDispatcherGrant dispatcher;
  org::OrgId acting_org;
  std::shared_ptr<const identity::EntityKeypair> keypair;
  std::optional<uint64_t> deadline_ms;
  uint64_t proof_lifetime_secs = kOrgProofLifetimeSecs;

  // The provider's node id (what the request is sent to).
  uint64_t target_node() const { return identity::derive_node_id(plan.entity); }
  // What the admission header is built from.
  org::OrgCallCredentials call_credentials() const;
};

// The key and signature checks of a credential set, which cannot change
// once the set is fixed: made once, then only the clock is checked.
struct CheckedCredentials {
  Result<void, org::OrgCertError> membership;
  Result<void, org::OrgCertError> dispatcher;
  std::vector<Result<void, org::OrgCertError>> grants;  // in grant order
};

// What planning needs of a bound client.
struct OrgPlanningCredentials {
  org::OrgCert membership;
  org::OrgDispatcherGrant dispatcher;
  std::vector<org::OrgCapabilityGrant> grants;
  uint64_t skew_secs = 0;
  std::shared_ptr<const identity::EntityKeypair> keypair;
  // Set by `seal`; without it every check verifies the signatures again.
  std::shared_ptr<const CheckedCredentials> checked;

  const org::OrgId& acting_org() const { return membership.org; }
  // Makes the structural checks once; the set must not change afterwards.
  void seal();
  // The time checks of each part (SkewExceedsMax first, then the part's own
  // checks, then the clock), as the certificates' own verify_at.
  Result<void, org::OrgCertError> membership_at(uint64_t now_secs) const;
  Result<void, org::OrgCertError> dispatcher_at(uint64_t now_secs) const;
  Result<void, org::OrgCertError> grant_at(size_t index, uint64_t now_secs) const;
};

struct PlannedProviders {
  std::vector<ProviderPlan> plans;
  size_t candidates = 0;
};

// Stable sort by entity id bytes, ascending.
void sort_provider_plans(std::vector<ProviderPlan>& plans);

// not_currently_valid naming "membership" or "dispatcher grant".
Result<void, OrgError> check_credentials_current(const OrgPlanningCredentials& c, uint64_t now_secs);

Result<std::vector<ProviderPlan>, OrgError> plan_providers(const OrgPlanningCredentials& c, OrgPlanningNode& node,
                                                           const org::Digest32& capability,
                                                           const std::vector<ProviderCandidate>& candidates,
                                                           uint64_t now_secs);

Result<PlannedProviders, OrgError> plan_call(const OrgPlanningCredentials& c, OrgPlanningNode& node,
                                             const org::Digest32& capability, const OrgDiscoveryView& view);

// The whole planning of one call to `service`; `deadline_ms` 0 is none.
// A sensed binding reorders each attempt's plans by its sensing reports.
Result<OrgProofIntent, OrgError> prepare_call(const OrgPlanningCredentials& c, OrgPlanningNode& node,
                                              std::string_view service, uint64_t deadline_ms,
                                              SensedPlanning sensed = {});

// The candidates of an exported call, found on the public plane: the nodes
// announcing `tag` (ascending), each kept when its verified records all name
// one entity and owner org and that entity is pinned to the node's session;
// sorted by entity id (equal ids keep node order), one per entity.
std::vector<ProviderCandidate> exported_candidates(const OrgPlanningCredentials& c, OrgPlanningNode& node,
                                                   const std::string& tag);

// The planning of one call to a subnet-exported `service`: the same
// credential checks, candidates from the public plane trusted through their
// verified owner org, the same authorization, selection and re-planning,
// never sensed and with no deadline.
Result<OrgProofIntent, OrgError> prepare_exported_call(const OrgPlanningCredentials& c, OrgPlanningNode& node,
                                                       std::string_view service);

// A planned call with its absolute deadline and cancel token.
struct OpenedOrgCall {
  OrgProofIntent intent;
  std::chrono::steady_clock::time_point deadline;
  std::optional<uint64_t> cancel_token;
};

// Tests only: the lifetime a call with `deadline_ms` 0 gets (0 restores the
// 300 s default), so a silent provider's timeout is reached in a test.
void set_default_deadline_for_testing(uint64_t ms);

// The absolute deadline of a protected call: `now` plus `deadline_ms`, or
// plus the 300 s default for 0. A sum past the clock's range is refused
// with a readable text, never wrapped.
Result<std::chrono::steady_clock::time_point, std::string> org_call_deadline(
    std::chrono::steady_clock::time_point now, uint64_t deadline_ms);

// Shared entry of the streaming shapes: prepare with `deadline_ms`
// unchanged, then the deadline and the cancel token (0 is none). A deadline
// past the clock's range is refused before anything is planned.
Result<OpenedOrgCall, OrgError> open_call(const OrgPlanningCredentials& c, OrgPlanningNode& node,
                                          std::string_view service, uint64_t deadline_ms, uint64_t cancel_token,
                                          SensedPlanning sensed = {});
// The same for an exported call: planned by prepare_exported_call, with the
// default lifetime and no cancel token.
Result<OpenedOrgCall, OrgError> open_exported_call(const OrgPlanningCredentials& c, OrgPlanningNode& node,
                                                   std::string_view service);

}  // namespace orv::sdk
