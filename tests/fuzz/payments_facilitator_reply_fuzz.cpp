// Facilitator answers and the request body built around carried documents.
#include <cstdint>
#include <string_view>

#include "payments/facilitator_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orv::payments;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)VerifyResponse::from_json(text);
  (void)SettlementResponse::deserialize(std::string(text));
  (void)lossy_prefix(text, 256);
  std::size_t half = text.size() / 2;
  if (auto body = FacilitatorClient::request_body(text.substr(0, half), text.substr(half))) {
    if (!orv::json::parse(*body)) __builtin_trap();
  }
  return 0;
}
