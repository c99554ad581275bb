// The x402 readers: requirements, payloads, demands, settlements and the
// replay identity of whatever payload reads.
#include <cstdint>
#include <string>

#include "fuzz_target.h"
#include "payments/replay_identity.h"
#include "payments/x402_documents.h"

ORV_FUZZ_TARGET(payments_x402_fuzz, data, size) {
  using namespace orv::payments;
  std::string text(reinterpret_cast<const char*>(data), size);
  if (auto r = PaymentRequirements::from_json(text)) {
    // The recheck starts from the value already read, not from the text, and must accept it and
    // leave it equal.
    auto again = PaymentRequirements::recheck(r->value);
    if (!again || !(again->value == r->value)) __builtin_trap();
  }
  if (auto p = PaymentPayload::deserialize(text)) {
    (void)replay_identity(p->value);
    // Only acceptance is required here: a payload that was read must pass its own recheck, but the
    // rechecked value is not compared.
    if (!PaymentPayload::recheck(p->value)) __builtin_trap();
  }
  (void)validate_payment_required(text);
  (void)validate_payment_required(decode_carry(text));
  (void)SettlementResponse::deserialize(text);
  return 0;
}
