/*
 * Builds the sealed announcement frames by which a node offers its services, one for each usable
 * grant and one for the owner's own audience. announce filters the grants by structure, time,
 * issuer, target and capability, then puts the matching service tags in a body;
 * owner_audience_frame puts in all the services it is given. Both end in frame_of, which encodes,
 * seals and signs. Nothing is kept between calls, so the caller supplies the version and the time.
 */
#include "org/scoped_announcer.h"

#include <algorithm>
#include <limits>

#include "org/capability_body.h"
#include "org/org_grants.h"

namespace orv::org {
namespace {

constexpr uint64_t kMaxSkew = 300;

// The comparison is done by subtraction so that it cannot overflow itself. A grant ending at the
// maximum value plus a skew of 300 stays at the maximum and does not wrap to a small number.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// The same string is hashed to match a grant and placed in the body, so both uses have to go
// through here.
std::string service_tag(const std::string& service) { return "orvrpc:" + service; }

std::optional<std::vector<uint8_t>> frame_of(const identity::EntityKeypair& keypair, const OrgOwnerState& owner,
                                             const OrgCert& cert, const Digest32& discovery_id,
                                             const Digest32& grant_id, const SecretKey32& key,
                                             const behavior::CapabilitySet& body, uint64_t version,
                                             uint64_t expires_at) {
  const std::vector<uint8_t> compact = encode_compact(body);
  auto record = OrgScopedAnnouncement::sign(keypair, owner.owner_org(), cert, discovery_id, grant_id, key, version,
                                            expires_at, compact);
  // Signing fails when the body frames to more than the limit or the keypair cannot sign; both
  // become an absent frame, without the reason.
  if (!record) return std::nullopt;
  return record->encode_frame();
}

}  // namespace

std::vector<std::vector<uint8_t>> OrgScopedAnnouncer::announce(const identity::EntityKeypair& keypair,
                                                               const OrgOwnerState& owner, const OrgCert& owner_cert,
                                                               const GrantAudienceMap& grant_audiences,
                                                               std::span<const std::string> granted_services,
                                                               uint64_t version, uint64_t now, uint64_t ttl) {
  std::vector<std::vector<uint8_t>> frames;
  // A skew of exactly 300 still passes; above that no grant is announced at all.
  if (granted_services.empty() || owner.skew_secs() > kMaxSkew) return frames;
  std::vector<std::pair<std::string, Digest32>> services;
  for (const std::string& s : granted_services) {
    std::string tag = service_tag(s);
    // Hashed once here, as the loop below compares every service with each remaining grant.
    const Digest32 hash = capability_hash(tag);
    services.emplace_back(std::move(tag), hash);
  }
  const uint64_t skew = owner.skew_secs();
  const Digest32 zero{};
  // The map is ordered by grant id: frames come in ascending grant id.
  for (const auto& [grant_id, audience] : grant_audiences) {
    const OrgCapabilityGrant& g = audience.grant;
    if (!g.verify_structure()) continue;
    // Clamped at 0 because the times are unsigned. With not_before 1000, not_after 2000 and skew
    // 60, the grant passes from 940 up to and including 2059.
    const uint64_t from = g.not_before > skew ? g.not_before - skew : 0;
    if (from > now || now >= saturating_add(g.not_after, skew)) continue;
    if (g.issuer_org != owner.owner_org()) continue;
    // A grant aimed at an org's nodes is matched against the owner org; the other kind must name
    // this very node.
    const bool covers = g.target.kind == GrantTarget::Kind::AnyNodeOwnedBy
                            ? g.target.id == owner.owner_org().bytes
                            : g.target.id == keypair.entity_id().bytes;
    if (!covers) continue;
    behavior::CapabilitySet body;
    for (const auto& [tag, hash] : services) {
      // A grant names its capability only by hash, so the readable tag comes from the node's own
      // list.
      if (hash == g.capability) body.add_tag(tag);
    }
    if (body.tags().empty()) continue;
    // The earliest of three ends, with no skew added. In the example above a time of 2030 passes
    // the window test, but the record would end by 2000, so the next line drops the grant.
    const uint64_t expires_at = std::min({saturating_add(now, ttl), g.not_after, owner_cert.not_after});
    if (expires_at <= now) continue;
    // A zero grant id marks the owner audience in the record, so a grant must not be announced
    // under it.
    if (grant_id == zero) continue;
    // A grant whose frame cannot be built is passed over, and the others still go out.
    if (auto f = frame_of(keypair, owner, owner_cert, audience.secret.discovery_id, grant_id,
                          audience.secret.sealing_key, body, version, expires_at)) {
      frames.push_back(std::move(*f));
    }
  }
  return frames;
}

std::optional<std::vector<uint8_t>> OrgScopedAnnouncer::owner_audience_frame(
    const identity::EntityKeypair& keypair, const OrgOwnerState& owner, const OrgCert& owner_cert,
    std::span<const std::string> same_org_services, uint64_t version, uint64_t now, uint64_t ttl) {
  behavior::CapabilitySet body;
  for (const std::string& s : same_org_services) body.add_tag(service_tag(s));
  // With no services there is nothing to offer, so no empty record is sealed.
  if (body.tags().empty()) return std::nullopt;
  // The announcement's own lifetime: receivers end the record at the
  // certificate's end as well.
  return frame_of(keypair, owner, owner_cert, owner.audience.discovery_id, Digest32{}, owner.audience.sealing_key,
                  body, version, saturating_add(now, ttl));
}

}  // namespace orv::org
