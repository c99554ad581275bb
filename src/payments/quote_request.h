// A caller's signed, single-use ask for a quote, "orv.payment.quote_request@1".
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "payments/envelope.h"

namespace orv::payments {

inline constexpr std::string_view kQuoteRequestSchema = "orv.payment.quote_request@1";
inline constexpr uint64_t kQuoteRequestLifetimeNs = 30'000'000'000ULL;

struct QuoteRequest {
  std::string object{kQuoteRequestSchema};
  EntityId provider;
  EntityId caller;
  std::string capability;
  std::string template_hash;
  uint64_t issued_at_ns = 0;
  uint64_t expires_at_ns = 0;
  std::string nonce;
  std::optional<std::string> input_hash;
  std::optional<Signature64> signature;
  ExtraMembers extras;

  json::Value serialize() const;
  Result<std::string, EnvelopeError> canonical_bytes() const;
  Result<void, EnvelopeError> verify_signature() const;
  static Result<QuoteRequest, EnvelopeError> deserialize(std::string_view text);

  // Fills and signs a request as a requester does: now, now + 30 s
  // (saturating), BLAKE3 of the template, a nonce from the client's counter.
  static Result<QuoteRequest, EnvelopeError> build(const EntityKeypair& caller, const EntityId& provider,
                                                   std::string capability, std::string_view template_bytes,
                                                   uint64_t now_ns, std::atomic<uint64_t>& counter,
                                                   std::optional<std::string> input_hash);
};
void decode_json(const json::Node& n, QuoteRequest& out);

}  // namespace orv::payments
