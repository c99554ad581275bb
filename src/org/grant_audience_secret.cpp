/*
 * Checks that an audience secret belongs to a capability grant before a consumer may use the pair,
 * and gives each refusal kind its fixed wording. `verify` goes through the grant first and the
 * secret last, stopping at the first failure; `OrgAudienceError` turns the kind into a message
 * through `message_of`.
 */
#include "org/grant_audience_secret.h"

#include "common/crypto.h"

namespace orv::org {
namespace {

// The switch has no default, so a value outside the enumerators falls through to `bug` instead of
// yielding an empty message.
std::string_view message_of(OrgAudienceErrorKind k) {
  switch (k) {
    case OrgAudienceErrorKind::NoNodeAuthority: return "no node authority installed";
    case OrgAudienceErrorKind::GrantInvalid: return "grant signature or structure invalid";
    case OrgAudienceErrorKind::GrantOutOfWindow: return "grant expired or not yet valid";
    case OrgAudienceErrorKind::LacksDiscover: return "grant lacks DISCOVER rights";
    case OrgAudienceErrorKind::NoDiscoveryBinding: return "grant carries no discovery binding";
    case OrgAudienceErrorKind::SecretMismatch: return "audience secret does not match the grant";
    case OrgAudienceErrorKind::ForeignIssuer: return "grant issuer org is not this provider's owner org";
    case OrgAudienceErrorKind::TargetNotCovered: return "grant target scope does not cover this provider";
    case OrgAudienceErrorKind::ForeignGrantee: return "grant grantee org is not this consumer's owner org";
    case OrgAudienceErrorKind::GrantIdTaken: return "a different grant is already installed under this grant id";
    case OrgAudienceErrorKind::RegistryFull: return "grant-audience registry at capacity";
    case OrgAudienceErrorKind::IdentitySpaceExhausted: return "consumer grant identity space exhausted";
  }
  bug("unknown OrgAudienceErrorKind");
}

}  // namespace

OrgAudienceError::OrgAudienceError(OrgAudienceErrorKind k) : AreaError(k, std::string(message_of(k))) {}

Result<GrantAudienceSecret, OrgAudienceError> GrantAudienceSecret::verify(const OrgCapabilityGrant& grant,
                                                                          GrantAudienceSecret secret,
                                                                          uint64_t now_secs, uint64_t skew_secs) {
  // `secret` is a local copy: its key is wiped when it goes, success or not.
  using K = OrgAudienceErrorKind;
  auto refuse = [&](K kind) { return fail(OrgAudienceError(kind)); };
  if (!grant.verify_structure()) return refuse(K::GrantInvalid);
  // A skew above the limit is refused outright rather than clamped, since a large enough one would
  // stretch the window around any clock reading.
  if (skew_secs > MAX_TOKEN_CLOCK_SKEW_SECS || !check_clock(now_secs, skew_secs, grant.not_before, grant.not_after)) {
    return refuse(K::GrantOutOfWindow);
  }
  if (!(grant.rights & DISCOVER)) return refuse(K::LacksDiscover);
  // Must come before the dereference below, because a grant may carry DISCOVER and still have no
  // binding.
  if (!grant.discovery_binding) return refuse(K::NoDiscoveryBinding);
  const DiscoveryBinding& b = *grant.discovery_binding;
  // Both ids must match as well as the key, so a right key filed under another grant id is
  // refused. The commitment is recomputed from the key and compared in constant time, so timing
  // does not show how many bytes agreed.
  if (secret.grant_id != grant.grant_id || secret.discovery_id != b.discovery_id ||
      !crypto::ct_equal(audience_commitment(secret.sealing_key.span()), b.commitment)) {
    return refuse(K::SecretMismatch);
  }
  return secret;
}

}  // namespace orv::org
