// x402 version 2 documents: the payment requirements, the demand
// (PaymentRequired), the payment payload and the settlement response, read
// under one set of rules and checked in one fixed order. Documents that
// travel keep the exact bytes they were read from (Carried<T>): those bytes
// are what is hashed, signed over and forwarded, never a re-serialization.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_record.h"
#include "payments/caip.h"

namespace orv::payments {

inline constexpr uint64_t kX402Version = 2;

struct X402DocumentError {
  enum class Kind : uint8_t { Json, Validation, UnsupportedVersion, Base64 };
  Kind kind = Kind::Json;
  std::string detail;
  uint64_t read_version = 0;

  static X402DocumentError json(std::string d) { return {Kind::Json, std::move(d), 0}; }
  static X402DocumentError validation(std::string d) { return {Kind::Validation, std::move(d), 0}; }
  static X402DocumentError version(uint64_t v) { return {Kind::UnsupportedVersion, {}, v}; }
  static X402DocumentError base64(std::string d) { return {Kind::Base64, std::move(d), 0}; }

  std::string to_string() const;
  bool operator==(const X402DocumentError&) const = default;
};

template <class T>
struct Carried {
  std::string raw;  // the exact bytes
  T value;
};

struct PaymentRequirements {
  std::string scheme;
  std::string network;
  std::string amount;  // kept as given; validated as an atomic-unit string
  std::string asset;
  std::string pay_to;
  uint64_t max_timeout_seconds = 0;
  std::optional<json::Value> extra;

  bool operator==(const PaymentRequirements&) const = default;

  // Scheme, network, amount, asset, payTo, timeout, in this order.
  static Result<void, std::string> validate(const PaymentRequirements& r);
  // Read (whitespace around only), validate, keep the bytes.
  static Result<Carried<PaymentRequirements>, X402DocumentError> from_json(std::string bytes);
  // Compact JSON: scheme, network, amount, asset, payTo, maxTimeoutSeconds,
  // extra (when present, members sorted).
  std::string to_json() const;
  // Written and read back through from_json.
  static Result<Carried<PaymentRequirements>, X402DocumentError> recheck(const PaymentRequirements& r);
};
void decode_json(const json::Node& n, PaymentRequirements& out);

// "PaymentRequirements.network: {CaipError}" on failure.
Result<Caip2Id, std::string> validate_network_caip2(std::string_view network);

struct PaymentPayload {
  uint64_t x402_version = kX402Version;
  std::optional<json::Value> resource;
  PaymentRequirements accepted;
  json::Value payload;
  std::optional<json::Value> extensions;

  // Read (object or array form), version 2, accepted valid, payload an object.
  static Result<Carried<PaymentPayload>, X402DocumentError> deserialize(std::string bytes);
  std::string to_json() const;
  static Result<Carried<PaymentPayload>, X402DocumentError> recheck(const PaymentPayload& p);
};
void decode_json(const json::Node& n, PaymentPayload& out);

struct PaymentRequired {
  uint64_t x402_version = kX402Version;
  std::optional<std::string> error;
  std::optional<json::Value> resource;
  std::vector<PaymentRequirements> accepts;
  std::optional<json::Value> extensions;
  // Each accepts entry's own source bytes, in order.
  std::vector<std::string> accepts_raw;
};
void decode_json(const json::Node& n, PaymentRequired& out);

// `decoded`: the carried demand's bytes, or the base64 decoder's failure
// text (returned unchanged). Other failures: an X402DocumentError's text.
Result<PaymentRequired, std::string> validate_payment_required(Result<std::string, std::string> decoded);

struct SettlementResponse {
  bool success = false;
  std::string transaction;
  std::string network;
  std::optional<std::string> amount;
  std::optional<std::string> payer;
  std::optional<json::Value> extensions;
  std::optional<std::string> error_reason;

  static Result<void, std::string> validate(const SettlementResponse& r);
  static Result<Carried<SettlementResponse>, X402DocumentError> deserialize(std::string text);
  // Keys: success, errorReason (failed only), transaction, network, amount
  // (when present).
  std::string to_json() const;
};
void decode_json(const json::Node& n, SettlementResponse& out);

// Bytes as text: base64 of a carried document.
std::string base64_of(std::string_view bytes);
// Decoded text of a carried document, or the decoder's message.
Result<std::string, std::string> decode_carry(std::string_view b64);

}  // namespace orv::payments
