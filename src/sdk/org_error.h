// The error of every org-client operation: four families (credentials,
// discovery, a provider's admission refusal, any other RPC failure), each
// kind with a snake-case name the host faces show beside the text. Also the
// two short renderings of 32-byte ids these texts use.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "rpc/rpc_error.h"

namespace orv::sdk {

// 64 lower-case hex digits of a 32-byte id, in byte order.
std::string id_hex(std::span<const uint8_t, 32> id);
// The first 8 bytes as 16 hex digits, then "...".
std::string short_id(std::span<const uint8_t, 32> id);
// "EntityId(" + short id + ")".
std::string entity_form(std::span<const uint8_t, 32> id);

enum class OrgErrorFamily : uint8_t { Credentials, Discovery, AdmissionDenied, Rpc };

enum class OrgCredentialsKind : uint8_t {
  PersistentIdentityRequired,
  NodeAuthorityRequired,
  NodeAuthorityOrgMismatch,
  MemberBindingMismatch,
  SignatureInvalid,
  DispatcherBindingMismatch,
  ActingOrgMismatch,
  GrantNotForActingOrg,
  DuplicateGrant,
  AudienceSecretMismatch,
  AudienceInstallRefused,
  AudienceSecretFile,
  NotCurrentlyValid,
  DispatcherScopeExcludesCapability,
  MissingCapabilityGrant,
  AmbiguousCapabilityGrant,
};

enum class OrgDiscoveryKind : uint8_t { NoAuthorizedProvider, ProviderNotDirect };

// A provider's org-admission refusal, by the class byte of its status 9.
enum class AdmissionDenial : uint8_t { Denied = 0, NotSupported = 1, Unavailable = 2 };
std::string_view denial_name(AdmissionDenial d) noexcept;  // "Denied", ...

struct OrgError {
  OrgErrorFamily family = OrgErrorFamily::Credentials;
  OrgCredentialsKind credentials = OrgCredentialsKind::SignatureInvalid;
  OrgDiscoveryKind discovery = OrgDiscoveryKind::NoAuthorizedProvider;
  AdmissionDenial denial = AdmissionDenial::Denied;
  std::optional<rpc::RpcError> rpc;
  // The display text: "org credentials: …", "org discovery: …",
  // "org admission denied by provider: …" or "rpc: …".
  std::string message;

  // `detail` is the kind's own text (without the family prefix).
  static OrgError credentials_error(OrgCredentialsKind kind, std::string_view detail);
  static OrgError discovery_error(OrgDiscoveryKind kind, std::string_view detail);
  static OrgError admission_denied(AdmissionDenial denial);
  static OrgError rpc_error(rpc::RpcError error);

  // "credentials", "discovery", "admission_denied" or "rpc".
  std::string_view family_name() const noexcept;
  // The kind's snake-case name, e.g. "signature_invalid", "not_supported",
  // "codec_decode".
  std::string_view kind_name() const noexcept;
  // What the host faces raise: "org:{family}:{kind}: {message}".
  std::string face_text() const;

  const std::string& what() const noexcept { return message; }
};

// The texts of the credential kinds, filled.
namespace org_text {
std::string signature_invalid(std::string_view object, std::string_view reason);
std::string not_currently_valid(std::string_view object, std::string_view reason);
std::string no_authorized_provider(std::span<const uint8_t, 32> capability, size_t candidates);
std::string provider_not_direct(std::span<const uint8_t, 32> entity);
}  // namespace org_text

// The org form of a failed RPC: a status 9 refusal becomes the admission
// denial its one-character message names (anything else there is Denied);
// every other failure is carried unchanged.
OrgError org_error_from_rpc(rpc::RpcError error);

}  // namespace orv::sdk
