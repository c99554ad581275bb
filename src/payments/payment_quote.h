// A provider's signed offer to one caller, "orv.payment.quote@1". Its
// terms_hash and quote_id derive from its own content (the requirement's
// exact carried bytes included), so a verifier checks both before the
// signature.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "payments/envelope.h"
#include "payments/registry_ref.h"
#include "payments/x402_documents.h"

namespace orv::payments {

inline constexpr std::string_view kQuoteSchema = "orv.payment.quote@1";

struct PaymentQuote {
  std::string object{kQuoteSchema};
  std::string quote_id;
  EntityId provider;
  EntityId caller;
  std::string capability;
  std::optional<std::string> input_hash;
  Carried<PaymentRequirements> requirements;
  RegistryRef asset_registry;
  uint64_t issued_at_ns = 0;
  uint64_t expires_at_ns = 0;
  std::string terms_hash;
  std::optional<Signature64> signature;
  ExtraMembers extras;

  // Reader only: no envelope check.
  static Result<PaymentQuote, EnvelopeError> deserialize(std::string_view json_text);
  json::Value serialize() const;
  Result<std::string, EnvelopeError> canonical_bytes() const;
  // The whole quote, signature included, in canonical JSON.
  Result<std::string, EnvelopeError> to_canonical_text() const;
  Result<void, EnvelopeError> check_ids() const;
  Result<void, EnvelopeError> verify_signature() const;
  Result<void, EnvelopeError> sign(const EntityKeypair& keypair);
  static Result<PaymentQuote, EnvelopeError> parse_and_verify(std::string_view json_text);

  std::string derive_terms_hash() const;
  std::string derive_quote_id() const;
};
void decode_json(const json::Node& n, PaymentQuote& out);

// A quote built from its parts with both derived members filled; unsigned.
PaymentQuote build_quote(const EntityId& provider, const EntityId& caller, std::string capability,
                         std::optional<std::string> input_hash, Carried<PaymentRequirements> requirements,
                         RegistryRef registry, uint64_t issued_at_ns, uint64_t expires_at_ns);

// A carried requirement member: standard base64 of the exact bytes.
struct CarriedRequirementsField {
  Carried<PaymentRequirements> value;
};
void decode_json(const json::Node& n, CarriedRequirementsField& out);

// The task payment proof: {"quote_id", "binding_sig": [bytes]}.
json::Value task_payment_proof(std::string_view quote_id, std::span<const uint8_t> binding_sig);

}  // namespace orv::payments
