/*
 * Maps refusal codes to their kind strings through one table indexed by the code, and raw bytes
 * back to the enum.
 */
#include "subnet/subnet_error.h"

#include <array>

namespace orv::subnet {
namespace {

// Entry i names code i (5 is "invalid_rights"), so the order must follow the enum. A list that is
// too short still compiles and leaves empty names at the end.
constexpr std::array<std::string_view, kLastSubnetCode + 1> kNames = {
    "unknown_authority",
    "wrong_subject",
    "wrong_authority",
    "wrong_topology_epoch",
    "scope_not_ancestor",
    "invalid_rights",
    "expired",
    "not_yet_valid",
    "lifetime_too_wide",
    "revoked",
    "issuer_not_authorized",
    "issuer_attenuation_broadened",
    "right_not_granted",
    "wrong_session",
    "wrong_verifier",
    "wrong_challenge",
    "identity_pin_conflict",
    "too_many_gateway_contexts",
    "mixed_gateway_epochs",
    "invalid_signature",
    "invalid_format",
    "invalid_validity_window",
    "clock_skew_too_large",
    "state_not_persisted",
    "empty_export_name",
    "duplicate_export_name",
    "unknown_export_name",
    "empty_authority_roots",
    "duplicate_authority_root",
    "duplicate_authority",
    "zero_grant_lifetime",
    "invalid_id_hex",
    "path_too_deep",
    "invalid_path_level",
    "invalid_access",
};

}  // namespace

std::string_view kind_name(SubnetError e) noexcept { return kNames[code(e)]; }

std::string to_string(SubnetError e) { return "subnet:" + std::string(kind_name(e)); }

// 35 and above give none, so a raw byte should pass through here before kind_name uses it as an
// index.
std::optional<SubnetError> from_code(uint8_t c) noexcept {
  if (c > kLastSubnetCode) return std::nullopt;
  return static_cast<SubnetError>(c);
}

}  // namespace orv::subnet
