/*
 * Converts price lists between JSON and PricingTerms. parse_and_validate decodes the text through
 * decode_json, then applies the tag and non-empty checks, which decode_json itself does not make.
 */
#include "payments/pricing_terms.h"

#include "payments/canonical_json.h"
#include "payments/payment_quote.h"

namespace orv::payments {

void decode_json(const json::Node& n, PricingTerms& out) {
  if (!record_is_object(n, "struct PricingTerms")) return;
  json::RecordReader r(n, "struct PricingTerms", 5);
  out.object = r.required<std::string>("object");
  out.provider = r.required<EntityId>("provider");
  out.capability = r.required<std::string>("capability");
  auto accepts = r.required<std::vector<CarriedRequirementsField>>("accepts");
  // Unwraps the decoding helper shared with quotes and keeps the announced order. It appends, so
  // out is expected to start with no entries.
  for (auto& a : accepts) out.accepts.push_back(std::move(a.value));
  out.asset_registry = r.required<RegistryRef>("asset_registry");
  out.extras = collect_extras(n, {"object", "provider", "capability", "accepts", "asset_registry"});
}

Result<PricingTerms, EnvelopeError> PricingTerms::parse_and_validate(std::string_view text) {
  auto t = read_envelope<PricingTerms>(text);
  if (!t) return fail(std::move(t.error()));
  if (auto c = check_envelope_object_tag(kPricingTermsSchema, t->object); !c) {
    return fail(EnvelopeError::tag_mismatch(std::move(c.error())));
  }
  // An empty array decodes without error, so it has to be refused here.
  if (t->accepts.empty()) {
    return fail(EnvelopeError::field_invalid("orv.pricing.terms@1 with an empty accepts[] prices nothing"));
  }
  return std::move(*t);
}

json::Value PricingTerms::serialize() const {
  json::Value v = json::Object{};
  v.set("object", object);
  v.set("provider", provider.to_hex());
  v.set("capability", capability);
  json::Array a;
  // Encodes the raw bytes as received, so a requirement keeps its exact bytes through a read and a
  // write.
  for (const auto& c : accepts) a.emplace_back(base64_of(c.raw));
  v.set("accepts", std::move(a));
  v.set("asset_registry", asset_registry.to_json());
  add_extras(v, extras);
  return v;
}

}  // namespace orv::payments
