// The provider's signed, hash-chained statement about the payment attached
// to one quote, "orv.payment.verification@1".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "payments/envelope.h"

namespace orv::payments {

inline constexpr std::string_view kVerificationSchema = "orv.payment.verification@1";

struct VerificationTier {
  // Tiers are compared by kind with the greater-than operator, so enumerator order is the ranking
  // and a new tier must be placed by strength.
  enum class Kind : uint8_t { Observed, Confirmed, Final };
  Kind kind = Kind::Observed;
  // Counts only for Confirmed. The decoder writes zero for the other kinds, because the defaulted
  // equality would tell Final with 3 from Final with 0.
  uint32_t confirmations = 0;

  static VerificationTier observed() { return {}; }
  // Observed < Confirmed(n) < Final; confirmed tiers by their counts.
  bool satisfies(const VerificationTier& required) const;
  bool ranks_above(const VerificationTier& other) const;
  std::string text() const;  // "Observed", "Confirmed(3)", "Final"
  json::Value to_json() const;
  bool operator==(const VerificationTier&) const = default;
};
void decode_json(const json::Node& n, VerificationTier& out);

// The values index two name tables, the JSON names and the display names, so adding or moving a
// reason means changing all three alike.
enum class InvalidationReason : uint8_t { Reorg, Expired, Replay, AmountMismatch, Rejected };
enum class ExceptionKind : uint8_t { Overpayment };
std::string_view text_of(InvalidationReason r);
std::string_view text_of(ExceptionKind k);

// kind decides which detail applies: reason for Invalidated, exception for Exception. The other
// one has no meaning then but still takes part in equality.
struct VerificationStatus {
  enum class Kind : uint8_t { Verified, Invalidated, Exception };
  Kind kind = Kind::Verified;
  InvalidationReason reason = InvalidationReason::Rejected;
  ExceptionKind exception = ExceptionKind::Overpayment;

  json::Value to_json() const;
  bool operator==(const VerificationStatus&) const = default;
};
void decode_json(const json::Node& n, VerificationStatus& out);

struct VerifierRef {
  std::optional<EntityId> identity;
  std::string endpoint;
  bool operator==(const VerifierRef&) const = default;
};

struct VerificationEvent {
  std::string object{kVerificationSchema};
  std::string quote_id;
  std::optional<std::string> transaction;
  VerificationTier tier;
  VerificationStatus status;
  VerifierRef verifier;
  // Hash of the event before this one in the chain, as event_hash gives it; absent on the first.
  std::optional<std::string> prev;
  uint64_t checked_at_ns = 0;
  EntityId signer;
  std::optional<Signature64> signature;
  // Members the record does not know by name, kept so that they are written out again and stay
  // under the hash and signature.
  ExtraMembers extras;

  json::Value to_json_value() const;
  Result<std::string, EnvelopeError> event_hash() const;
  Result<void, EnvelopeError> verify_signature() const;
  static Result<VerificationEvent, EnvelopeError> deserialize(std::string_view text);
  // Builds and signs in one step; fails if hashing the last event of the chain or signing fails.
  static Result<VerificationEvent, EnvelopeError> issue(const EntityKeypair& keypair,
                                                        const std::vector<VerificationEvent>& chain,
                                                        std::string quote_id, std::optional<std::string> transaction,
                                                        VerificationTier tier, VerificationStatus status,
                                                        VerifierRef verifier, uint64_t checked_at_ns,
                                                        std::vector<std::pair<std::string, json::Value>> extension);
  bool operator==(const VerificationEvent&) const = default;
};
void decode_json(const json::Node& n, VerificationEvent& out);

}  // namespace orv::payments
