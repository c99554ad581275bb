/*
 * Answers verify and settle requests in memory, with failures that can be armed per requirements
 * document. Both paths check the scheme, look up the failure mode by the hash of the raw
 * requirements bytes, update their own record (a verify count or the set of settled payloads) and
 * then build the answer. The records are mutable behind const methods, each under its own mutex,
 * and no two of these are held at once, so there is no lock order to keep.
 */
#include "payments/mock_facilitator.h"

#include "payments/amount.h"
#include "payments/labelled_hash.h"
#include "payments/labels.h"

// GCC 12 pairs asio's coroutine-frame operator new with the global delete after
// inlining and warns about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::payments {

std::string mock_transaction_id(std::string_view payload_bytes) {
  std::string input(labels::kMockTransaction);
  // The label goes in without a length prefix, unlike in derive_labelled_hash; its fixed 22 bytes
  // already mark where the payload begins.
  input += payload_bytes;
  return "mock:" + blake3_hex(input);
}

namespace {

// Runs before anything is counted or recorded, so a document of another scheme or network leaves
// no trace.
Result<void, FacilitatorError> scheme_check(const PaymentRequirements& r) {
  if (r.scheme == "mock" && r.network == "mock:orv") return {};
  return fail(FacilitatorError::protocol("mock facilitator speaks scheme `mock` on `mock:orv`, got `" + r.scheme +
                                         "` on `" + r.network + "`"));
}

}  // namespace

void MockFacilitator::arm(std::string_view requirements_bytes, MockFailure failure) {
  std::lock_guard lock(armed_mu_);
  // Arming again replaces the earlier mode. Arming None exempts this document from a default
  // failure, since failure_for falls back to the default only when there is no entry.
  armed_[blake3_hex(requirements_bytes)] = failure;
}

MockFailure MockFacilitator::failure_for(const std::string& key) const {
  std::lock_guard lock(armed_mu_);
  auto it = armed_.find(key);
  return it == armed_.end() ? default_failure_ : it->second;
}

Result<VerifyResponse, FacilitatorError> MockFacilitator::verify_now(const Carried<PaymentPayload>& payload,
                                                                     const Carried<PaymentRequirements>& req) const {
  if (auto s = scheme_check(req.value); !s) return fail(std::move(s.error()));
  std::string key = blake3_hex(req.raw);
  MockFailure failure = failure_for(key);
  uint32_t count;
  {
    std::lock_guard lock(counts_mu_);
    // Counted per requirements document, whatever the payload and the answer; ReorgedOut reads it,
    // so the first call can pass and every later one reports the reorg.
    count = ++verify_counts_[key];
  }
  std::optional<std::string> reason;
  // A mismatch wins over the armed mode, so not even VerificationTimeout shows for such a payload.
  if (!(payload.value.accepted == req.value)) {
    reason = "payload_requirements_mismatch";
  } else {
    switch (failure) {
      case MockFailure::None:
        break;
      case MockFailure::WrongAmount:
        reason = "wrong_amount";
        break;
      case MockFailure::ReorgedOut:
        if (count > 1) reason = "reorged_out";
        break;
      case MockFailure::PayloadReplayed:
        reason = "payload_replayed";
        break;
      case MockFailure::ExpiredRequirements:
        reason = "expired_requirements";
        break;
      case MockFailure::VerificationTimeout:
        return fail(FacilitatorError{FacilitatorError::Kind::Timeout, true,
                                     "mock facilitator armed with verification_timeout"});
    }
  }
  // Written as JSON and parsed back, so the caller gets what the response parser makes of the
  // document.
  std::string doc = reason ? "{\"isValid\":false,\"invalidReason\":" + json::to_string(json::Value(*reason)) + "}"
                           : std::string("{\"isValid\":true}");
  auto v = VerifyResponse::from_json(doc);
  if (!v) return fail(FacilitatorError::protocol(v.error().to_string()));
  return std::move(*v);
}

Result<SettlementResponse, FacilitatorError> MockFacilitator::settle_now(const Carried<PaymentPayload>& payload,
                                                                         const Carried<PaymentRequirements>& req) const {
  if (auto s = scheme_check(req.value); !s) return fail(std::move(s.error()));
  MockFailure failure = failure_for(blake3_hex(req.raw));
  std::string payload_key = blake3_hex(payload.raw);
  {
    std::lock_guard lock(settled_mu_);
    // Insertion is both test and record under one lock: of two concurrent calls with the same
    // payload bytes, one is fresh. PayloadReplayed skips the rejection because it must answer with
    // a settlement document of its own, not with an error.
    bool fresh = settled_.insert(payload_key).second;
    if (!fresh && failure != MockFailure::PayloadReplayed) {
      return fail(FacilitatorError{FacilitatorError::Kind::Rejected, false, "payment already settled"});
    }
  }
  SettlementResponse s;
  s.network = "mock:orv";
  switch (failure) {
    case MockFailure::PayloadReplayed:
    case MockFailure::ExpiredRequirements:
      s.success = false;
      s.error_reason = failure == MockFailure::PayloadReplayed ? "payload_replayed" : "expired_requirements";
      break;
    case MockFailure::WrongAmount: {
      s.success = true;
      s.transaction = mock_transaction_id(payload.raw);
      // One unit short of the demand: a required 1000 is reported as 999. An amount that does not
      // parse is reported as 0.
      auto required = parse_amount_u128(req.value.amount);
      s.amount = required ? amount_to_decimal_string(saturating_sub(*required, 1)) : "0";
      break;
    }
    // ReorgedOut and VerificationTimeout land here too: they affect verify and settle normally.
    default:
      s.success = true;
      s.transaction = mock_transaction_id(payload.raw);
      s.amount = req.value.amount;
      break;
  }
  auto r = SettlementResponse::deserialize(s.to_json());
  if (!r) return fail(FacilitatorError::protocol(r.error().to_string()));
  return std::move(r->value);
}

// The coroutine starts when it is awaited, so both referenced arguments must live until then.
asio::awaitable<Result<VerifyResponse, FacilitatorError>> MockFacilitator::verify(
    const Carried<PaymentPayload>& payload, const Carried<PaymentRequirements>& requirements) const {
  co_return verify_now(payload, requirements);
}

asio::awaitable<Result<SettlementResponse, FacilitatorError>> MockFacilitator::settle(
    const Carried<PaymentPayload>& payload, const Carried<PaymentRequirements>& requirements) const {
  co_return settle_now(payload, requirements);
}

}  // namespace orv::payments
