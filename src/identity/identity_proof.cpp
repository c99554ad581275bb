/*
 * Builds and checks the signed statement that ties an entity to a session, and keeps the
 * verifier's outstanding challenges. The verifier calls issue_challenge, the prover answers with
 * sign_proof, and the verifier then needs both consume_challenge and verify_proof: the first
 * settles freshness without looking at the signature, the second checks the signature but knows
 * nothing of reuse. Signing and checking both go through proof_statement, so they cover identical
 * bytes. The atomic peers_ follows the number of map entries across the shards and changes under
 * the lock of the shard concerned.
 */
#include "identity/identity_proof.h"

#include <algorithm>

#include "common/crypto.h"
#include "common/le.h"
#include "common/random.h"

namespace orv::identity {
namespace {

// Unsigned multiplication wraps by definition, so overflow here is part of the mixing. shard_of
// keeps only the low bits of the result.
uint64_t mix(uint64_t x) {
  // splitmix64 finaliser: spreads sequential node ids over the shards.
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace

std::array<uint8_t, kProofStatementSize> proof_statement(const EntityId& verifier, const EntityId& prover,
                                                         uint64_t prover_node_id, uint64_t session_binding,
                                                         const ChallengeNonce& nonce) {
  std::array<uint8_t, kProofStatementSize> s{};
  std::copy(kIdentityProofLabel.begin(), kIdentityProofLabel.end(), s.begin());
  std::copy(verifier.bytes.begin(), verifier.bytes.end(), s.begin() + 21);
  std::copy(prover.bytes.begin(), prover.bytes.end(), s.begin() + 53);
  le::put64(&s[85], prover_node_id);
  le::put64(&s[93], session_binding);
  std::copy(nonce.begin(), nonce.end(), s.begin() + 101);
  return s;
}

Signature sign_proof(const EntityKeypair& prover, const EntityId& verifier, uint64_t session_binding,
                     const ChallengeNonce& nonce) {
  return prover.sign(proof_statement(verifier, prover.entity_id(), prover.node_id(), session_binding, nonce));
}

Result<void, ProofError> verify_proof(const EntityId& verifier, const EntityId& prover, uint64_t peer_node_id,
                                      uint64_t session_binding, const ChallengeNonce& nonce,
                                      const Signature& signature) {
  if (derive_node_id(prover) != peer_node_id) {
    return fail(ProofError{ProofErrorKind::NodeIdMismatch, "identity proof: prover's node id does not match the session"});
  }
  auto statement = proof_statement(verifier, prover, peer_node_id, session_binding, nonce);
  if (!verify_detached(prover, statement, signature)) {
    return fail(ProofError{ProofErrorKind::BadSignature, "identity proof: signature does not verify"});
  }
  return {};
}

bool IdentityChallenges::expired(const Pending& p, uint64_t now_ns) noexcept {
  // A time earlier than the issue time counts as zero elapsed; plain subtraction would wrap to a
  // huge age and expire the challenge at once.
  uint64_t elapsed = now_ns > p.issued_at_ns ? now_ns - p.issued_at_ns : 0;
  // Division drops the fraction: 29.9 s gives 29 and stays live, 30.0 s gives 30 and expires.
  return elapsed / 1'000'000'000ULL >= kLifetimeSecs;
}

void IdentityChallenges::drop_expired(std::deque<Pending>& list, uint64_t now_ns) {
  std::erase_if(list, [&](const Pending& p) { return expired(p, now_ns); });
}

IdentityChallenges::Shard& IdentityChallenges::shard_of(uint64_t peer) noexcept {
  // The mask picks a valid index only because kShards is a power of two: 16 - 1 = 15 keeps the low
  // four bits.
  return shards_[mix(peer) & (kShards - 1)];
}

bool IdentityChallenges::has_peer(uint64_t peer) {
  Shard& s = shard_of(peer);
  std::lock_guard lock(s.mu);
  return s.peers.contains(peer);
}

void IdentityChallenges::sweep(uint64_t now_ns) {
  for (Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    for (auto it = s.peers.begin(); it != s.peers.end();) {
      drop_expired(it->second, now_ns);
      if (it->second.empty()) {
        // erase returns the next valid iterator; incrementing the erased one would be undefined.
        it = s.peers.erase(it);
        peers_.fetch_sub(1, std::memory_order_acq_rel);
      } else {
        ++it;
      }
    }
  }
}

std::optional<ChallengeNonce> IdentityChallenges::issue_challenge(uint64_t peer_node_id, uint64_t session_binding,
                                                                  uint64_t now_ns) {
  // A known peer adds no map entry, so only a new peer on a full table pays for the walk over the
  // shards. These helpers lock shards themselves and must run before the lock below, since
  // std::mutex is not recursive.
  if (peer_count() >= kMaxPeers && !has_peer(peer_node_id)) {
    sweep(now_ns);
    if (peer_count() > kMaxPeers - 1) return std::nullopt;
  }
  ChallengeNonce nonce{};
  random::fill(nonce, kChallengeFatal);
  Shard& s = shard_of(peer_node_id);
  std::lock_guard lock(s.mu);
  auto [it, inserted] = s.peers.try_emplace(peer_node_id);
  if (inserted) peers_.fetch_add(1, std::memory_order_acq_rel);
  auto& list = it->second;
  drop_expired(list, now_ns);
  while (list.size() >= kMaxPerPeer) list.pop_front();
  list.push_back(Pending{nonce, session_binding, now_ns});
  return nonce;
}

bool IdentityChallenges::consume_challenge(uint64_t peer_node_id, uint64_t session_binding,
                                           const ChallengeNonce& nonce, uint64_t now_ns) {
  Shard& s = shard_of(peer_node_id);
  std::lock_guard lock(s.mu);
  auto it = s.peers.find(peer_node_id);
  if (it == s.peers.end()) return false;
  auto& list = it->second;
  drop_expired(list, now_ns);
  auto found = std::find_if(list.begin(), list.end(), [&](const Pending& p) {
    return p.session_binding == session_binding && crypto::ct_equal(p.nonce, nonce);
  });
  // A wrong binding or nonce leaves the live challenges in place, so a failed attempt does not use
  // one up.
  if (found == list.end()) return false;
  list.erase(found);
  if (list.empty()) {
    // This destroys the deque behind list, so list must not be used after it.
    s.peers.erase(it);
    peers_.fetch_sub(1, std::memory_order_acq_rel);
  }
  return true;
}

}  // namespace orv::identity
