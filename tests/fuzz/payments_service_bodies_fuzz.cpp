// The quote and pay services' bodies as a peer may send them: every reader
// fails cleanly or reads a record that writes back and reads the same; a
// quote request that reads goes through the whole validation.
#include <cstdint>
#include <string_view>

#include "fuzz_target.h"
#include "payments/flow/payment_wire.h"
#include "payments/flow/quote_service.h"
#include "payments/x402_documents.h"

namespace {

using namespace orv::payments;
using namespace orv::payments::flow;

// Compares the two written texts rather than the input with the first of them, so the input may
// use any spacing or key order the reader accepts; only the written form has to be stable.
template <class T>
void round_trip(std::string_view text) {
  auto r = orv::json::read<T>(text);
  if (!r) {
    (void)r.error().to_string();
    return;
  }
  std::string written = r->to_json();
  auto back = orv::json::read<T>(written);
  if (!back || back->to_json() != written) __builtin_trap();
}

}  // namespace

ORV_FUZZ_TARGET(payments_service_bodies_fuzz, data, size) {
  // The first byte picks the body type, so an empty input has nothing to pick with. A first byte
  // of 7 gives 7 % 5 = 2, the pay request.
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      round_trip<QuoteWireRequest>(text);
      auto wire = orv::json::read<QuoteWireRequest>(text);
      if (!wire) break;
      auto request = unb64(wire->request_b64);
      auto tmpl = unb64(wire->template_b64);
      if (!request || !tmpl) break;
      auto parsed = QuoteRequest::deserialize(*request);
      if (!parsed) break;
      if (!PaymentRequirements::from_json(*tmpl)) break;
      // Capability, issue time and provider are taken from the request itself, so these arguments
      // agree with the document being validated.
      auto v = QuoteHandler::validate_request(*request, parsed->capability, *tmpl, parsed->issued_at_ns,
                                              parsed->provider);
      if (!v) (void)v.error().to_string();
      break;
    }
    case 1:
      round_trip<QuoteWireResponse>(text);
      break;
    case 2: {
      round_trip<PayWireRequest>(text);
      auto wire = orv::json::read<PayWireRequest>(text);
      if (!wire) break;
      // Payload and quote are decoded independently, so a payload that is refused does not keep
      // the quote from being checked.
      if (auto payload = unb64(wire->payload_b64)) (void)PaymentPayload::deserialize(std::move(*payload));
      if (auto quote = unb64(wire->quote_b64)) (void)PaymentQuote::parse_and_verify(*quote);
      break;
    }
    case 3:
      round_trip<PayResponse>(text);
      break;
    case 4:
      (void)provider_node_of(text);
      break;
  }
  return 0;
}
