/*
 * Builds the errors of org operations and renders them for display. The factory functions set the
 * family, the one field that belongs to it and the prefixed message; family_name and kind_name
 * later turn those fields into stable words, which face_text joins with the message.
 * org_error_from_rpc sits in front of the factories and decides whether a failed call is an
 * admission denial or a plain RPC failure. The org_text functions produce detail texts without a
 * prefix, since the factories add it.
 */
#include "sdk/org_error.h"

#include <utility>

namespace orv::sdk {
namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string hex_of(std::span<const uint8_t> bytes) {
  std::string s;
  s.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // High nibble first, so 0x2a gives "2a" and the digits follow the order of the bytes.
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 0x0F]);
  }
  return s;
}

std::string_view credentials_kind_name(OrgCredentialsKind k) noexcept {
  using K = OrgCredentialsKind;
  // There is no default branch, so a compiler that checks switches can point out a kind added
  // without a name. The return after the switch covers values outside the enumeration.
  switch (k) {
    case K::PersistentIdentityRequired: return "persistent_identity_required";
    case K::NodeAuthorityRequired: return "node_authority_required";
    case K::NodeAuthorityOrgMismatch: return "node_authority_org_mismatch";
    case K::MemberBindingMismatch: return "member_binding_mismatch";
    case K::SignatureInvalid: return "signature_invalid";
    case K::DispatcherBindingMismatch: return "dispatcher_binding_mismatch";
    case K::ActingOrgMismatch: return "acting_org_mismatch";
    case K::GrantNotForActingOrg: return "grant_not_for_acting_org";
    case K::DuplicateGrant: return "duplicate_grant";
    case K::AudienceSecretMismatch: return "audience_secret_mismatch";
    case K::AudienceInstallRefused: return "audience_install_refused";
    case K::AudienceSecretFile: return "audience_secret_file";
    case K::NotCurrentlyValid: return "not_currently_valid";
    case K::DispatcherScopeExcludesCapability: return "dispatcher_scope_excludes_capability";
    case K::MissingCapabilityGrant: return "missing_capability_grant";
    case K::AmbiguousCapabilityGrant: return "ambiguous_capability_grant";
  }
  return "unknown";
}

std::string_view rpc_kind_name(const rpc::RpcError& e) noexcept {
  using K = rpc::RpcErrorKind;
  switch (e.kind) {
    case K::NoRoute: return "no_route";
    case K::Timeout: return "timeout";
    case K::ServerError: return "server_error";
    case K::Transport: return "transport";
    // The one kind with two names: the direction field tells a failure to encode from a failure to
    // decode.
    case K::Codec: return e.direction == rpc::CodecDirection::Encode ? "codec_encode" : "codec_decode";
    case K::CapabilityDenied: return "capability_denied";
    case K::Cancelled: return "cancelled";
  }
  return "unknown";
}

}  // namespace

std::string id_hex(std::span<const uint8_t, 32> id) { return hex_of(id); }

// Ids that share their first 8 bytes look the same in this form, so use id_hex where a text must
// identify one exactly.
std::string short_id(std::span<const uint8_t, 32> id) { return hex_of(id.first(8)) + "..."; }

std::string entity_form(std::span<const uint8_t, 32> id) { return "EntityId(" + short_id(id) + ")"; }

std::string_view denial_name(AdmissionDenial d) noexcept {
  switch (d) {
    case AdmissionDenial::Denied: return "Denied";
    case AdmissionDenial::NotSupported: return "NotSupported";
    case AdmissionDenial::Unavailable: return "Unavailable";
  }
  // A value outside the enumeration reads as Denied, in line with kind_name and
  // org_error_from_rpc, which fall back the same way.
  return "Denied";
}

// The other families' fields keep their defaults and mean nothing here; readers must look at
// family first.
OrgError OrgError::credentials_error(OrgCredentialsKind kind, std::string_view detail) {
  OrgError e;
  e.family = OrgErrorFamily::Credentials;
  e.credentials = kind;
  e.message = "org credentials: " + std::string(detail);
  return e;
}

OrgError OrgError::discovery_error(OrgDiscoveryKind kind, std::string_view detail) {
  OrgError e;
  e.family = OrgErrorFamily::Discovery;
  e.discovery = kind;
  e.message = "org discovery: " + std::string(detail);
  return e;
}

