// Frames of the subnet admission exchange (mesh subprotocol 0x0A02). Byte 0
// is the type, bytes 1..9 the requester's 64-bit request id (little-endian),
// echoed in the response.
//
//   1 challenge request   9 bytes
//   2 challenge           81: verifier (32), session_id (u64), challenge (32)
//   3 presentation        249 + n: presentation (238), n (u16), credential set
//   4 verdict             10: 0xFF accepted, else a code 0..23
//   5 withdrawal          45: authority (32), scope (u32)
//   6 withdrawal result   10: 1 removed, 0 nothing removed
//
// Presentation (238): 0 version (1), 1 presenter, 33 credential_digest,
// 65 session_id, 73 verifier, 105 challenge, 137 authority, 169 scope,
// 173 rights, 174 signature by the presenter over the presentation label and
// bytes 0..174.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "subnet/authority.h"
#include "subnet/credential_set.h"
#include "subnet/subnet_id.h"

namespace orv::subnet {

inline constexpr uint16_t kAdmissionSubprotocol = 0x0A02;
inline constexpr uint8_t kVerdictAccepted = 0xFF;
inline constexpr size_t kMaxPresentedSetLen = 4096;

struct SubnetPresentation {
  static constexpr size_t kSize = 238;
  uint8_t version = 1;
  Key32 presenter{};
  std::array<uint8_t, 32> credential_digest{};
  uint64_t session_id = 0;
  Key32 verifier{};
  std::array<uint8_t, 32> challenge{};
  Key32 authority{};
  SubnetId scope;
  uint8_t rights = 0;
  Signature signature{};

  void write(uint8_t* out) const;
  static SubnetPresentation read(const uint8_t* in);
  // The presentation label followed by bytes 0..174 (200 bytes).
  std::vector<uint8_t> message() const;
};

struct ChallengeRequest {
  uint64_t request_id = 0;
};
struct Challenge {
  uint64_t request_id = 0;
  Key32 verifier{};
  uint64_t session_id = 0;
  std::array<uint8_t, 32> challenge{};
};
struct Presentation {
  uint64_t request_id = 0;
  SubnetPresentation presentation;
  std::vector<uint8_t> credential_bytes;
  SubnetCredentialSet credentials;  // decoded from credential_bytes
};
struct Verdict {
  uint64_t request_id = 0;
  uint8_t code = kVerdictAccepted;
};
struct Withdrawal {
  uint64_t request_id = 0;
  Key32 authority{};
  SubnetId scope;
};
struct WithdrawalResult {
  uint64_t request_id = 0;
  bool removed = false;
};

using AdmissionFrame = std::variant<ChallengeRequest, Challenge, Presentation, Verdict, Withdrawal, WithdrawalResult>;

// None for anything the receiver drops without a reply: under 9 bytes, an
// unknown type, a wrong length, a presentation whose version, rights, set
// length or credential set is bad, a verdict code above 23 (not 0xFF), a
// withdrawal result other than 0 or 1.
std::optional<AdmissionFrame> decode_admission_frame(std::span<const uint8_t> payload);
std::vector<uint8_t> encode_admission_frame(const AdmissionFrame& frame);
uint64_t request_id_of(const AdmissionFrame& frame) noexcept;
// Requests (types 1, 3, 5) start a verifier task; responses complete a
// pending request.
bool is_request(const AdmissionFrame& frame) noexcept;

std::string_view presentation_label() noexcept;

}  // namespace orv::subnet
