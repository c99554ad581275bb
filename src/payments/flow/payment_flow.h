// The payer's side of a paid tool call on the mesh: the announced terms
// checked, a settleable entry chosen, a provider-signed quote obtained (or
// an operator-approved one reused), the spend put through the local spend
// policy, the x402 payload authored and paid, and the proof with the signed
// invocation binding built for the tool call.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "common/clock.h"
#include "common/json.h"
#include "payments/envelope.h"
#include "payments/flow/pay_client.h"
#include "payments/payment_signer.h"
#include "payments/spend_policy.h"

namespace orv::payments::flow {

struct PayOutcome {
  enum class Kind : uint8_t { RequiresApproval, Denied, Failed, Paid };
  Kind kind = Kind::Failed;
  std::optional<std::string> quote_id;  // RequiresApproval, Paid; Failed when known
  std::string policy_reason;            // RequiresApproval
  std::string approve_hint;             // RequiresApproval
  std::string message;                  // Denied, Failed
  bool retryable = false;               // Failed
  std::optional<Signature64> binding_signature;  // Paid
  json::Value proof;                             // Paid: {"quote_id","transaction","billing_event"}
};

struct PaymentFlow {
  std::shared_ptr<const EntityKeypair> identity;
  std::shared_ptr<PayClient> pay_client;
  std::shared_ptr<Clock> clock = Clock::system();
  // By CAIP-2 namespace: "eip155", "solana", "xrpl".
  std::map<std::string, std::shared_ptr<const PaymentSigner>> signers;
  std::shared_ptr<const SpendPolicy> policy;

  // `capability`: "<provider node id>/<tool>"; `terms_json`: the announced
  // pricing terms document.
  asio::awaitable<PayOutcome> pay(std::string capability, std::string terms_json) const;
};

// The caller-side gate a priced tool call goes through.
class McpPaymentGate {
 public:
  explicit McpPaymentGate(std::shared_ptr<const PaymentFlow> flow) : flow_(std::move(flow)) {}
  // A failure comes back without its quote id.
  asio::awaitable<PayOutcome> pay_for_tool(std::string provider, std::string tool, std::string terms_json) const;

 private:
  std::shared_ptr<const PaymentFlow> flow_;
};

// The x402 payload that pays `quote` as `caller`: the mock payload on a
// "mock:" network, else through the signer of the network's namespace;
// the authoring failure's text otherwise.
asio::awaitable<Result<Carried<PaymentPayload>, std::string>> author_payment_payload(
    PaymentQuote quote, EntityId caller, std::map<std::string, std::shared_ptr<const PaymentSigner>> signers);

// The mock network's payment payload of a quote for `caller`.
json::Value mock_payment_payload(std::string_view quote_id, const EntityId& caller);

}  // namespace orv::payments::flow
