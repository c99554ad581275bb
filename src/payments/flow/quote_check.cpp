/*
 * Checks a received quote against what the payer expects: it parses and verifies the bytes, then
 * compares caller, capability, provider, terms and input hash. The first mismatch ends the check
 * with a denial. Expiry is tested last and gives a retryable failure instead, so a quote that is
 * both mismatched and expired is denied.
 */
#include "payments/flow/quote_check.h"

#include "common/json_record.h"

namespace orv::payments::flow {

namespace {

QuoteRefusal refuse(std::string m) { return {true, std::move(m), std::nullopt, false}; }

std::string debug_of(const std::optional<std::string>& h) {
  if (!h) return "None";
  std::string out = "Some(";
  json::append_debug_quoted(out, *h);
  return out + ")";
}

}  // namespace

Result<PaymentQuote, QuoteRefusal> check_quote(std::string_view quote_bytes, const EntityId& caller,
                                               std::string_view capability, const EntityId& terms_provider,
                                               std::string_view entry_bytes,
                                               const std::optional<std::string>& input_hash, uint64_t now_ns) {
  auto quote = PaymentQuote::parse_and_verify(quote_bytes);
  if (!quote) return fail(refuse("provider quote failed verification: " + quote.error().to_string()));
  if (quote->caller != caller) return fail(refuse("quote was issued to a different caller"));
  if (quote->capability != capability) return fail(refuse("quote binds a different capability"));
  if (quote->provider != terms_provider) {
    return fail(refuse("quote provider does not match the announced terms provider"));
  }
  // Compared byte for byte, so terms with the same meaning but another key order or spacing are
  // refused too.
  if (quote->requirements.raw != entry_bytes) {
    return fail(refuse("quote deviates from the announced terms — never pay more than discovery showed"));
  }
  // Two absent hashes match; an absent one never matches a present one.
  if (quote->input_hash != input_hash) {
    return fail(refuse("quote is bound to input " + debug_of(quote->input_hash) + " but this purchase asked for " +
                       debug_of(input_hash) + " — never pay for work the quote does not price"));
  }
  // A quote whose expiry equals now_ns already counts as expired.
  if (now_ns >= quote->expires_at_ns) {
    return fail(QuoteRefusal{false, "provider quote arrived already expired", quote->quote_id, true});
  }
  return std::move(*quote);
}

}  // namespace orv::payments::flow
