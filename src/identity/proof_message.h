// Identity-proof messages: first byte the kind, then a u64 request id
// (little-endian) chosen by the requester.
//   0 request    9 bytes
//   1 challenge 73 bytes: verifier entity id(32), nonce(32)
//   2 proof    137 bytes: prover entity id(32), nonce(32), signature(64)
//   3 refusal    9 bytes: the id of the refused request
// A message whose length does not match its kind is ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "identity/identity_proof.h"

namespace orv::identity {

inline constexpr uint16_t kIdentityProofSubprotocol = 0x0A01;

struct ProofRequest {
  uint64_t request_id = 0;
  friend bool operator==(const ProofRequest&, const ProofRequest&) = default;
};
struct ProofChallenge {
  uint64_t request_id = 0;
  EntityId verifier;
  ChallengeNonce nonce{};
  friend bool operator==(const ProofChallenge&, const ProofChallenge&) = default;
};
struct ProofResponse {
  uint64_t request_id = 0;
  EntityId prover;
  ChallengeNonce nonce{};
  Signature signature{};
  friend bool operator==(const ProofResponse&, const ProofResponse&) = default;
};
struct ProofRefusal {
  uint64_t request_id = 0;  // the refused request's id
  friend bool operator==(const ProofRefusal&, const ProofRefusal&) = default;
};

using ProofMessage = std::variant<ProofRequest, ProofChallenge, ProofResponse, ProofRefusal>;

std::vector<uint8_t> encode_proof_message(const ProofMessage& message);
// None for an unknown kind or a length that does not match the kind.
std::optional<ProofMessage> decode_proof_message(std::span<const uint8_t> bytes);

}  // namespace orv::identity
