// "owner-membership.json": the org that adopted this node and the owner
// certificate it issued to it, and the check of that membership against this
// node, the persisted floors and the clock.
//
//   {"version": 1, "owner_org": "<64 hex>", "owner_cert": "<312 hex>",
//    "verification_skew_secs": <u64, optional, at most 300>}
//
// Also read as an array of three or four values; unknown, repeated and
// missing fields and trailing text are refused with the reader's texts.
#pragma once

#include <cstdint>

#include "common/json_record.h"
#include "org/org_adoption_error.h"
#include "org/org_cert.h"
#include "org/revocation_state_file.h"

namespace orv::org {

inline constexpr std::string_view kMembershipFileName = "owner-membership.json";

struct NodeAuthorityConfig {
  uint32_t version = 0;
  OrgId owner_org;
  OrgCert owner_cert;
  uint64_t verification_skew_secs = 0;
};

void decode_json(const json::Node& n, NodeAuthorityConfig& out);

struct OwnerMembership {
  // In order: version 1, declared org is the certificate's issuer, the
  // certificate names this node, the certificate's window, key and
  // signature, the skew limit, the clock with the skew, and the persisted
  // floor of (org, member). `now` in Unix seconds.
  // `structure_verified`: the certificate's window, key and signature were
  // already found valid (they never change), so only the clock and the
  // floors are checked again.
  static Result<void, OrgAdoptionError> validate_at(const NodeAuthorityConfig& membership, const EntityId& node_id,
                                                    const FloorsMap& floors, uint64_t now_secs,
                                                    bool structure_verified = false);
  // The same at the wall clock (0 before 1970).
  static Result<void, OrgAdoptionError> validate(const NodeAuthorityConfig& membership, const EntityId& node_id,
                                                 const FloorsMap& floors);
};

}  // namespace orv::org
