// The in-process facilitator for development and conformance runs: scheme
// "mock" on "mock:orv" only, a deterministic transaction id, each payload
// settled once. A failure mode, per requirements document or by default,
// makes it answer as a misbehaving facilitator would.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "payments/facilitator.h"

namespace orv::payments {

enum class MockFailure : uint8_t {
  None = 0,
  WrongAmount = 1,
  ReorgedOut = 2,
  PayloadReplayed = 3,
  ExpiredRequirements = 4,
  VerificationTimeout = 5,
};

// "mock:" + BLAKE3(label || payload bytes) in hex.
std::string mock_transaction_id(std::string_view payload_bytes);

class MockFacilitator final : public Facilitator {
 public:
  explicit MockFacilitator(MockFailure default_failure = MockFailure::None) : default_failure_(default_failure) {}

  // Arms a failure for one requirements document (by its exact bytes).
  void arm(std::string_view requirements_bytes, MockFailure failure);
  MockFailure failure_for(const std::string& requirements_key) const;

  VerifierRef verifier() const override { return VerifierRef{std::nullopt, "mock"}; }
  asio::awaitable<Result<VerifyResponse, FacilitatorError>> verify(
      const Carried<PaymentPayload>& payload, const Carried<PaymentRequirements>& requirements) const override;
  asio::awaitable<Result<SettlementResponse, FacilitatorError>> settle(
      const Carried<PaymentPayload>& payload, const Carried<PaymentRequirements>& requirements) const override;

  Result<VerifyResponse, FacilitatorError> verify_now(const Carried<PaymentPayload>& payload,
                                                      const Carried<PaymentRequirements>& requirements) const;
  Result<SettlementResponse, FacilitatorError> settle_now(const Carried<PaymentPayload>& payload,
                                                          const Carried<PaymentRequirements>& requirements) const;

 private:
  MockFailure default_failure_;
  mutable std::mutex armed_mu_;
  std::map<std::string, MockFailure> armed_;
  mutable std::mutex counts_mu_;
  mutable std::map<std::string, uint32_t> verify_counts_;
  mutable std::mutex settled_mu_;
  mutable std::set<std::string> settled_;
};

}  // namespace orv::payments
