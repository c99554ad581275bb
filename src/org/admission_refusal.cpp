/*
 * Turns an admission refusal into a coarse reply bucket and gives text names for both. The
 * functions are stateless and do not call each other, so a new refusal has to be considered in the
 * bucket switch and in the name table separately.
 */
#include "org/admission_refusal.h"

namespace orv::org {

ReplyBucket bucket_of(OrgAdmissionRefusal r) noexcept {
  using R = OrgAdmissionRefusal;
  switch (r) {
    case R::StreamingUnsupported: return ReplyBucket::NotSupported;
    case R::ActiveStreamCapacity:
    case R::ResourceExhausted:
    case R::ProviderAuthorityUnavailable:
    case R::AuthorityChanged:
    case R::ReplayCapacity:
    case R::PerCallerReplayCapacity:
    case R::PerOrganizationReplayCapacity:
    case R::ExternalPoolReplayCapacity: return ReplyBucket::Unavailable;
    // Any refusal not listed above is Denied, including one added later. Replay lands here, while
    // ReplayCapacity is Unavailable.
    default: return ReplyBucket::Denied;
  }
}

std::string_view bucket_name(ReplyBucket b) noexcept {
  switch (b) {
    case ReplyBucket::Denied: return "denied";
    case ReplyBucket::NotSupported: return "not_supported";
    case ReplyBucket::Unavailable: return "unavailable";
  }
  // Reached only for a value outside the three enumerators.
  return "";
}

std::string_view refusal_name(OrgAdmissionRefusal r) noexcept {
  // Indexed by the enumerator's numeric value, so the names must stay in enum order; value 4 gives
  // StreamingUnsupported. There are 37 entries, so the value must be below 37.
  static constexpr std::string_view kNames[] = {
      "NotOrgProtected",        "MissingHeader",          "MultipleHeaders",
      "MalformedProof",         "StreamingUnsupported",   "ShapeMismatch",
      "SessionBindingMismatch", "DeadlineExceedsPolicy",  "ActiveCallOwned",
      "ActiveStreamCapacity",   "Revoked",                "ResourceExhausted",
      "MemberBindingMismatch",  "ActingOrgMismatch",      "UnexpectedCapabilityGrant",
      "MissingCapabilityGrant", "ForeignIssuer",          "GranteeMismatch",
      "InsufficientRights",     "CapabilityMismatch",     "TargetNotCovered",
      "DispatcherGrantScope",   "DispatcherGrantInvalid", "MembershipInvalid",
      "MembershipRevoked",      "CapabilityGrantInvalid", "ProofExpired",
      "BindingInvalid",         "ProviderAuthorityUnavailable", "AuthorityChanged",
      "Replay",                 "CallIdCollision",        "ReplayCapacity",
      "PerCallerReplayCapacity", "PerOrganizationReplayCapacity", "ExternalPoolReplayCapacity",
      "ProviderPolicyRejected",
  };
  return kNames[static_cast<size_t>(r)];
}

}  // namespace orv::org
