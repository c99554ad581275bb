// The org side of the node's sensing: the certificate checks an org-certified
// registration passes before it files a row under the org's audience, and
// the limiter that blocks a sender whose certificates keep failing.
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

// Failed certificate checks per sending peer. A peer reaching `limit`
// failures within one window is blocked for `block_ns`; a verified
// certificate clears its record. A limit of 0xFFFF switches blocking off.
class AuthFailureLimiter {
 public:
  AuthFailureLimiter(uint16_t limit, uint64_t window_ns, uint64_t block_ns)
      : limit_(limit), window_ns_(window_ns), block_ns_(block_ns) {}

  void record_failure(uint64_t peer, uint64_t now_ns);
  bool is_blocked(uint64_t peer, uint64_t now_ns);
  void clear(uint64_t peer);
  // Failures counted in the peer's current window.
  uint32_t failures(uint64_t peer) const;

 private:
  struct Entry {
    uint64_t window_start = 0;
    uint32_t count = 0;
    std::optional<uint64_t> blocked_until;
  };
  static constexpr size_t kMaxEntries = 65536;

  const uint16_t limit_;
  const uint64_t window_ns_;
  const uint64_t block_ns_;
  mutable std::mutex mu_;
  std::unordered_map<uint64_t, Entry> entries_;
};

}  // namespace orv::mesh
