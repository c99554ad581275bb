// Org membership certificates: an org's signed statement that one entity is
// its member for a bounded time. The same 156-byte record is a node's owner
// certificate and the membership a caller presents with org-protected calls.
//
// Wire form (integers little-endian): 0 org (32), 32 member (32),
// 64 not_before, 72 not_after, 80 generation (u32), 84 aux (u64),
// 92 signature (64). The signature is ed25519 by `org` over the 15-byte
// certificate label followed by bytes 0..92.
//
// Also the org error vocabulary, OrgCertError, shared with grants and
// revocation bundles, and the window rules every org check applies: validity
// is [not_before - skew, not_after + skew) with saturating arithmetic.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "identity/entity_id.h"

namespace orv::org {

using identity::EntityId;
using identity::OrgId;
using Signature = std::array<uint8_t, 64>;
using Digest32 = std::array<uint8_t, 32>;

inline constexpr uint64_t MAX_ORG_CERT_TTL_SECS = 63'072'000;
inline constexpr uint64_t MAX_TOKEN_CLOCK_SKEW_SECS = 300;
inline constexpr uint64_t MAX_ORG_GRANT_TTL_SECS = 2'592'000;

enum class OrgCertErrorKind : uint8_t {
  InvalidWireFormat = 0,
  InvalidOrgPublicKey = 1,
  InvalidSignature = 2,
  TtlZero = 3,
  WindowExceedsMax = 4,
  WindowEmpty = 5,
  SkewExceedsMax = 6,
  NotYetValid = 7,
  Expired = 8,
  BundleTooLarge = 9,
  BundleNotCanonical = 10,
  GrantIdZero = 11,
  DiscoveryBindingMismatch = 12,
  UnknownRights = 13,
  EmptyRights = 14,
  AnyNodeOwnedByForeignOrg = 15,
};

struct OrgCertError : AreaError<OrgCertErrorKind> {
  OrgCertError() = default;
  explicit OrgCertError(OrgCertErrorKind kind);
};

// The window checks of every org record, in order: WindowEmpty,
// WindowExceedsMax (over `max_span`).
Result<void, OrgCertError> check_span(uint64_t not_before, uint64_t not_after, uint64_t max_span);
// NotYetValid when now < not_before - skew (saturating at 0), Expired when
// now >= not_after + skew (saturating at the u64 maximum).
Result<void, OrgCertError> check_clock(uint64_t now_secs, uint64_t skew_secs, uint64_t not_before, uint64_t not_after);

// ed25519 over label || body under `key` (strict verification). Callers
// check the key's validity first, to tell a bad key from a bad signature.
bool org_signature_valid(std::span<const uint8_t, 32> key, std::string_view label, std::span<const uint8_t> body,
                         const Signature& signature);
std::vector<uint8_t> labelled(std::string_view label, std::span<const uint8_t> body);

struct OrgCert {
  static constexpr size_t kSize = 156;
  static constexpr size_t kSignedSize = 92;

  OrgId org;
  EntityId member;
  uint64_t not_before = 0;
  uint64_t not_after = 0;
  uint32_t generation = 0;
  uint64_t aux = 0;
  Signature signature{};

  // Exactly 156 bytes, else InvalidWireFormat; nothing else is checked.
  static Result<OrgCert, OrgCertError> decode(std::span<const uint8_t> bytes);
  std::array<uint8_t, kSize> encode() const;
  // The 107 bytes the org signs: the label, then wire bytes 0..92.
  std::vector<uint8_t> signing_payload() const;
  // Window (<= MAX_ORG_CERT_TTL_SECS), org key and signature, no clock.
  Result<void, OrgCertError> verify_structure() const;
  // SkewExceedsMax first, then verify_structure, then the clock.
  Result<void, OrgCertError> verify_at(uint64_t now_secs, uint64_t skew_secs) const;

  friend bool operator==(const OrgCert&, const OrgCert&) = default;
};

std::string_view org_cert_label() noexcept;

}  // namespace orv::org
