// The subnet refusal vocabulary. Codes 0..23 are produced by the verifiers
// (credential sets, floors, control facts, the admission exchange); 24..34 by
// configuration checks. Shown as "subnet:" followed by the kind string; the
// admission exchange sends the bare code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orv::subnet {

enum class SubnetError : uint8_t {
  unknown_authority = 0,
  wrong_subject = 1,
  wrong_authority = 2,
  wrong_topology_epoch = 3,
  scope_not_ancestor = 4,
  invalid_rights = 5,
  expired = 6,
  not_yet_valid = 7,
  lifetime_too_wide = 8,
  revoked = 9,
  issuer_not_authorized = 10,
  issuer_attenuation_broadened = 11,
  right_not_granted = 12,
  wrong_session = 13,
  wrong_verifier = 14,
  wrong_challenge = 15,
  identity_pin_conflict = 16,
  too_many_gateway_contexts = 17,
  mixed_gateway_epochs = 18,
  invalid_signature = 19,
  invalid_format = 20,
  invalid_validity_window = 21,
  clock_skew_too_large = 22,
  state_not_persisted = 23,
  empty_export_name = 24,
  duplicate_export_name = 25,
  unknown_export_name = 26,
  empty_authority_roots = 27,
  duplicate_authority_root = 28,
  duplicate_authority = 29,
  zero_grant_lifetime = 30,
  invalid_id_hex = 31,
  path_too_deep = 32,
  invalid_path_level = 33,
  invalid_access = 34,
};

inline constexpr uint8_t kLastAuthCode = 23;
inline constexpr uint8_t kLastSubnetCode = 34;

// The kind string ("unknown_authority").
std::string_view kind_name(SubnetError e) noexcept;
// "subnet:" + kind string.
std::string to_string(SubnetError e);
constexpr uint8_t code(SubnetError e) noexcept { return static_cast<uint8_t>(e); }
std::optional<SubnetError> from_code(uint8_t code) noexcept;

}  // namespace orv::subnet
