// The org-scoped companions of a node's announcement: one sealed record per
// provider grant audience that may hear of the node's granted services, and
// the owner-audience record carrying its same-org services.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "identity/entity_keypair.h"
#include "org/audience_registry.h"
#include "org/owner_state.h"

namespace orv::org {

struct OrgScopedAnnouncer {
  // One frame (record and signature) per usable grant audience, in
  // ascending grant id. An audience is left out, silently, when the skew
  // setting is above 300 s, its grant fails its checks or its window, was
  // issued by another org, targets another node, names none of the
  // services, expires by now after the caps (now + ttl, the grant's and
  // the certificate's not_after), has a zero id, or its record cannot be
  // sealed.
  static std::vector<std::vector<uint8_t>> announce(const identity::EntityKeypair& keypair,
                                                    const OrgOwnerState& owner, const OrgCert& owner_cert,
                                                    const GrantAudienceMap& grant_audiences,
                                                    std::span<const std::string> granted_services, uint64_t version,
                                                    uint64_t now, uint64_t ttl);

  // The owner audience's frame: a fresh set holding only the same-org
  // services' "orvrpc:" tags, sealed under the owner audience key with a
  // zero grant id; none without services or once expired.
  static std::optional<std::vector<uint8_t>> owner_audience_frame(const identity::EntityKeypair& keypair,
                                                                  const OrgOwnerState& owner,
                                                                  const OrgCert& owner_cert,
                                                                  std::span<const std::string> same_org_services,
                                                                  uint64_t version, uint64_t now, uint64_t ttl);
};

}  // namespace orv::org
