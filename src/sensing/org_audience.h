// Whether this node may speak for its org's sensing audience: a snapshot of
// the installed authority, the check of the node's own owner membership
// (snapshot under the lock, verify outside it, confirm nothing moved), the
// attestation an org-scoped route row carries, and the per-target decision.
// Every failure is a value; nothing here sends.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>

#include "identity/entity_id.h"
#include "org/installed_state.h"
#include "org/org_cert.h"
#include "org/owner_state.h"
#include "sensing/interest.h"
#include "sensing/withdrawal.h"

namespace orv::sensing {

using OrgAudienceRoot = Digest32;

// The org's sensing commitment: the owner root of its org-scoped interests.
OrgAudienceRoot org_audience_root(const identity::OrgId& org);

// Two fingerprints name one authority state only when both are usable, both
// the floors generation and the install counter are short of exhaustion, and
// everything else matches. An exhausted counter never matches, so checks
// that need two equal fingerprints fail from then on.
bool same_authority(const org::AuthorityFingerprint& a, const org::AuthorityFingerprint& b);

enum class ViewUnavailable : uint8_t {
  kNoMembership = 0,
  kNoStore = 1,
  kPoisoned = 2,
  kGenerationExhausted = 3,
};

// An installed authority seen whole. Holding it keeps the objects alive.
struct AuthorityView {
  org::AuthorityFingerprint fingerprint;
  std::shared_ptr<const org::FloorsMap> floors;
  std::shared_ptr<const org::OrgOwnerState> owner;
  std::shared_ptr<const org::RevocationView> store;
  identity::OrgId org;
  uint64_t skew_secs = 0;
};

std::expected<AuthorityView, ViewUnavailable> load_authority_view(org::OrgAuthoritySlots& slots);

enum class MembershipRefusal : uint8_t {
  kNoMembership = 0,
  kNoStore = 1,
  kPoisoned = 2,
  kGenerationExhausted = 3,
  kOtherOrg = 4,
  kOtherSubject = 5,
  kInvalid = 6,
  kBelowFloor = 7,
  kAuthorityChanged = 8,
};

struct MembershipProof {
  std::shared_ptr<const org::OrgOwnerState> owner;
  std::shared_ptr<const org::RevocationView> store;
  org::OrgCert owner_cert;
  identity::OrgId org;
};

// The node's own owner membership in `expected_org`, valid at `now_secs`
// (Unix seconds) against the installed floors. The certificate's signature
// is checked with the slots' lock released; an install that lands meanwhile
// answers kAuthorityChanged.
std::expected<MembershipProof, MembershipRefusal> check_membership(org::OrgAuthoritySlots& slots,
                                                                   const identity::EntityId& own_id,
                                                                   const identity::OrgId& expected_org,
                                                                   uint64_t now_secs);

// Carried with an org-scoped route row; keeps the authority it was made
// under alive for as long as the row holds it.
struct OrgAudienceAttestation {
  OrgAudienceRoot commitment{};
  org::OrgCert owner_cert;
  AuthorityView view;

  static std::pair<OrgAudienceRoot, org::OrgCert> from_proof(const MembershipProof& proof);
};

struct DeliveryVerdict {
  enum class Kind : uint8_t { kNotApplicable, kRefused, kAttested };
  Kind kind = Kind::kNotApplicable;
  DeclineReason reason = DeclineReason::kNoOrgAttestation;  // kRefused only
  AttestationRef attestation;                               // kAttested only
};

// What the per-target decision reads of the node.
struct OrgSensingNode {
  bool org_sensing_enabled = false;
  org::OrgAuthoritySlots* slots = nullptr;
  identity::EntityId own_id;
};

// Whether `target` may receive `interest` filed under `owner_root` as the
// org's audience: not applicable unless org sensing is on, an authority is
// installed and the root is its org's commitment; refused unless the
// interest selects exactly that one node and the membership checks out.
DeliveryVerdict verify_delivery(const OrgSensingNode& node, const Digest32& owner_root,
                                const SensingInterest& interest, uint64_t target, uint64_t now_secs);

// Whole Unix seconds of the wall clock, 0 before 1970.
uint64_t wall_clock_secs();

}  // namespace orv::sensing
