// Signed sensing attestations: what a producer says about one sensing row,
// the digest its signature covers, and the record's wire form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "identity/entity_id.h"
#include "sensing/control_message.h"
#include "sensing/duration.h"
#include "sensing/interest.h"

namespace orv::identity {
class EntityKeypair;
}

namespace orv::sensing {

using Signature = std::array<uint8_t, 64>;

enum class Verdict : uint8_t { kPositive = 0, kNegative = 1, kUnknown = 2 };

// Six kinds, 0 to 5; kind 1 carries a 16-bit detail. Kind 5 marks a
// withdrawal. A kind above 5 is written (and signed) as 4.
struct AttestationStatus {
  static constexpr uint8_t kWithdrawal = 5;
  uint8_t kind = 0;
  uint16_t detail = 0;

  uint8_t wire_kind() const noexcept { return kind <= 5 ? kind : 4; }
  uint16_t wire_detail() const noexcept { return wire_kind() == 1 ? detail : 0; }
  friend bool operator==(const AttestationStatus&, const AttestationStatus&) = default;
};

struct SensingAttestation {
  Digest32 interest_digest{};
  uint64_t producer = 0;
  uint64_t epoch = 0;  // producer-wide; never goes back, across restarts too
  std::string name;
  uint64_t generation = 0;
  Verdict verdict = Verdict::kUnknown;
  AttestationStatus status;
  std::optional<Duration> validity;
  uint64_t sequence = 0;
  Duration interval;
  Digest32 owner_root{};

  bool is_withdrawal() const noexcept { return status.wire_kind() == AttestationStatus::kWithdrawal; }
  // The bytes the digest is taken over, and the digest itself.
  std::vector<uint8_t> signing_input() const;
  Digest32 signing_digest() const;

  friend bool operator==(const SensingAttestation&, const SensingAttestation&) = default;
};

struct SignedSensingAttestation {
  SensingAttestation attestation;
  Signature signature{};

  // The wire record, or the length it would have had when that is over
  // kMaxSensingMessageBytes (or 0 when the name is not UTF-8): such a record
  // is never sent.
  Result<std::vector<uint8_t>, size_t> encode() const;
  static Result<SignedSensingAttestation, WireRefusal> decode(std::span<const uint8_t> in);
  // The signature checked over the signing digest with the producer's key.
  bool verify(const identity::EntityId& producer_key) const;

  friend bool operator==(const SignedSensingAttestation&, const SignedSensingAttestation&) = default;
};

// The checks that prove an attestation comes from its producer: the node id
// derived from the key must be the producer, and the signature must verify.
enum class OriginCheck : uint8_t { kOk, kNodeIdMismatch, kBadSignature };
OriginCheck check_origin(const SignedSensingAttestation& attestation, const identity::EntityId& producer_key);

struct AttestationSignError {
  enum class Kind : uint8_t { kNotOwnProducer, kNoSigningKey };
  Kind kind = Kind::kNotOwnProducer;
  uint64_t attestation_producer = 0;
  uint64_t own_node_id = 0;
  std::string to_string() const;
  friend bool operator==(const AttestationSignError&, const AttestationSignError&) = default;
};

// A node signs only for itself, and only with a keypair that holds its secret.
Result<SignedSensingAttestation, AttestationSignError> sign_attestation(const SensingAttestation& attestation,
                                                                        uint64_t own_node_id,
                                                                        const identity::EntityKeypair& keypair);

}  // namespace orv::sensing
