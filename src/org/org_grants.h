// Org grants: a capability grant by a provider's org to another org, and a
// dispatcher grant by an org to one entity that may act for it. Also the
// capability identifier and the audience commitment that bind services and
// audience keys into these records.
//
// OrgCapabilityGrant, 318 bytes (integers little-endian): 0 grant_id,
// 32 issuer_org, 64 grantee_org, 96 capability, 128 rights (u32), 132 target
// kind (1 Node, 2 AnyNodeOwnedBy), 133 target (32), 165 binding flag (0/1),
// 166 discovery binding (discovery_id then commitment; zero when absent),
// 230 not_before, 238 not_after, 246 aux, 254 signature by issuer_org over
// the 27-byte label and bytes 0..254.
//
// OrgDispatcherGrant, 185 bytes: 0 org, 32 dispatcher, 64 scope kind
// (1 Capability, 2 Any), 65 scope capability (zero for Any), 97 not_before,
// 105 not_after, 113 aux, 121 signature by org over its label and bytes
// 0..121.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "org/org_cert.h"

namespace orv::org {

inline constexpr uint32_t DISCOVER = 1;
inline constexpr uint32_t INVOKE = 2;

// BLAKE3 key derivation under the org-capability label over the text
// "orvrpc:" followed by the service name.
Digest32 capability_id(std::string_view service);
// The capability hash of any tag text (for "orvrpc:<service>" it is the
// capability identifier of that service).
Digest32 capability_hash(std::string_view tag_text);
// BLAKE3 key derivation under the audience-commitment label over a 32-byte
// sealing key: what a discovery binding commits to.
Digest32 audience_commitment(std::span<const uint8_t, 32> sealing_key);

struct DiscoveryBinding {
  Digest32 discovery_id{};
  Digest32 commitment{};
  friend bool operator==(const DiscoveryBinding&, const DiscoveryBinding&) = default;
};

struct GrantTarget {
  enum class Kind : uint8_t { Node = 1, AnyNodeOwnedBy = 2 };
  Kind kind = Kind::Node;
  std::array<uint8_t, 32> id{};  // the entity, or the org
  friend bool operator==(const GrantTarget&, const GrantTarget&) = default;
};

struct OrgCapabilityGrant {
  static constexpr size_t kSize = 318;
  static constexpr size_t kSignedSize = 254;

  Digest32 grant_id{};
  OrgId issuer_org;
  OrgId grantee_org;
  Digest32 capability{};
  uint32_t rights = 0;
  GrantTarget target;
  std::optional<DiscoveryBinding> discovery_binding;
  uint64_t not_before = 0;
  uint64_t not_after = 0;
  uint64_t aux = 0;
  Signature signature{};

  static Result<OrgCapabilityGrant, OrgCertError> decode(std::span<const uint8_t> bytes);
  std::array<uint8_t, kSize> encode() const;
  // The 281 bytes the issuer signs.
  std::vector<uint8_t> signing_payload() const;
  Result<void, OrgCertError> verify_structure() const;
  Result<void, OrgCertError> verify_at(uint64_t now_secs, uint64_t skew_secs) const;

  friend bool operator==(const OrgCapabilityGrant&, const OrgCapabilityGrant&) = default;
};

struct OrgDispatcherGrant {
  static constexpr size_t kSize = 185;
  static constexpr size_t kSignedSize = 121;

  OrgId org;
  EntityId dispatcher;
  std::optional<Digest32> capability;  // scope Capability; none for Any
  uint64_t not_before = 0;
  uint64_t not_after = 0;
  uint64_t aux = 0;
  Signature signature{};

  // A length other than 185, an unknown scope kind, or an Any scope with a
  // non-zero capability is InvalidWireFormat.
  static Result<OrgDispatcherGrant, OrgCertError> decode(std::span<const uint8_t> bytes);
  std::array<uint8_t, kSize> encode() const;
  // The 148 bytes the org signs.
  std::vector<uint8_t> signing_payload() const;
  Result<void, OrgCertError> verify_structure() const;
  Result<void, OrgCertError> verify_at(uint64_t now_secs, uint64_t skew_secs) const;

  friend bool operator==(const OrgDispatcherGrant&, const OrgDispatcherGrant&) = default;
};

std::string_view capability_grant_label() noexcept;
std::string_view dispatcher_grant_label() noexcept;
std::string_view capability_label() noexcept;
std::string_view audience_commitment_label() noexcept;

}  // namespace orv::org
