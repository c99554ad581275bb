// The serve side of the bridge: a local MCP client's view of the tools other
// nodes bridge onto the mesh. One MeshGateway searches the providers,
// describes one capability and invokes it, with retries per provider call,
// optional delegation proof on every invoke attempt and, for a gateway built
// to allow it, failover to providers of an equivalent interface.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "a2a/failure_schematic.h"
#include "common/error.h"
#include "common/json.h"
#include "mcp/bridged_tool.h"
#include "mcp/tool_result.h"
#include "rpc/request_envelope.h"
#include "rpc/rpc_error.h"

namespace orv::identity {
class EntityKeypair;
}
namespace orv::mesh {
class MeshNode;
}

namespace orv::mcp {

enum class OrvDaemonErrorKind { NotFound, Denied, NoDaemon, Transport, Other };

// The error of every serve-side operation. `message` is the capability id
// text for NotFound; `record` is a provider's machine-readable refusal.
struct OrvDaemonError {
  OrvDaemonErrorKind kind = OrvDaemonErrorKind::Other;
  std::string message;
  std::optional<a2a::FailureSchematic> record;

  static OrvDaemonError not_found(std::string capability_id) { return {OrvDaemonErrorKind::NotFound, std::move(capability_id), {}}; }
  static OrvDaemonError denied(std::string m, std::optional<a2a::FailureSchematic> r = {}) {
    return {OrvDaemonErrorKind::Denied, std::move(m), std::move(r)};
  }
  static OrvDaemonError transport(std::string m) { return {OrvDaemonErrorKind::Transport, std::move(m), {}}; }
  static OrvDaemonError other(std::string m) { return {OrvDaemonErrorKind::Other, std::move(m), {}}; }
  // "no capability found for `{}`", "transport error: {}", "no Orv daemon is
  // running", or the message itself.
  std::string to_string() const;
};

// Which failed attempts of one provider call are tried again.
enum class RetryRule {
  // Only a request that never reached the provider: a tool with outside
  // effects must not run twice.
  NotDispatchedOnly,
  // Also timeouts and transport failures.
  Transient,
};
bool retry_rule_retries(RetryRule rule, const rpc::RpcError& error);

// A provider text as a node id: Unicode white space trimmed, decimal or
// 0x/0X hexadecimal, one "+" allowed after the prefix. Error: "provider `{}`
// is not a node id" with the text as given.
Result<uint64_t, std::string> parse_provider_node_id(std::string_view text);

// The Unicode full lower-case mapping (final sigma included), locale
// independent; how search compares text.
std::string unicode_lower(std::string_view text);

// An interface fingerprint: equal for tools a caller may use in place of
// one another. Never leaves the process.
uint64_t tool_fingerprint(const BridgedToolInfo& tool);

struct GatewayDelegation {
  std::vector<uint8_t> chain;                          // encoded, sent unchanged
  std::shared_ptr<const identity::EntityKeypair> leaf;  // must hold its private key
  uint64_t first_nonce = 0;
};

struct GatewayOptions {
  std::chrono::milliseconds call_timeout{120'000};     // each invoke attempt
  std::chrono::milliseconds describe_timeout{5'000};   // each describe attempt
  std::chrono::milliseconds retry_pause{120};
  std::chrono::milliseconds max_connect_budget{5'000};
  std::optional<GatewayDelegation> delegation;
  bool allow_equivalent_substitution = false;
};

struct PaymentQuote {
  std::string quote;
  std::optional<std::string> signature;
};

struct InvokeRequest {
  std::string provider;    // as the caller wrote it
  std::string capability;  // the bridged tool id, also the service name
  json::Value arguments;
  std::optional<PaymentQuote> payment_quote;
  bool credentialed = true;  // false only for credential status "none"
};

struct CapabilityDescription {
  std::string provider;
  std::string capability;
  std::string name;
  std::string compat_tier;
  std::string credential_status;
  std::string substitutability;
  std::string version;
  std::optional<std::string> description;
  std::optional<std::string> pricing_terms;
  json::Value input_schema;
  std::optional<json::Value> output_schema;
  bool operator==(const CapabilityDescription&) const = default;
};

struct CapabilityGroup {
  std::string provider;  // smallest provider, decimal
  std::string capability;
  std::string name;
  std::string compat_tier;
  std::string credential_status;
  std::vector<uint64_t> providers;  // ascending, never empty
  std::optional<std::string> description;
  bool operator==(const CapabilityGroup&) const = default;
};

struct ProviderCandidate {
  uint64_t node = 0;
  BridgedToolInfo tool;
};

using SharedBody = std::shared_ptr<const std::vector<uint8_t>>;

struct ProviderCall {
  std::chrono::milliseconds budget{0};
  std::string service;
  SharedBody body;
  std::vector<rpc::Header> headers;
  RetryRule rule = RetryRule::Transient;
  uint64_t provider = 0;
  bool carries_delegation = false;
};

// What a gateway has done, for operators and tests.
struct GatewayStats {
  uint64_t attempts = 0;            // RPC attempts started
  uint64_t abandoned_retries = 0;   // retries after an attempt abandoned on its timer
  uint64_t describes_started = 0;
  uint64_t max_describes_in_flight = 0;  // within one search
};

class MeshGateway : public std::enable_shared_from_this<MeshGateway> {
 public:
  // Refused: a delegation together with substitution (the signed bytes do
  // not name the provider, so another provider could replay them), a leaf
  // without its private key, an empty chain.
  static Result<std::shared_ptr<MeshGateway>, std::string> create(std::shared_ptr<mesh::MeshNode> node,
                                                                  GatewayOptions options = {});

  // Abandoning any operation cancels what it has in flight.
  asio::awaitable<Result<CallToolResult, OrvDaemonError>> invoke(InvokeRequest request);
  asio::awaitable<Result<CapabilityDescription, OrvDaemonError>> describe(std::string provider, std::string capability);
  asio::awaitable<std::vector<CapabilityGroup>> search(std::string query);
  asio::awaitable<Result<std::vector<BridgedToolInfo>, OrvDaemonError>> describe_provider(
      uint64_t node, std::optional<std::string> tool_id);

  // One logical provider call: up to four attempts, fresh delegation
  // headers on each.
  asio::awaitable<Result<std::vector<uint8_t>, rpc::RpcError>> call_with_retry(ProviderCall call);
  // One attempt: a session with the provider if one can be had in time,
  // then one unary call under what is left of the budget.
  asio::awaitable<Result<std::vector<uint8_t>, rpc::RpcError>> rpc_call(uint64_t provider, std::string service,
                                                                       SharedBody body, std::vector<rpc::Header> headers,
                                                                       std::chrono::milliseconds budget);
  // "orv-delegation" and "orv-delegation-sig" for one attempt; none without
  // a delegation.
  std::vector<rpc::Header> sign_delegation(std::string_view tool_id, std::span<const uint8_t> body);

  // Equivalent alternatives to `primary` for the tool, in the order to try.
  asio::awaitable<std::vector<ProviderCandidate>> pick_provider(uint64_t primary, std::string tool_id);

  void record_fingerprint(const std::string& tool_id, const BridgedToolInfo& tool, uint64_t node);
  std::optional<uint64_t> recorded_fingerprint(const std::string& tool_id, uint64_t node) const;

  // The outcome of one provider's invoke call as the invoke reports it.
  static Result<CallToolResult, OrvDaemonError> reply_to_call_tool_result(
      const Result<std::vector<uint8_t>, rpc::RpcError>& outcome);

  GatewayStats stats() const;
  const GatewayOptions& options() const { return options_; }

 private:
  MeshGateway(std::shared_ptr<mesh::MeshNode> node, GatewayOptions options);
  asio::awaitable<Result<CallToolResult, OrvDaemonError>> call_provider(const std::string& tool_id, SharedBody body,
                                                                        const std::vector<rpc::Header>& headers,
                                                                        RetryRule rule, uint64_t node);
  asio::awaitable<void> ensure_session(uint64_t provider, std::chrono::milliseconds connect_budget);

  std::shared_ptr<mesh::MeshNode> node_;
  GatewayOptions options_;
  std::atomic<uint64_t> nonce_{0};
  mutable std::mutex fingerprints_mu_;
  std::map<std::pair<std::string, uint64_t>, uint64_t> fingerprints_;
  std::atomic<uint64_t> attempts_{0}, abandoned_retries_{0}, describes_started_{0}, max_in_flight_{0};
};

}  // namespace orv::mcp
