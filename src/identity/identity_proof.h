// Proving which entity stands behind an encrypted session: the verifier
// issues a one-time challenge, the prover signs a statement binding its
// entity id, its node id, the session and the challenge.
//
// Signed statement, 133 bytes, integers little-endian:
//   0 label(21) 21 verifier entity(32) 53 prover entity(32)
//   85 prover node id u64 93 session_binding u64 101 nonce(32)
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "common/error.h"
#include "identity/entity_keypair.h"

namespace orv::identity {

inline constexpr std::string_view kIdentityProofLabel = "orv-identity-proof-v1";
static_assert(kIdentityProofLabel.size() == 21);
inline constexpr size_t kProofStatementSize = 133;

using ChallengeNonce = std::array<uint8_t, 32>;

std::array<uint8_t, kProofStatementSize> proof_statement(const EntityId& verifier, const EntityId& prover,
                                                         uint64_t prover_node_id, uint64_t session_binding,
                                                         const ChallengeNonce& nonce);

// The prover signs the statement with its own entity id and node id.
Signature sign_proof(const EntityKeypair& prover, const EntityId& verifier, uint64_t session_binding,
                     const ChallengeNonce& nonce);

enum class ProofErrorKind { NodeIdMismatch, BadSignature };
using ProofError = AreaError<ProofErrorKind>;

// The node id derived from `prover` must be `peer_node_id` (checked before
// any signature work); then the signature must verify over the statement.
Result<void, ProofError> verify_proof(const EntityId& verifier, const EntityId& prover, uint64_t peer_node_id,
                                      uint64_t session_binding, const ChallengeNonce& nonce,
                                      const Signature& signature);

// The verifier's pending challenges, per peer node id, oldest first.
// Thread-safe: sharded, one lock per shard, never two at once. Times are the
// caller's monotonic nanoseconds.
class IdentityChallenges {
 public:
  static constexpr uint64_t kLifetimeSecs = 30;
  static constexpr size_t kMaxPerPeer = 4;
  static constexpr size_t kMaxPeers = 4'096;
  static constexpr size_t kShards = 16;

  IdentityChallenges() = default;
  IdentityChallenges(const IdentityChallenges&) = delete;
  IdentityChallenges& operator=(const IdentityChallenges&) = delete;

  // A fresh nonce, or none when the table is full of live peers (the caller
  // answers with a refusal). A fifth pending challenge drops the oldest.
  std::optional<ChallengeNonce> issue_challenge(uint64_t peer_node_id, uint64_t session_binding, uint64_t now_ns);
  // True exactly once per issued, unexpired challenge with this binding.
  bool consume_challenge(uint64_t peer_node_id, uint64_t session_binding, const ChallengeNonce& nonce,
                         uint64_t now_ns);
  size_t peer_count() const noexcept { return peers_.load(std::memory_order_acquire); }

 private:
  struct Pending {
    ChallengeNonce nonce;
    uint64_t session_binding;
    uint64_t issued_at_ns;
  };
  struct Shard {
    std::mutex mu;
    std::unordered_map<uint64_t, std::deque<Pending>> peers;
  };

  static bool expired(const Pending& p, uint64_t now_ns) noexcept;
  // Drops expired challenges of one list; the caller holds the shard lock.
  static void drop_expired(std::deque<Pending>& list, uint64_t now_ns);
  Shard& shard_of(uint64_t peer) noexcept;
  bool has_peer(uint64_t peer);
  void sweep(uint64_t now_ns);

  std::array<Shard, kShards> shards_;
  std::atomic<size_t> peers_{0};
};

inline constexpr std::string_view kChallengeFatal =
    "FATAL: identity challenge getrandom failure ({}); aborting to avoid a predictable challenge";

}  // namespace orv::identity
