// Identity-proof messages (subprotocol 0x0A01): a kind byte, a 64-bit nonce
// (little-endian), then the kind's fields.
//   0 ChallengeRequest   9 bytes
//   1 Challenge         73: verifier entity (32), challenge (32)
//   2 Proof            137: prover entity (32), challenge (32), signature (64)
//   3 Verdict           11: accepted (0 or 1), reason (0..6)
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace orv::mesh {

inline constexpr uint16_t kIdentitySubprotocol = 0x0A01;

using Key32 = std::array<uint8_t, 32>;

// Refusal reasons of a Verdict; 0 is "no reason given".
enum class IdentityRefusal : uint8_t {
  None = 0,
  VerifierBusy = 1,
  NoLiveChallenge = 2,
  SessionReplaced = 3,
  SubjectMismatch = 4,
  BadSignature = 5,
  EntityPinned = 6,
};
std::string_view refusal_text(uint8_t reason) noexcept;

struct ChallengeRequest {
  uint64_t nonce = 0;
  bool operator==(const ChallengeRequest&) const = default;
};
struct IdentityChallenge {
  uint64_t nonce = 0;
  Key32 verifier{};
  Key32 challenge{};
  bool operator==(const IdentityChallenge&) const = default;
};
struct IdentityProof {
  uint64_t nonce = 0;
  Key32 prover{};
  Key32 challenge{};
  std::array<uint8_t, 64> signature{};
  bool operator==(const IdentityProof&) const = default;
};
struct IdentityVerdict {
  uint64_t nonce = 0;
  uint8_t accepted = 0;
  uint8_t reason = 0;
  bool operator==(const IdentityVerdict&) const = default;
};

using IdentityMessage = std::variant<ChallengeRequest, IdentityChallenge, IdentityProof, IdentityVerdict>;

std::vector<uint8_t> encode_identity_message(const IdentityMessage& message);
// Nothing for a message under 9 bytes, of another kind, of the wrong length,
// or a Verdict whose accepted byte is above 1 or reason above 6.
std::optional<IdentityMessage> decode_identity_message(std::span<const uint8_t> bytes);

}  // namespace orv::mesh
