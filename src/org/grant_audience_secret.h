// What a consumer holds for one capability grant with a discovery binding:
// the grant id, the audience's discovery id and its sealing key (96 bytes).
// Installing it checks the pair against the grant, so a consumer proves it
// holds the key the grant's binding commits to.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "common/secret.h"
#include "org/org_grants.h"

namespace orv::org {

enum class OrgAudienceErrorKind : uint8_t {
  NoNodeAuthority = 0,
  GrantInvalid = 1,
  GrantOutOfWindow = 2,
  LacksDiscover = 3,
  NoDiscoveryBinding = 4,
  SecretMismatch = 5,
  ForeignIssuer = 6,
  TargetNotCovered = 7,
  ForeignGrantee = 8,
  GrantIdTaken = 9,
  RegistryFull = 10,
  IdentitySpaceExhausted = 11,
};

struct OrgAudienceError : AreaError<OrgAudienceErrorKind> {
  OrgAudienceError() = default;
  explicit OrgAudienceError(OrgAudienceErrorKind kind);
};

struct GrantAudienceSecret {
  static constexpr size_t kSize = 96;
  Digest32 grant_id{};
  Digest32 discovery_id{};
  SecretKey32 sealing_key;

  // Checks, first failure wins: the grant's structure (1), its window with
  // the skew (2), DISCOVER (3), a binding (4), the secret matching the grant
  // id, the binding's discovery id and its commitment (5). The sealing key
  // is wiped on every failure.
  static Result<GrantAudienceSecret, OrgAudienceError> verify(const OrgCapabilityGrant& grant,
                                                              GrantAudienceSecret secret, uint64_t now_secs,
                                                              uint64_t skew_secs);
};

}  // namespace orv::org
