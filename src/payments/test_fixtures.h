// Shared builders for the payments tests.
#pragma once

#include <memory>
#include <string>

#include "payments/asset_registry.h"
#include "payments/payment_quote.h"

namespace orv::payments::testing {

// Builds payments test data: a provider and a caller key, mock requirements JSON, a signed quote
// and its matching payload. Each key is made once from a fixed seed and shared by every use in the
// process. Requirements feed signed_quote, whose result feeds mock_payload. A builder that fails
// aborts the test program, so tests need no error handling around them.
inline const EntityKeypair& provider_key() {
  static const EntityKeypair k = EntityKeypair::from_seed(std::array<uint8_t, 32>{1, 2, 3});
  return k;
}
inline const EntityKeypair& caller_key() {
  static const EntityKeypair k = EntityKeypair::from_seed(std::array<uint8_t, 32>{9, 9, 9});
  return k;
}

// Both arguments are spliced into the JSON unescaped, so they must hold no quote or backslash.
inline std::string mock_requirements_json(std::string_view amount = "1000", std::string_view pay_to = "orv-test-payee") {
  return std::string(R"({"scheme":"mock","network":"mock:orv","amount":")") + std::string(amount) +
         R"(","asset":"musd","payTo":")" + std::string(pay_to) + R"(","maxTimeoutSeconds":60})";
}

inline Carried<PaymentRequirements> carried(std::string json_text) {
  auto r = PaymentRequirements::from_json(std::move(json_text));
  if (!r) std::abort();
  return std::move(*r);
}

// A signed mock quote from provider_key() to caller_key().
inline PaymentQuote signed_quote(std::string capability = "cap", std::string amount = "1000",
                                 uint64_t issued = 1'700'000'000'000'000'000ULL, uint64_t lifetime = 60'000'000'000ULL,
                                 const AssetRegistry* registry = nullptr) {
  // Built even when the caller passes a registry, and gone when the call returns.
  AssetRegistry fallback = AssetRegistry::builtin(provider_key().entity_id());
  const AssetRegistry& reg = registry ? *registry : fallback;
  PaymentQuote q = build_quote(provider_key().entity_id(), caller_key().entity_id(), std::move(capability), std::nullopt,
                               carried(mock_requirements_json(amount)), *reg.registry_ref(), issued, issued + lifetime);
  if (!q.sign(provider_key())) std::abort();
  return q;
}

// Accepts exactly the quote's requirements and uses quote_id as nonce, which ties the payload to
// that one quote.
inline Carried<PaymentPayload> mock_payload(const PaymentQuote& q) {
  PaymentPayload p;
  p.accepted = q.requirements.value;
  p.payload = json::Object{};
  p.payload.set("mock_authorization", caller_key().entity_id().to_hex());
  p.payload.set("nonce", q.quote_id);
  auto c = PaymentPayload::recheck(p);
  if (!c) std::abort();
  return std::move(*c);
}

}  // namespace orv::payments::testing
