// The org side of the node's sensing: the certificate checks an org-certified
// registration passes before it files a row under the org's audience.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "identity/entity_id.h"
#include "sensing/control_message.h"

namespace orv::sensing {
struct AuthorityView;
}

namespace orv::mesh {

// Why an org-certified registration was refused; the number is the code
// the node reports, the detail narrows code 17.
enum class OrgCertCode : uint8_t {
  kNotOrgKind = 11,
  kOriginNotSender = 13,
  kSubjectMismatch = 14,
  kNoAuthority = 15,
  kOrgMismatch = 16,
  kInvalid = 17,
  kRevoked = 18,
  kAudienceMismatch = 19,
  kTargetMismatch = 20,
};

// Details of kInvalid besides the certificate verifier's own error kinds.
inline constexpr uint8_t kCertDetailSkewTooLarge = 6;
inline constexpr uint8_t kCertDetailNotYetValid = 7;
inline constexpr uint8_t kCertDetailExpired = 8;

struct OrgCertRefusal {
  OrgCertCode code = OrgCertCode::kInvalid;
  uint8_t detail = 0;
  friend bool operator==(const OrgCertRefusal&, const OrgCertRefusal&) = default;
};

struct VerifiedOrgCert {
  identity::OrgId org;
  identity::EntityId subject;
  sensing::Digest32 commitment{};
};

// The checks of an org-certified registration's owner certificate, in their
// order, the first failure deciding: subject is the sender, an OrgRegister
// names the sender as origin, an authority is installed (`view` non-null),
// same org, skew at most 300 s, window/key/signature, not yet valid,
// expired, generation below the revocation floor, owner root other than the
// org's audience commitment.
std::expected<VerifiedOrgCert, OrgCertRefusal> check_org_certificate(const sensing::SensingControlMessage& message,
                                                                     uint64_t sender_node,
                                                                     const identity::EntityId& sender_key,
                                                                     const sensing::AuthorityView* view,
                                                                     uint64_t now_unix);

}  // namespace orv::mesh
