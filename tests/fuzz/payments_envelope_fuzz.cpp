// Signed payment records from hostile JSON: every reader and checker must
// return a value or an error, and canonical JSON must be stable.
#include <cstdint>
#include <string_view>

#include "fuzz_target.h"
#include "payments/billing_event.h"
#include "payments/canonical_json.h"
#include "payments/payment_quote.h"
#include "payments/pricing_terms.h"
#include "payments/quote_request.h"
#include "payments/verification_event.h"

ORV_FUZZ_TARGET(payments_envelope_fuzz, data, size) {
  using namespace orv::payments;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto q = PaymentQuote::parse_and_verify(text)) (void)q->to_canonical_text();
  if (auto q = PaymentQuote::deserialize(text)) {
    (void)q->check_ids();
    (void)q->canonical_bytes();
  }
  (void)QuoteRequest::deserialize(text);
  if (auto e = VerificationEvent::deserialize(text)) (void)e->event_hash();
  (void)PricingTerms::parse_and_validate(text);
  if (auto v = orv::json::parse(text)) {
    if (auto c = canonical_json(*v)) {
      auto again = canonical_json(orv::json::parse(*c).value());
      if (!again || *again != *c) __builtin_trap();
    }
  }
  (void)check_envelope_object_tag("orv.billing.event@1", text);
  return 0;
}
