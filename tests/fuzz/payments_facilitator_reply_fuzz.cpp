// Facilitator answers and the request body built around carried documents.
#include <cstdint>
#include <string_view>

#include "fuzz_target.h"
#include "payments/facilitator_client.h"

ORV_FUZZ_TARGET(payments_facilitator_reply_fuzz, data, size) {
  using namespace orv::payments;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)VerifyResponse::from_json(text);
  (void)SettlementResponse::deserialize(std::string(text));
  (void)lossy_prefix(text, 256);
  // One input supplies both carried documents: 5 bytes split into 2 and 3, and an empty input
  // gives two empty strings.
  std::size_t half = text.size() / 2;
  if (auto body = FacilitatorClient::request_body(text.substr(0, half), text.substr(half))) {
    // Refusing to build a body is fine, but one that is built must be valid JSON.
    if (!orv::json::parse(*body)) __builtin_trap();
  }
  return 0;
}
