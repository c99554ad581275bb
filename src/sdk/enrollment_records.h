// The four records of device enrollment and the bytes devices sign.
//
// Integers little-endian, keys 32-byte ed25519 public keys, signatures 64
// bytes, strings u32-length-prefixed UTF-8; every record starts with a
// 4-byte magic whose last character is the format version; a decoder
// refuses any byte left after the last field.
//
//   Invite "OMI1":  root(32) nonce(16) expires_at u64, rendezvous
//   Join "OMJ1":    device(32) nonce(16) root(32) signature(64), name,
//                   u32 tag count (<= 64), tags
//   Outcome "OMO1": tag u8; 0: u32 chain length, chain; 1: code u16, message
//   Renewal "OMR1": device(32) root(32) issued_at u64 signature(64), chain
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "identity/delegation_chain.h"

namespace orv::sdk {

using identity::EntityId;
using identity::Signature;
using InviteNonce = std::array<uint8_t, 16>;

inline constexpr std::string_view kInviteTextPrefix = "orv-invite:";
inline constexpr size_t kMaxJoinTags = 64;
// Signing contexts: the join request and the renewal never verify as each
// other.
inline constexpr std::string_view kJoinRequestLabel = "orv-mesh-enrollment-join-request-v1";
inline constexpr std::string_view kRenewalLabel = "orv-mesh-enrollment-renewal-request-v1";
static_assert(kJoinRequestLabel.size() == 35 && kRenewalLabel.size() == 38);

enum class EnrollmentErrorKind {
  MalformedInvite,
  MalformedRequest,
  BadSignature,
  InviteExpired,
  WrongNonce,
  WrongRoot,
  InviteAlreadyUsed,
  LedgerSaturated,
  NotRenewable,
  StaleRenewal,
  Token,
};
struct EnrollmentError : AreaError<EnrollmentErrorKind> {
  identity::TokenErrorKind token_kind{};  // for Token
};
// The display texts; `detail` fills the two malformed variants.
EnrollmentError make_enrollment_error(EnrollmentErrorKind kind, std::string_view detail = {});
EnrollmentError enrollment_token_error(const identity::TokenError& e);
// The rejection code answered for each kind (1..8).
uint16_t rejection_code(EnrollmentErrorKind kind);

enum class DelegationErrorKind { Rejected, Malformed, NotAnchored, MalformedOutcome };
struct DelegationError : AreaError<DelegationErrorKind> {
  uint16_t code = 0;        // Rejected
  std::string operator_message;  // Rejected
};

struct InviteToken {
  EntityId root;
  InviteNonce nonce{};
  uint64_t expires_at = 0;
  std::string rendezvous;

  std::vector<uint8_t> to_bytes() const;
  // "orv-invite:" and the binary form in unpadded URL-safe base64.
  std::string encode() const;
  static Result<InviteToken, EnrollmentError> from_bytes(std::span<const uint8_t> bytes);
  static Result<InviteToken, EnrollmentError> decode(std::string_view text);
  friend bool operator==(const InviteToken&, const InviteToken&) = default;
};

std::vector<uint8_t> enrollment_signing_payload(const EntityId& device, std::string_view name,
                                                std::span<const std::string> tags, const InviteNonce& nonce,
                                                const EntityId& root);
std::vector<uint8_t> renewal_signing_payload(const EntityId& device, std::span<const uint8_t> chain,
                                             const EntityId& root, uint64_t issued_at);

struct JoinRequest {
  std::string name;
  std::vector<std::string> tags;
  EntityId device;
  InviteNonce nonce{};
  EntityId root;
  Signature signature{};

  // Fills the fields from the device's key and the invite and signs them.
  // ReadOnly when the keypair holds no secret.
  static Result<JoinRequest, identity::TokenError> create(const identity::EntityKeypair& device,
                                                          const InviteToken& invite, std::string name,
                                                          std::vector<std::string> tags);
  std::vector<uint8_t> to_bytes() const;
  static Result<JoinRequest, EnrollmentError> from_bytes(std::span<const uint8_t> bytes);
  // The device holds the key it presents: BadSignature otherwise.
  Result<void, EnrollmentError> verify() const;
  friend bool operator==(const JoinRequest&, const JoinRequest&) = default;
};

struct JoinOutcome {
  struct Admitted {
    std::vector<uint8_t> chain;
    friend bool operator==(const Admitted&, const Admitted&) = default;
  };
  struct Rejected {
    uint16_t code = 0;
    std::string message;
    friend bool operator==(const Rejected&, const Rejected&) = default;
  };
  std::variant<Admitted, Rejected> value;

  static JoinOutcome admitted(std::vector<uint8_t> chain) { return JoinOutcome{Admitted{std::move(chain)}}; }
  static JoinOutcome rejected(uint16_t code, std::string message) {
    return JoinOutcome{Rejected{code, std::move(message)}};
  }
  static JoinOutcome rejected(const EnrollmentError& e) { return rejected(rejection_code(e.kind), e.message); }

  std::vector<uint8_t> to_bytes() const;
  static Result<JoinOutcome, DelegationError> from_bytes(std::span<const uint8_t> bytes);
  // The device's acceptance: a rejection comes back unchanged; an admitted
  // chain must decode, start at `invite_root` and end at `device`.
  Result<identity::DelegationChain, DelegationError> into_chain(const EntityId& device,
                                                                const EntityId& invite_root) const;
  friend bool operator==(const JoinOutcome&, const JoinOutcome&) = default;
};

struct RenewalRequest {
  EntityId device;
  EntityId root;
  uint64_t issued_at = 0;
  Signature signature{};
  std::vector<uint8_t> chain;

  // Signs a renewal of `chain` (root = its first issuer) at `issued_at`.
  static Result<RenewalRequest, identity::TokenError> create(const identity::EntityKeypair& device,
                                                             const identity::DelegationChain& chain,
                                                             uint64_t issued_at);
  std::vector<uint8_t> to_bytes() const;
  static Result<RenewalRequest, EnrollmentError> from_bytes(std::span<const uint8_t> bytes);
  bool signature_valid() const;
};

// Unpadded URL-safe base64; the decoder refuses padding, other symbols and
// non-zero trailing bits.
std::string base64url_encode(std::span<const uint8_t> data);
Result<std::vector<uint8_t>, std::string> base64url_decode(std::string_view text);

}  // namespace orv::sdk
