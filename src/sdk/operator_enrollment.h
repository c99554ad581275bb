// The operator side of device enrollment: mints invites, decides join
// requests against the invite ledger and the mesh root, issues the device's
// root -> device grant, records the device, and renews grants of enrolled
// devices. Every refusal has a code the device is told (1..8).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "identity/delegation_chain.h"
#include "identity/entity_keypair.h"
#include "sdk/device_registry.h"
#include "sdk/enrollment_records.h"

namespace orv::sdk {

inline constexpr size_t kMaxUsedInviteNonces = 4096;
inline constexpr uint8_t kDefaultGrantDepth = 4;
// A renewal signed up to this long ago, or this far ahead, is fresh.
inline constexpr uint64_t kRenewalMaxAgeSecs = 300;
inline constexpr uint64_t kRenewalMaxAheadSecs = 60;

struct OperatorEnrollmentSettings {
  std::filesystem::path registry_path;
  std::filesystem::path revocations_path;
  uint32_t issuer_generation = 0;
  // Whole Unix seconds; the wall clock when empty.
  std::function<uint64_t()> clock;
};

class OperatorEnrollment {
 public:
  OperatorEnrollment(identity::EntityKeypair root, OperatorEnrollmentSettings settings);
  ~OperatorEnrollment();

  const EntityId& root() const noexcept { return root_.entity_id(); }
  std::string root_fingerprint() const;
  // The stores' paths, a relative one made absolute at construction.
  const std::filesystem::path& registry_path() const noexcept { return s_.registry_path; }
  const std::filesystem::path& revocations_path() const noexcept { return s_.revocations_path; }
  uint64_t now() const;

  // A fresh single-use invite valid for `ttl_secs`, pending until a join
  // redeems it or it expires.
  InviteToken mint_invite(uint64_t ttl_secs, std::string rendezvous);
  size_t pending_invites() const;
  // Drops the invites expired at `now` (for good) and lists the rest.
  std::vector<InviteToken> pending_invites(uint64_t now);
  size_t used_nonces() const;

  struct Admission {
    identity::DelegationChain grant;
    StoredDevice entry;
  };
  // The join decision at `now`. A device that is revoked (a floor on its key
  // or a recorded revocation) is denied before its invite is spent.
  Result<Admission, OperatorEnrollmentError> handle_join_request_inner(const JoinRequest& request, uint64_t now,
                                                                       uint64_t grant_ttl_secs, uint8_t max_depth);
  // Request bytes in, outcome bytes out; never fails.
  std::vector<uint8_t> handle_join_request(std::span<const uint8_t> request, uint64_t grant_ttl_secs,
                                           uint8_t max_depth);
  // Renewal request bytes in, outcome bytes out; never fails.
  std::vector<uint8_t> handle_renewal(std::span<const uint8_t> request, uint64_t grant_ttl_secs, uint8_t max_depth);

 private:
  struct NonceHash {
    uint64_t k0, k1;
    size_t operator()(const InviteNonce& n) const noexcept;
  };
  Result<identity::DelegationChain, OperatorEnrollmentError> renew(std::span<const uint8_t> request,
                                                                   uint64_t grant_ttl_secs, uint8_t max_depth);
  void release_nonce(const InviteNonce& nonce);

  identity::EntityKeypair root_;
  OperatorEnrollmentSettings s_;
  mutable std::mutex pending_mu_;
  std::unordered_map<InviteNonce, InviteToken, NonceHash> pending_;
  mutable std::mutex used_mu_;
  std::unordered_map<InviteNonce, uint64_t, NonceHash> used_;
};

}  // namespace orv::sdk
