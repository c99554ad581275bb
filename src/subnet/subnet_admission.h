// The verifier's side of the subnet admission exchange: it issues challenges
// bound to a peer's session, checks presentations against them, the
// credential set, the floors and the peer's identity, and records, pins and
// withdraws admissions.
//
// One call of handle() is one request task: the node runs it (holding a
// permit of its admission semaphore) and sends the response it returns.
// Tables: challenges under one mutex (a full-table sweep needs a stable
// count); pins, admitted sessions and records in sharded maps; the admission
// lock orders pin decisions and session updates.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "subnet/admission_frames.h"
#include "subnet/admission_records.h"
#include "subnet/authority.h"
#include "subnet/floor_state.h"
#include "subnet/sharded_map.h"

namespace orv::subnet {

inline constexpr uint64_t kChallengeLifetimeNs = 30'000'000'000ULL;
inline constexpr size_t kChallengesPerPeer = 4;
inline constexpr size_t kChallengePeers = 4096;
inline constexpr std::string_view kChallengeFatal =
    "FATAL: subnet challenge getrandom failure ({}); aborting to avoid a predictable challenge";

// What the node tells one request task about itself and the peer.
struct AdmissionView {
  std::span<const SubnetAuthority> authorities;
  uint32_t topology_epoch = 0;
  Key32 verifier{};  // this node's identity public key
  const SubnetFloorState* floors = nullptr;
  std::optional<uint64_t> peer_session;  // the peer's current session id, if any
  uint64_t now_secs = 0;                 // wall clock, Unix seconds
  uint64_t mono_ns = 0;                  // monotonic clock
  // The binding value of an installed authority record, stamped on each
  // admission made under it: a gateway routes for an admission only while
  // it holds the same record (none: 0).
  std::function<uint64_t(const SubnetAuthority&)> binding_of;
  // Called under the admission lock after a peer's first pin: the session
  // layer's order refresh and the removal it names.
  std::function<void()> on_first_pin;
};

class SubnetAdmission {
 public:
  // The response to a request frame (types 1, 3, 5); none for a response
  // frame, which the dispatcher routes to its waiting request instead.
  std::optional<AdmissionFrame> handle(uint64_t peer, const AdmissionFrame& request, const AdmissionView& view);

  AdmissionRecords& records() { return records_; }
  const AdmissionRecords& records() const { return records_; }
  std::optional<Key32> pin(uint64_t peer) const;
  // The identity pins by peer node id.
  ShardedMap<uint64_t, Key32>& pins() { return pins_; }
  std::optional<uint64_t> admitted_session(uint64_t peer) const;
  // A failed peer's pending challenges, identity pin and admitted session go
  // together: the node event hook calls this, so none outlives the peer.
  void forget_peer(uint64_t peer);
  size_t challenge_peers() const;

 private:
  struct PendingChallenge {
    std::array<uint8_t, 32> challenge;
    uint64_t session_id;
    uint64_t issued_ns;
  };

  AdmissionFrame on_challenge_request(uint64_t peer, const ChallengeRequest& r, const AdmissionView& view);
  AdmissionFrame on_presentation(uint64_t peer, const Presentation& p, const AdmissionView& view);
  AdmissionFrame on_withdrawal(uint64_t peer, const Withdrawal& w);
  uint8_t verify_presentation(uint64_t peer, const Presentation& p, const AdmissionView& view);
  // Steps 9-12: the credential set, the scope and rights asked for, the
  // subject floors.
  static Result<VerifiedCredential, SubnetError> verify_credentials(const Presentation& p,
                                                                    const SubnetAuthority& authority,
                                                                    const AdmissionView& view);
  static bool expired(const PendingChallenge& c, uint64_t now_ns);

  mutable std::mutex challenges_mu_;
  std::unordered_map<uint64_t, std::vector<PendingChallenge>, KeyedHasher> challenges_;
  std::mutex admission_mu_;
  ShardedMap<uint64_t, Key32> pins_;
  ShardedMap<uint64_t, uint64_t> admitted_sessions_;
  AdmissionRecords records_;
};

}  // namespace orv::subnet
