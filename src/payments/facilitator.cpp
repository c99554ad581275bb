/*
 * Renders facilitator errors as text, reads the answer to a verification, and gives backends a
 * default answer about supported kinds.
 */
#include "payments/facilitator.h"

// GCC 12 pairs asio's coroutine-frame operator new with the global delete after
// inlining and warns about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::payments {

std::string FacilitatorError::to_string() const {
  // Indexed by the numeric value of Kind, so the names must follow the enum's order. A retryable
  // Timeout reads "facilitator Timeout (retryable=true): " and the message.
  static constexpr const char* kNames[] = {"Timeout", "Unavailable", "Protocol", "Rejected"};
  return std::string("facilitator ") + kNames[static_cast<int>(kind)] + " (retryable=" + (retryable ? "true" : "false") +
         "): " + message;
}

void decode_json(const json::Node& n, VerifyResponse& out) {
  if (!n.value().is_object()) {
    n.invalid_type("struct VerifyResponse");
    return;
  }
  json::RecordReader r(n, "struct VerifyResponse", 4);
  out.is_valid = r.required<bool>("isValid");
  out.invalid_reason = r.optional<std::string>("invalidReason");
  out.payer = r.optional<std::string>("payer");
  out.extra = r.optional<json::Value>("extra");
}

Result<VerifyResponse, X402DocumentError> VerifyResponse::from_json(std::string_view bytes) {
  auto r = json::read<VerifyResponse>(bytes);
  if (!r) return fail(X402DocumentError::json("VerifyResponse: " + r.error().to_string()));
  // A refusal must say why: an answer holding just isValid false fails here, while a valid one
  // needs no reason.
  if (!r->is_valid && !r->invalid_reason) {
    return fail(X402DocumentError::validation("VerifyResponse invalid without an invalidReason"));
  }
  return std::move(*r);
}

asio::awaitable<Result<std::optional<std::vector<SupportedKind>>, FacilitatorError>> Facilitator::supported() const {
  // The outer result succeeds but holds an empty optional, meaning that the backend does not
  // advertise its kinds.
  co_return std::optional<std::vector<SupportedKind>>();
}

}  // namespace orv::payments
