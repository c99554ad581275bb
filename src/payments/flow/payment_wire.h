// The bodies of the quote and pay services on the mesh, and the small rules
// both ends share: strict base64 of the carried bytes, the provider node a
// capability names, the bad-request text of an unreadable body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json_record.h"

namespace orv::payments::flow {

inline constexpr std::string_view kQuoteService = "orv.payments.quote.v1";
inline constexpr std::string_view kPayService = "orv.payments.pay.v1";
// Application statuses of both services: a body that does not read, and
// every other refusal.
inline constexpr uint16_t kStatusBadRequest = 0x8000;
inline constexpr uint16_t kStatusRefused = 0x8001;

struct QuoteWireRequest {
  std::string request_b64;
  std::string template_b64;
  std::string to_json() const;
};
void decode_json(const json::Node& n, QuoteWireRequest& out);

struct QuoteWireResponse {
  std::string quote_b64;
  std::string to_json() const;
};
void decode_json(const json::Node& n, QuoteWireResponse& out);

struct PayWireRequest {
  std::string quote_b64;
  std::string payload_b64;
  std::string to_json() const;
};
void decode_json(const json::Node& n, PayWireRequest& out);

// The typed outcome of one pay call, internally tagged by "status".
struct PayResponse {
  enum class Kind : uint8_t { Served, PendingTier, Rejected, Invalidated, Exception, InProgress, Failure };
  Kind kind = Kind::InProgress;
  std::string billing_event;               // Served: the signed event's JSON text
  std::optional<std::string> transaction;  // Served
  std::string reached, required;           // PendingTier
  std::string reason;                      // Rejected, Invalidated
  std::string exception_kind;              // Exception
  bool retryable = false;                  // Failure
  std::string message;                     // Failure

  std::string to_json() const;
  bool operator==(const PayResponse&) const = default;
};
void decode_json(const json::Node& n, PayResponse& out);
std::string_view status_text(PayResponse::Kind k);

// Standard base64 of text, and its strict decoding back to text.
std::string b64(std::string_view bytes);
Result<std::string, std::string> unb64(std::string_view text);

// The node id before the first slash of `capability`: decimal, or hex after
// a lower-case "0x", one optional plus sign before the digits.
Result<uint64_t, std::string> provider_node_of(std::string_view capability);

// "typed handler: bad request body: invalid configuration: rpc codec
// decode: {json error}".
std::string bad_request_text(std::string_view json_error);
// "client decode: invalid configuration: rpc codec decode: {json error}",
// as the codec error of a reply that does not read.
std::string client_decode_text(std::string_view json_error);

}  // namespace orv::payments::flow
