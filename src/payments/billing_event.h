// The provider's signed receipt for one paid quote, "orv.billing.event@1".
// Its idempotency key derives from (payer, payee, capability, quote) and its
// id from the key, so the same scope always yields the same event ids.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "payments/amount.h"
#include "payments/envelope.h"

namespace orv::payments {

inline constexpr std::string_view kBillingSchema = "orv.billing.event@1";

std::string idempotency_key_for(const EntityId& payer, const EntityId& payee, std::string_view capability,
                                std::string_view quote_id);
std::string billing_event_id_for(std::string_view idempotency_key);

struct BillingEvent {
  std::string object{kBillingSchema};
  std::string billing_event_id;
  std::string idempotency_key;
  std::string capability;
  std::optional<std::string> invocation_id;
  std::string quote_id;
  std::optional<std::string> transaction;
  std::optional<std::string> verification_ref;
  EntityId payer;
  EntityId payee;
  std::string network;
  std::string asset;
  u128 amount = 0;
  uint64_t occurred_at_ns = 0;
  std::optional<Signature64> signature;
  ExtraMembers extras;

  json::Value serialize() const;
  Result<std::string, EnvelopeError> canonical_bytes() const;
  // The whole event, signature included, canonical: the billing-log line.
  Result<std::string, EnvelopeError> to_canonical_text() const;
  Result<void, EnvelopeError> verify_signature() const;
  Result<void, EnvelopeError> sign(const EntityKeypair& keypair);
  static Result<BillingEvent, EnvelopeError> deserialize(std::string_view text);
  static Result<BillingEvent, EnvelopeError> parse_and_verify(std::string_view text);
  bool operator==(const BillingEvent&) const = default;
};
void decode_json(const json::Node& n, BillingEvent& out);

}  // namespace orv::payments
