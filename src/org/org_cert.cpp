/*
 * Encodes, decodes and verifies org certificates, and supplies the window, clock and
 * labelled-signature checks as free functions. decode checks only the length, so a decoded
 * certificate proves nothing until verify_structure has passed its window, org key and signature.
 * verify_at adds the time check on top. Failures come back as an OrgCertError whose kind selects a
 * fixed message.
 */
#include "org/org_cert.h"

#include <cstring>
#include <limits>

#include "common/crypto.h"
#include "identity/entity_keypair.h"
#include "subnet/bytes.h"

namespace orv::org {
namespace {

using subnet::load_array;
using subnet::load_le;
using subnet::store_le;

// These bytes go in front of the signed part, so changing the label makes every signature made
// with it fail to verify.
constexpr std::string_view kCertLabel = "orv-org-cert-v1";
static_assert(kCertLabel.size() == 15);

// There is no default case; a value that matches no case falls through to bug.
std::string_view cert_message(OrgCertErrorKind k) {
  switch (k) {
    case OrgCertErrorKind::InvalidWireFormat: return "invalid wire format";
    case OrgCertErrorKind::InvalidOrgPublicKey: return "invalid org public key";
    case OrgCertErrorKind::InvalidSignature: return "invalid signature";
    case OrgCertErrorKind::TtlZero: return "certificate TTL is zero";
    case OrgCertErrorKind::WindowExceedsMax: return "certificate validity window exceeds MAX_ORG_CERT_TTL_SECS";
    case OrgCertErrorKind::WindowEmpty:
      return "certificate validity window is zero or reversed (not_after <= not_before)";
    case OrgCertErrorKind::SkewExceedsMax: return "clock-skew tolerance exceeds MAX_TOKEN_CLOCK_SKEW_SECS";
    case OrgCertErrorKind::NotYetValid: return "certificate not yet valid";
    case OrgCertErrorKind::Expired: return "certificate expired";
    case OrgCertErrorKind::BundleTooLarge: return "revocation bundle exceeds MAX_REVOCATION_FLOORS_PER_BUNDLE";
    case OrgCertErrorKind::BundleNotCanonical: return "revocation bundle floors are not in canonical order";
    case OrgCertErrorKind::GrantIdZero: return "grant_id zero is reserved (owner-audience sentinel)";
    case OrgCertErrorKind::DiscoveryBindingMismatch:
      return "grant violates rights \u2287 DISCOVER \u21d4 discovery binding present";
    case OrgCertErrorKind::UnknownRights: return "grant rights carry unknown bits";
    case OrgCertErrorKind::EmptyRights: return "grant rights are empty";
    case OrgCertErrorKind::AnyNodeOwnedByForeignOrg:
      return "grant AnyNodeOwnedBy target org is not the issuer org (permanently unusable)";
  }
  bug("unknown OrgCertErrorKind");
}

}  // namespace

OrgCertError::OrgCertError(OrgCertErrorKind k) : AreaError(k, std::string(cert_message(k))) {}

std::string_view org_cert_label() noexcept { return kCertLabel; }

// The first check must come first: it keeps the subtraction in the second from wrapping when the
// window is reversed. A span exactly equal to max_span is accepted.
Result<void, OrgCertError> check_span(uint64_t not_before, uint64_t not_after, uint64_t max_span) {
  if (not_after <= not_before) return fail(OrgCertError(OrgCertErrorKind::WindowEmpty));
  if (not_after - not_before > max_span) return fail(OrgCertError(OrgCertErrorKind::WindowExceedsMax));
  return {};
}

// Accepts now from lower up to but not including upper. With skew 60, not_before 1000 and
// not_after 2000 that is 940 to 2059. Both ends clamp instead of wrapping, at 0 and at the largest
// uint64_t.
Result<void, OrgCertError> check_clock(uint64_t now, uint64_t skew, uint64_t not_before, uint64_t not_after) {
  uint64_t lower = not_before > skew ? not_before - skew : 0;
  uint64_t upper = not_after > std::numeric_limits<uint64_t>::max() - skew ? std::numeric_limits<uint64_t>::max()
                                                                           : not_after + skew;
  if (now < lower) return fail(OrgCertError(OrgCertErrorKind::NotYetValid));
  if (now >= upper) return fail(OrgCertError(OrgCertErrorKind::Expired));
  return {};
}

std::vector<uint8_t> labelled(std::string_view label, std::span<const uint8_t> body) {
  std::vector<uint8_t> m(label.size() + body.size());
  std::memcpy(m.data(), label.data(), label.size());
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!body.empty()) std::memcpy(m.data() + label.size(), body.data(), body.size());
  return m;
}

