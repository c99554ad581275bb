// Why org admission refused a call. Only the reply bucket leaves the node:
// 0 "denied", 1 "not_supported", 2 "unavailable".
#pragma once

#include <cstdint>
#include <string_view>

namespace orv::org {

enum class OrgAdmissionRefusal : uint8_t {
  NotOrgProtected,
  MissingHeader,
  MultipleHeaders,
  MalformedProof,
  StreamingUnsupported,
  ShapeMismatch,
  SessionBindingMismatch,
  DeadlineExceedsPolicy,
  ActiveCallOwned,
  ActiveStreamCapacity,
  Revoked,
  ResourceExhausted,
  MemberBindingMismatch,
  ActingOrgMismatch,
  UnexpectedCapabilityGrant,
  MissingCapabilityGrant,
  ForeignIssuer,
  GranteeMismatch,
  InsufficientRights,
  CapabilityMismatch,
  TargetNotCovered,
  DispatcherGrantScope,
  DispatcherGrantInvalid,
  MembershipInvalid,
  MembershipRevoked,
  CapabilityGrantInvalid,
  ProofExpired,
  BindingInvalid,
  ProviderAuthorityUnavailable,
  AuthorityChanged,
  Replay,
  CallIdCollision,
  ReplayCapacity,
  PerCallerReplayCapacity,
  PerOrganizationReplayCapacity,
  ExternalPoolReplayCapacity,
  ProviderPolicyRejected,
};

enum class ReplyBucket : uint8_t { Denied = 0, NotSupported = 1, Unavailable = 2 };

ReplyBucket bucket_of(OrgAdmissionRefusal refusal) noexcept;
// "denied", "not_supported", "unavailable".
std::string_view bucket_name(ReplyBucket bucket) noexcept;
// The refusal's name, for the provider's own logs ("ProofExpired").
std::string_view refusal_name(OrgAdmissionRefusal refusal) noexcept;

}  // namespace orv::org