OrgError OrgError::admission_denied(AdmissionDenial denial) {
  OrgError e;
  e.family = OrgErrorFamily::AdmissionDenied;
  e.denial = denial;
  e.message = "org admission denied by provider: " + std::string(denial_name(denial));
  return e;
}

OrgError OrgError::rpc_error(rpc::RpcError error) {
  OrgError e;
  e.family = OrgErrorFamily::Rpc;
  // The text has to be taken before the move below, which may leave error.message empty. The full
  // RpcError is kept so that kind_name can still inspect it.
  e.message = "rpc: " + error.message;
  e.rpc = std::move(error);
  return e;
}

std::string_view OrgError::family_name() const noexcept {
  switch (family) {
    case OrgErrorFamily::Credentials: return "credentials";
    case OrgErrorFamily::Discovery: return "discovery";
    case OrgErrorFamily::AdmissionDenied: return "admission_denied";
    case OrgErrorFamily::Rpc: return "rpc";
  }
  return "rpc";
}

std::string_view OrgError::kind_name() const noexcept {
  switch (family) {
    case OrgErrorFamily::Credentials: return credentials_kind_name(credentials);
    case OrgErrorFamily::Discovery:
      // A two-way choice: a third discovery kind would be shown as provider_not_direct until it
      // gets a branch of its own.
      return discovery == OrgDiscoveryKind::NoAuthorizedProvider ? "no_authorized_provider" : "provider_not_direct";
    case OrgErrorFamily::AdmissionDenied:
      switch (denial) {
        case AdmissionDenial::Denied: return "denied";
        case AdmissionDenial::NotSupported: return "not_supported";
        case AdmissionDenial::Unavailable: return "unavailable";
      }
      return "denied";
    // The optional is empty when the family was set to Rpc without going through rpc_error; the
    // name is then "transport" and nothing is dereferenced.
    case OrgErrorFamily::Rpc: return rpc ? rpc_kind_name(*rpc) : "transport";
  }
  return "unknown";
}

// For a NotSupported denial this gives "org:admission_denied:not_supported: org admission denied
// by provider: NotSupported". The message part may itself contain colons, so only the first three
// separate fields.
std::string OrgError::face_text() const {
  return "org:" + std::string(family_name()) + ":" + std::string(kind_name()) + ": " + message;
}

namespace org_text {

std::string signature_invalid(std::string_view object, std::string_view reason) {
  return std::string(object) + " signature is invalid: " + std::string(reason);
}

std::string not_currently_valid(std::string_view object, std::string_view reason) {
  return std::string(object) + " is not currently valid: " + std::string(reason);
}

// The count is only reported, so a reader can tell having no candidates at all from having some
// that were all passed over.
std::string no_authorized_provider(std::span<const uint8_t, 32> capability, size_t candidates) {
  return "no authorized provider for capability " + id_hex(capability) + " (" + std::to_string(candidates) +
         " private candidate(s) considered)";
}

std::string provider_not_direct(std::span<const uint8_t, 32> entity) {
  return "provider " + entity_form(entity) + " has no direct session \u2014 protected calls are direct-only";
}

}  // namespace org_text

OrgError org_error_from_rpc(rpc::RpcError error) {
  // Status 9 alone marks an admission refusal; a server error with another status, such as 7, goes
  // on to the rpc family.
  if (error.kind == rpc::RpcErrorKind::ServerError && error.status == 9) {
    const std::string& m = error.detail;
    // The cast to uint8_t comes before the comparison because char may be signed: a byte of 0xFF
    // would otherwise be -1 and pass as at most 2. The bound also ensures that the cast to
    // AdmissionDenial below yields a named value.
    if (m.size() == 1 && static_cast<uint8_t>(m[0]) <= 2) {
      return OrgError::admission_denied(static_cast<AdmissionDenial>(static_cast<uint8_t>(m[0])));
    }
    // A message that is empty, longer than one byte or above 2 still means a refusal, so it
    // becomes the general class and not an RPC failure.
    return OrgError::admission_denied(AdmissionDenial::Denied);
  }
  return OrgError::rpc_error(std::move(error));
}

}  // namespace orv::sdk
