// A consent-gated capability gateway over one mesh node, as the host faces
// offer it: search and describe the bridged capabilities other nodes
// announce, invoke one behind the machine-shared pin store's consent and,
// for a priced one, the payer's payment gate; the operator's approval verbs;
// and the paid A2A purchase verbs over the durable purchase store. Every
// outcome of the work is a compact JSON document with its keys in byte
// order; once the node is shut down a search finds nothing and a describe
// or invoke answers a transport error, and the paid A2A listing and resolution report their failures as errors,
// which the face raises.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "a2a/brief.h"
#include "a2a/service/client.h"
#include "common/json.h"
#include "mcp/gateway.h"
#include "payments/flow/a2a_purchase_flow.h"
#include "payments/flow/payment_flow.h"
#include "payments/payment_signer.h"
#include "sdk/capability_id.h"

namespace orv::sdk {
class OrgClient;
struct PinStore;
}  // namespace orv::sdk

namespace orv::payments::flow {

struct GatewayPayments {
  std::filesystem::path policy_path;
  std::string profile = "production";  // as given; checked at construction
  bool unsafe_mock_auto_allow = false;
  // By CAIP-2 namespace: "eip155", "solana", "xrpl".
  std::map<std::string, std::shared_ptr<const PaymentSigner>> signers;
};

// The gateway's in-memory consent: capability ids (display form) that need
// no pin. Built empty; the pin store is the real source of approvals.
struct ConsentPolicy {
  std::set<std::string> allowlist;
  std::set<std::string> pinned;
  bool exempts(const std::string& display) const { return allowlist.contains(display) || pinned.contains(display); }
};

struct GatewaySettings {
  std::optional<std::filesystem::path> pin_store_path;
  std::optional<mcp::GatewayDelegation> delegation;
  std::optional<GatewayPayments> payments;
  std::optional<std::filesystem::path> purchase_path;
};

// A verb's refusal: the face raises ValueError or RuntimeError.
struct GatewayVerbError {
  bool value_error = false;
  std::string text;
};

// A verb's answer document, or its refusal.
using GatewayAnswer = Result<std::string, GatewayVerbError>;

class CapabilityGatewayCore : public std::enable_shared_from_this<CapabilityGatewayCore> {
 public:
  // The delegation a gateway presents, from the leaf's keypair and the
  // encoded chain, checked before anything else is built: both or neither,
  // a chain that decodes, whose last subject is the leaf, and a leaf that
  // holds its secret (the headers are signed with it). None without either.
  static Result<std::optional<mcp::GatewayDelegation>, std::string> delegation(
      const identity::EntityKeypair* leaf, std::optional<std::vector<uint8_t>> chain);

  // Builds the whole state without I/O. Refusals (ValueError texts): a
  // purchase path without a policy path, an unknown profile.
  static Result<std::shared_ptr<CapabilityGatewayCore>, std::string> create(std::shared_ptr<mesh::MeshNode> node,
                                                                            GatewaySettings settings);

  // The call-time checks of describe and invoke: the parsed input, or the
  // document answered instead.
  static Result<sdk::CapabilityId, std::string> parse_capability(std::string_view cap_id);
  static Result<json::Value, std::string> parse_arguments(std::string_view arguments_json);

  asio::awaitable<GatewayAnswer> search(std::string query) const;
  asio::awaitable<GatewayAnswer> describe(sdk::CapabilityId id) const;
  asio::awaitable<GatewayAnswer> invoke(sdk::CapabilityId id, json::Value arguments) const;

  // The operator's approval verbs over the spend-policy store.
  OperatorContext operator_context() const;

  bool has_payment_gate() const { return payment_gate_ != nullptr; }
  bool has_purchases() const { return purchases_ != nullptr; }
  const std::shared_ptr<A2aPurchaseFlow>& purchases() const { return purchases_; }
  const std::optional<std::filesystem::path>& pin_store_path() const { return settings_.pin_store_path; }
  const std::string& payment_profile() const { return profile_; }

  // The org identity the paid A2A verbs present from their next call on
  // (none: plain calls). The slot keeps the caller state it was given:
  // closing the client it came from does not empty it.
  void set_org_caller(std::shared_ptr<sdk::OrgClient> caller);
  // A client for one call, signing as the current org caller.
  a2a::A2aClient client_for_call() const;

  // Paid A2A (needs has_purchases()).
  asio::awaitable<GatewayAnswer> prepare_task(uint64_t target, std::string service, a2a::TaskBrief brief) const;
  asio::awaitable<GatewayAnswer> purchase_task(PreparedTask prepared) const;
  asio::awaitable<GatewayAnswer> submit_task(PreparedTask prepared) const;
  asio::awaitable<Result<std::string, GatewayVerbError>> a2a_attempts() const;
  asio::awaitable<Result<void, GatewayVerbError>> a2a_resolve_attempt(std::string task_id, AttemptResolution resolution,
                                                                      std::optional<uint64_t> provider_node,
                                                                      std::optional<AttemptGeneration> generation) const;

  CapabilityGatewayCore(std::shared_ptr<mesh::MeshNode> node, GatewaySettings settings);

 private:
  // The pin store as it is now; none without one or when it does not read.
  asio::awaitable<std::shared_ptr<const sdk::PinStore>> pin_snapshot() const;
  bool requires_approval(const sdk::PinStore* pins, const sdk::CapabilityId& id) const;
  asio::awaitable<Result<std::vector<PurchaseAttempt>, GatewayVerbError>> own_attempts() const;

  std::shared_ptr<mesh::MeshNode> node_;
  GatewaySettings settings_;
  // What pin_snapshot reads: the pin store path, a relative one fixed at
  // construction. It is read afresh on every call, so after the host
  // changed directory it named an empty store elsewhere and every approval
  // was asked again. The getter shows the path as given.
  std::optional<std::filesystem::path> pin_file_;
  std::string profile_ = "production";
  std::shared_ptr<mcp::MeshGateway> mesh_gateway_;
  std::shared_ptr<const ConsentPolicy> consent_ = std::make_shared<const ConsentPolicy>();
  struct OrgSlot {
    mutable std::mutex mu;
    std::shared_ptr<sdk::OrgClient> caller;
  };
  std::shared_ptr<OrgSlot> org_ = std::make_shared<OrgSlot>();  // this gateway's own
  std::shared_ptr<McpPaymentGate> payment_gate_;
  std::shared_ptr<A2aPurchaseFlow> purchases_;
};

}  // namespace orv::payments::flow
