/*
 * Turns the two kinds of org grant into their fixed-size wire records and back, and decides
 * whether a grant holds at a given time. Bytes go through decode, which refuses malformed records,
 * and then verify_at, which runs verify_structure and the clock check. The signature is checked
 * over the fields encoded again, not over the received bytes, so encode and decode must agree on
 * every offset. Separate labels keep the signatures and derived hashes of one purpose from serving
 * another.
 */
#include "org/org_grants.h"

#include <algorithm>
#include <cstring>

#include "identity/entity_keypair.h"
#include "subnet/bytes.h"

namespace orv::org {
namespace {

using subnet::load_array;
using subnet::load_le;
using subnet::store_le;
using CK = OrgCertErrorKind;

constexpr std::string_view kCapabilityLabel = "orv-org-capability-v1";
constexpr std::string_view kCapabilityGrantLabel = "orv-org-capability-grant-v1";
constexpr std::string_view kAudienceCommitmentLabel = "orv-org-audience-commit-v1";
constexpr std::string_view kDispatcherGrantLabel = "orv-org-dispatcher-grant-v1";
// The lengths are part of the signed format: 27 + 254 gives the 281-byte capability grant payload,
// and 27 + 121 the 148-byte dispatcher one.
static_assert(kCapabilityLabel.size() == 21 && kCapabilityGrantLabel.size() == 27 &&
              kAudienceCommitmentLabel.size() == 26 && kDispatcherGrantLabel.size() == 27);

OrgCertError err(CK k) { return OrgCertError(k); }

bool zero_bytes(std::span<const uint8_t> b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

// The rule checks of a decoded capability grant, as verify_structure repeats
// them: grant id, rights, binding parity, foreign AnyNodeOwnedBy.
Result<void, OrgCertError> grant_rules(const OrgCapabilityGrant& g) {
  if (zero_bytes(g.grant_id)) return fail(err(CK::GrantIdZero));
  if (g.rights == 0) return fail(err(CK::EmptyRights));
  // The known bits 1 and 2 fill the mask 3 without gaps, so a larger value must carry an unknown
  // bit: 3 passes, 4 fails. A new right with a gap below it would need a mask test instead.
  if (g.rights > (DISCOVER | INVOKE)) return fail(err(CK::UnknownRights));
  // A binding must be present exactly when DISCOVER is set: rights 3 without one fails, and so
  // does rights 2 with one.
  if (((g.rights & DISCOVER) != 0) != g.discovery_binding.has_value()) {
    return fail(err(CK::DiscoveryBindingMismatch));
  }
  if (g.target.kind == GrantTarget::Kind::AnyNodeOwnedBy && g.target.id != g.issuer_org.bytes) {
    return fail(err(CK::AnyNodeOwnedByForeignOrg));
  }
  return {};
}

}  // namespace

std::string_view capability_grant_label() noexcept { return kCapabilityGrantLabel; }
std::string_view dispatcher_grant_label() noexcept { return kDispatcherGrantLabel; }
std::string_view capability_label() noexcept { return kCapabilityLabel; }
std::string_view audience_commitment_label() noexcept { return kAudienceCommitmentLabel; }

Digest32 capability_hash(std::string_view tag_text) {
  return subnet::derive_key(kCapabilityLabel, subnet::label_bytes(tag_text));
}

Digest32 capability_id(std::string_view service) {
  constexpr std::string_view kPrefix = "orvrpc:";
  // Prefix and name are hashed as one text with nothing between them, so capability_id("echo")
  // equals capability_hash("orvrpc:echo").
  return subnet::derive_key(kCapabilityLabel, {subnet::label_bytes(kPrefix), subnet::label_bytes(service)});
}

Digest32 audience_commitment(std::span<const uint8_t, 32> sealing_key) {
  return subnet::derive_key(kAudienceCommitmentLabel, std::span<const uint8_t>(sealing_key));
}

Result<OrgCapabilityGrant, OrgCertError> OrgCapabilityGrant::decode(std::span<const uint8_t> b) {
  // This one check covers every fixed offset below, the last read being 254 + 64 = 318.
  if (b.size() != kSize) return fail(err(CK::InvalidWireFormat));
  const uint8_t* p = b.data();
  OrgCapabilityGrant g;
  g.grant_id = load_array<32>(p);
  g.issuer_org = OrgId(load_array<32>(p + 32));
  g.grantee_org = OrgId(load_array<32>(p + 64));
  g.capability = load_array<32>(p + 96);
  g.rights = load_le<uint32_t>(p + 128);
  // Rules that need no target or binding byte come first.
  if (zero_bytes(g.grant_id)) return fail(err(CK::GrantIdZero));
  if (g.rights == 0) return fail(err(CK::EmptyRights));
  if (g.rights > (DISCOVER | INVOKE)) return fail(err(CK::UnknownRights));
  // Checked before the cast, so a decoded kind is one of the two enumerators.
  if (p[132] != 1 && p[132] != 2) return fail(err(CK::InvalidWireFormat));
  g.target.kind = static_cast<GrantTarget::Kind>(p[132]);
  g.target.id = load_array<32>(p + 133);
  const uint8_t flag = p[165];
  // Without a binding its 64 bytes must be zero. They are not kept, and encode writes zeros there,
  // so changed bytes would otherwise go unnoticed by the signature check.
  if (flag > 1 || (flag == 0 && !zero_bytes(std::span<const uint8_t>(p + 166, 64)))) {
    return fail(err(CK::InvalidWireFormat));
  }
  // The direct comparison works because DISCOVER is bit 1 and flag is already known to be 0 or 1:
  // rights 3 masks to 1, rights 2 to 0.
  if ((g.rights & DISCOVER) != flag) return fail(err(CK::DiscoveryBindingMismatch));
  if (flag) g.discovery_binding = DiscoveryBinding{load_array<32>(p + 166), load_array<32>(p + 198)};
  if (g.target.kind == GrantTarget::Kind::AnyNodeOwnedBy && g.target.id != g.issuer_org.bytes) {
    return fail(err(CK::AnyNodeOwnedByForeignOrg));
  }
  // The window and signature are only read here; decode accepts an expired or wrongly signed
  // grant, and verify_at must follow.
  g.not_before = load_le<uint64_t>(p + 230);
  g.not_after = load_le<uint64_t>(p + 238);
  g.aux = load_le<uint64_t>(p + 246);
  g.signature = load_array<64>(p + 254);
  return g;
}

std::array<uint8_t, OrgCapabilityGrant::kSize> OrgCapabilityGrant::encode() const {
  // Starting from zeros leaves bytes 166..230 as decode requires them when there is no binding.
  std::array<uint8_t, kSize> b{};
  uint8_t* p = b.data();
  std::memcpy(p, grant_id.data(), 32);
  std::memcpy(p + 32, issuer_org.data(), 32);
  std::memcpy(p + 64, grantee_org.data(), 32);
  std::memcpy(p + 96, capability.data(), 32);
  store_le(p + 128, rights);
  p[132] = static_cast<uint8_t>(target.kind);
  std::memcpy(p + 133, target.id.data(), 32);
  // The flag follows the binding, not the rights, so a grant where they disagree still encodes,
  // but decode refuses the result.
  p[165] = discovery_binding ? 1 : 0;
  if (discovery_binding) {
    std::memcpy(p + 166, discovery_binding->discovery_id.data(), 32);
    std::memcpy(p + 198, discovery_binding->commitment.data(), 32);
  }
  store_le(p + 230, not_before);
  store_le(p + 238, not_after);
  store_le(p + 246, aux);
  std::memcpy(p + 254, signature.data(), 64);
  return b;
}

std::vector<uint8_t> OrgCapabilityGrant::signing_payload() const {
  // The signature lies past the first 254 bytes, so the payload is the same before and after
  // signing.
  auto b = encode();
  return labelled(kCapabilityGrantLabel, std::span<const uint8_t>(b.data(), kSignedSize));
}

Result<void, OrgCertError> OrgCapabilityGrant::verify_structure() const {
  // The order decides which error a grant with several faults reports: window, rules, key, then
  // signature. An empty window hides a zero grant id.
  if (auto ok = check_span(not_before, not_after, MAX_ORG_GRANT_TTL_SECS); !ok) return ok;
  // Repeated from decode because a grant can also be filled in field by field.
  if (auto ok = grant_rules(*this); !ok) return ok;
  if (!identity::is_valid_public_key(EntityId(issuer_org.bytes))) return fail(err(CK::InvalidOrgPublicKey));
  auto b = encode();
  if (!org_signature_valid(issuer_org.span(), kCapabilityGrantLabel, std::span<const uint8_t>(b.data(), kSignedSize),
                           signature)) {
    return fail(err(CK::InvalidSignature));
  }
  return {};
}

Result<void, OrgCertError> OrgCapabilityGrant::verify_at(uint64_t now_secs, uint64_t skew_secs) const {
  if (skew_secs > MAX_TOKEN_CLOCK_SKEW_SECS) return fail(err(CK::SkewExceedsMax));
  if (auto ok = verify_structure(); !ok) return ok;
  // The clock comes last, so an expired grant with a bad signature reports InvalidSignature, not
  // Expired.
  return check_clock(now_secs, skew_secs, not_before, not_after);
}

Result<OrgDispatcherGrant, OrgCertError> OrgDispatcherGrant::decode(std::span<const uint8_t> b) {
  if (b.size() != kSize) return fail(err(CK::InvalidWireFormat));
  const uint8_t* p = b.data();
  OrgDispatcherGrant g;
  g.org = OrgId(load_array<32>(p));
  g.dispatcher = EntityId(load_array<32>(p + 32));
  // Scope 1 takes the 32 bytes as they stand, even all zero; scope 2 leaves capability empty and
  // demands zeros, for the same reason as an absent binding.
  if (p[64] == 1) {
    g.capability = load_array<32>(p + 65);
  } else if (p[64] != 2 || !zero_bytes(std::span<const uint8_t>(p + 65, 32))) {
    return fail(err(CK::InvalidWireFormat));
  }
  g.not_before = load_le<uint64_t>(p + 97);
  g.not_after = load_le<uint64_t>(p + 105);
  g.aux = load_le<uint64_t>(p + 113);
  g.signature = load_array<64>(p + 121);
  return g;
}

std::array<uint8_t, OrgDispatcherGrant::kSize> OrgDispatcherGrant::encode() const {
  std::array<uint8_t, kSize> b{};
  uint8_t* p = b.data();
  std::memcpy(p, org.data(), 32);
  std::memcpy(p + 32, dispatcher.data(), 32);
  // An empty capability means Any and leaves bytes 65..97 zero, so whatever is encoded here passes
  // decode's scope check.
  p[64] = capability ? 1 : 2;
  if (capability) std::memcpy(p + 65, capability->data(), 32);
  store_le(p + 97, not_before);
  store_le(p + 105, not_after);
  store_le(p + 113, aux);
  std::memcpy(p + 121, signature.data(), 64);
  return b;
}

std::vector<uint8_t> OrgDispatcherGrant::signing_payload() const {
  auto b = encode();
  return labelled(kDispatcherGrantLabel, std::span<const uint8_t>(b.data(), kSignedSize));
}

Result<void, OrgCertError> OrgDispatcherGrant::verify_structure() const {
  // There is no rule step as for capability grants: the optional capability cannot express an
  // invalid scope, which leaves the window, key and signature.
  if (auto ok = check_span(not_before, not_after, MAX_ORG_GRANT_TTL_SECS); !ok) return ok;
  if (!identity::is_valid_public_key(EntityId(org.bytes))) return fail(err(CK::InvalidOrgPublicKey));
  auto b = encode();
  if (!org_signature_valid(org.span(), kDispatcherGrantLabel, std::span<const uint8_t>(b.data(), kSignedSize),
                           signature)) {
    return fail(err(CK::InvalidSignature));
  }
  return {};
}

Result<void, OrgCertError> OrgDispatcherGrant::verify_at(uint64_t now_secs, uint64_t skew_secs) const {
  // Refusing a large skew first keeps a caller from stretching the window by more than 300 seconds
  // at either end.
  if (skew_secs > MAX_TOKEN_CLOCK_SKEW_SECS) return fail(err(CK::SkewExceedsMax));
  if (auto ok = verify_structure(); !ok) return ok;
  return check_clock(now_secs, skew_secs, not_before, not_after);
}

}  // namespace orv::org
