/*
 * Reads the membership record from JSON and judges it against this node, the revocation floors and
 * a clock. Decoding settles the shape and leaves the version's value to validation, which stops at
 * the first failed rule and returns its error. The wall-clock entry point delegates to the one
 * that takes the time as an argument.
 */
#include "org/owner_membership.h"

#include <ctime>

#include "identity/entity_id_json.h"
#include "identity/entity_keypair.h"

namespace orv::org {
namespace {

// When the hex or the wire format is bad, `out` keeps its old value; the certificate decoder's own
// message is passed on to the node.
void decode_cert_hex(const json::Node& n, OrgCert& out) {
  auto bytes = json::hex_string_bytes(n);
  if (!bytes) return;
  auto cert = OrgCert::decode(*bytes);
  if (!cert) {
    n.custom(cert.error().message);
    return;
  }
  out = *cert;
}

// Gives the certificate a type of its own, so the record reader finds the overload that decodes it
// from a hex string.
struct CertHex {
  OrgCert cert;
};
void decode_json(const json::Node& n, CertHex& out) { decode_cert_hex(n, out.cert); }

uint64_t wall_secs() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // A clock set before 1970 would wrap to a huge unsigned value, so it is clamped to 0.
  return ts.tv_sec < 0 ? 0 : static_cast<uint64_t>(ts.tv_sec);
}

}  // namespace

void decode_json(const json::Node& n, NodeAuthorityConfig& out) {
  json::RecordReader r(n, "struct NodeAuthorityConfig", 4);
  out.version = r.required<uint32_t>("version");
  out.owner_org = r.required<OrgId>("owner_org");
  out.owner_cert = r.required<CertHex>("owner_cert").cert;
  out.verification_skew_secs = r.or_default<uint64_t>("verification_skew_secs", 0);
  r.deny_unknown();
}

Result<void, OrgAdoptionError> OwnerMembership::validate_at(const NodeAuthorityConfig& m, const EntityId& node_id,
                                                            const FloorsMap& floors, uint64_t now,
                                                            bool structure_verified) {
  using E = OrgAdoptionError;
  const OrgCert& cert = m.owner_cert;
  if (m.version != 1) return fail(E::unsupported_version(kMembershipFileName, m.version));
  if (m.owner_org != cert.org) return fail(E::org_mismatch(m.owner_org, cert.org));
  if (cert.member != node_id) return fail(E::not_this_node(cert.member, node_id));
  auto invalid = [](OrgCertErrorKind k) { return fail(E::certificate_invalid(OrgCertError(k))); };
  if (!structure_verified) {
    if (auto ok = cert.verify_structure(); !ok) return fail(E::certificate_invalid(ok.error()));
  }
  // The tolerance is bounded before the clock check uses it, so an oversized value cannot stretch
  // the window.
  if (m.verification_skew_secs > MAX_TOKEN_CLOCK_SKEW_SECS) return invalid(OrgCertErrorKind::SkewExceedsMax);
  // The skew widens both ends: with 1000 to 2000 and a skew of 60, times 940 to 2059 pass.
  if (auto ok = check_clock(now, m.verification_skew_secs, cert.not_before, cert.not_after); !ok) {
    return fail(E::certificate_invalid(ok.error()));
  }
  uint32_t floor = floor_of(floors, cert.org, cert.member);
  // A generation equal to the floor passes; a floor of 0 skips the comparison.
  if (floor != 0 && cert.generation < floor) return fail(E::generation_below_floor(cert.generation, floor));
  return {};
}

Result<void, OrgAdoptionError> OwnerMembership::validate(const NodeAuthorityConfig& m, const EntityId& node_id,
                                                         const FloorsMap& floors) {
  return validate_at(m, node_id, floors, wall_secs());
}

}  // namespace orv::org
