// The provider engine's persisted state: one record per quote paid against,
// the payloads and settlement transactions used up, and tombstones of
// retired quotes. Stored compact, members in declaration order, every
// record member written (absent optional ones as null).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "payments/billing_event.h"
#include "payments/verification_event.h"

namespace orv::payments {

struct QuoteRecord {
  std::string idempotency_key;
  std::string payload_hash;
  std::string capability;
  std::string caller_hex;
  std::string requirements_b64;
  std::string payload_b64;
  std::optional<uint64_t> expires_at_ns;
  bool in_flight = false;
  std::optional<uint64_t> in_flight_since_ns;
  std::optional<std::string> frozen;
  bool served = false;
  std::optional<std::string> input_hash;
  bool redeemed = false;
  std::optional<std::string> redeemed_for;
  std::vector<VerificationEvent> chain;
  std::optional<BillingEvent> billing;
  bool billing_published = false;
  // Set when a /settle call ended without a definite answer (timeout,
  // transport failure, 5xx): the record stays claimed and the next
  // presentation re-verifies before anything else is accepted.
  bool settle_unknown = false;
  // A settled amount that did not parse: recorded as given; the quote is
  // frozen.
  std::optional<std::string> unparsed_settlement;
  bool operator==(const QuoteRecord&) const = default;
};

struct RedemptionTombstone {
  std::string capability;
  std::string caller_hex;
  std::optional<std::string> input_hash;
  std::optional<std::string> redeemed_for;
  std::optional<std::string> billing_id;
  uint64_t retired_at_ns = 0;
  bool operator==(const RedemptionTombstone&) const = default;
};

struct EngineState {
  std::map<std::string, std::string> consumed;
  std::map<std::string, std::string> consumed_transactions;
  std::map<std::string, QuoteRecord> quotes;
  std::map<std::string, RedemptionTombstone> redemptions;
  bool operator==(const EngineState&) const = default;
};

void decode_json(const json::Node& n, QuoteRecord& out);
void decode_json(const json::Node& n, RedemptionTombstone& out);
void decode_json(const json::Node& n, EngineState& out);
std::string encode_store(const EngineState& state);
// One quote record as encode_store writes it inside "quotes".
std::string encode_quote_record(const QuoteRecord& record);

// Moves finished quotes (billed, published, redeemed, idle, unfrozen, past
// expiry + grace + retention) into tombstones; returns how many.
uint64_t retire_settled_quotes(EngineState& state, uint64_t now_ns, std::optional<uint64_t> retention,
                                uint64_t expiry_grace);

}  // namespace orv::payments
