// A provider's announced, unsigned price list for one capability.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "payments/envelope.h"
#include "payments/registry_ref.h"
#include "payments/x402_documents.h"

namespace orv::payments {

inline constexpr std::string_view kPricingTermsSchema = "orv.pricing.terms@1";

struct PricingTerms {
  std::string object{kPricingTermsSchema};
  EntityId provider;
  std::string capability;
  std::vector<Carried<PaymentRequirements>> accepts;
  RegistryRef asset_registry;
  ExtraMembers extras;

  // Read, tag check, non-empty accepts.
  static Result<PricingTerms, EnvelopeError> parse_and_validate(std::string_view text);
  json::Value serialize() const;
};
void decode_json(const json::Node& n, PricingTerms& out);

}  // namespace orv::payments
