// The settlement backend of a provider: an x402 facilitator that verifies
// and settles payments. Two implementations: the HTTP client of a remote
// facilitator and the in-process mock that moves no value.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "payments/verification_event.h"
#include "payments/x402_documents.h"

namespace orv::payments {

struct FacilitatorError {
  enum class Kind : uint8_t { Timeout, Unavailable, Protocol, Rejected };
  Kind kind = Kind::Protocol;
  bool retryable = false;
  std::string message;

  static FacilitatorError protocol(std::string m) { return {Kind::Protocol, false, std::move(m)}; }
  // "facilitator {Kind} (retryable={true|false}): {message}"
  std::string to_string() const;
};

struct VerifyResponse {
  bool is_valid = false;
  std::optional<std::string> invalid_reason;
  std::optional<std::string> payer;
  std::optional<json::Value> extra;

  static Result<VerifyResponse, X402DocumentError> from_json(std::string_view bytes);
};
void decode_json(const json::Node& n, VerifyResponse& out);

struct SupportedKind {
  std::string scheme;
  std::string network;
  bool operator==(const SupportedKind&) const = default;
};

class Facilitator {
 public:
  virtual ~Facilitator() = default;
  virtual VerifierRef verifier() const = 0;
  virtual asio::awaitable<Result<VerifyResponse, FacilitatorError>> verify(
      const Carried<PaymentPayload>& payload, const Carried<PaymentRequirements>& requirements) const = 0;
  virtual asio::awaitable<Result<SettlementResponse, FacilitatorError>> settle(
      const Carried<PaymentPayload>& payload, const Carried<PaymentRequirements>& requirements) const = 0;
  // nullopt: the backend does not advertise its kinds (not the same as an
  // empty list).
  virtual asio::awaitable<Result<std::optional<std::vector<SupportedKind>>, FacilitatorError>> supported() const;
};

}  // namespace orv::payments