bool org_signature_valid(std::span<const uint8_t, 32> key, std::string_view label, std::span<const uint8_t> body,
                         const Signature& signature) {
  std::array<uint8_t, 32> k;
  std::memcpy(k.data(), key.data(), 32);
  return crypto::ed25519_verify_strict(k, labelled(label, body), signature);
}

// The fields are packed without padding and the integers are little endian: generation takes bytes
// 80 to 83, so aux starts at 84, and the signature at 92. encode uses the same offsets, and the
// two must change together.
Result<OrgCert, OrgCertError> OrgCert::decode(std::span<const uint8_t> b) {
  if (b.size() != kSize) return fail(OrgCertError(OrgCertErrorKind::InvalidWireFormat));
  OrgCert c;
  c.org = OrgId(load_array<32>(b.data()));
  c.member = EntityId(load_array<32>(b.data() + 32));
  c.not_before = load_le<uint64_t>(b.data() + 64);
  c.not_after = load_le<uint64_t>(b.data() + 72);
  c.generation = load_le<uint32_t>(b.data() + 80);
  c.aux = load_le<uint64_t>(b.data() + 84);
  c.signature = load_array<64>(b.data() + 92);
  return c;
}

std::array<uint8_t, OrgCert::kSize> OrgCert::encode() const {
  std::array<uint8_t, kSize> b{};
  std::memcpy(b.data(), org.data(), 32);
  std::memcpy(b.data() + 32, member.data(), 32);
  store_le(b.data() + 64, not_before);
  store_le(b.data() + 72, not_after);
  store_le(b.data() + 80, generation);
  store_le(b.data() + 84, aux);
  std::memcpy(b.data() + 92, signature.data(), 64);
  return b;
}

// verify_structure checks the signature over the same label and the same kSignedSize bytes, so a
// signer must sign exactly this payload.
std::vector<uint8_t> OrgCert::signing_payload() const {
  auto b = encode();
  return labelled(kCertLabel, std::span<const uint8_t>(b.data(), kSignedSize));
}

// Uses no clock, so an expired certificate can pass. The signature comes last, which means that a
// bad window or org key is reported ahead of a bad signature.
Result<void, OrgCertError> OrgCert::verify_structure() const {
  if (auto ok = check_span(not_before, not_after, MAX_ORG_CERT_TTL_SECS); !ok) return ok;
  if (!identity::is_valid_public_key(EntityId(org.bytes))) return fail(OrgCertError(OrgCertErrorKind::InvalidOrgPublicKey));
  auto b = encode();
  if (!org_signature_valid(org.span(), kCertLabel, std::span<const uint8_t>(b.data(), kSignedSize), signature)) {
    return fail(OrgCertError(OrgCertErrorKind::InvalidSignature));
  }
  return {};
}

// An oversized skew is refused before the certificate is examined, so a caller can't stretch the
// window beyond the limit. The times are checked only once the signature has shown that they are
// the signed ones.
Result<void, OrgCertError> OrgCert::verify_at(uint64_t now_secs, uint64_t skew_secs) const {
  if (skew_secs > MAX_TOKEN_CLOCK_SKEW_SECS) return fail(OrgCertError(OrgCertErrorKind::SkewExceedsMax));
  if (auto ok = verify_structure(); !ok) return ok;
  return check_clock(now_secs, skew_secs, not_before, not_after);
}

}  // namespace orv::org
