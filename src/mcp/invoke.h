// The wrap side's handler of one bridged tool's unary service: delegation
// or owner scope, arguments, invocation hook, payment gate, then the call on
// the local provider, every refusal an application status 0x8001..0x8007
// with a readable body.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "common/async_cancel.h"
#include "common/json.h"
#include "identity/invoke_delegation.h"
#include "a2a/failure_schematic.h"
#include "mcp/stdio/client_error.h"
#include "mcp/tool_result.h"
#include "rpc/server.h"

namespace orv::mcp {

using a2a::FailureSchematic;

namespace status {
inline constexpr uint16_t kOwnerScope = 0x8001;
inline constexpr uint16_t kBadRequest = 0x8002;
inline constexpr uint16_t kInvokerFailed = 0x8003;
inline constexpr uint16_t kToolError = 0x8004;
inline constexpr uint16_t kDelegationRefused = 0x8005;
inline constexpr uint16_t kPaymentRefused = 0x8006;
inline constexpr uint16_t kHookRefused = 0x8007;
}  // namespace status

inline constexpr std::string_view kOwnerScopeMessage = "caller root identity does not match owner scope";
inline constexpr std::string_view kDelegationHeader = "orv-delegation";
inline constexpr std::string_view kDelegationSigHeader = "orv-delegation-sig";
inline constexpr std::string_view kPaymentQuoteHeader = "orv-payment-quote";
inline constexpr std::string_view kPaymentQuoteSigHeader = "orv-payment-quote-sig";

// Performs a tool call on the local provider (an MCP server, a callback).
// Concurrent calls may be in flight; a caller that drops the awaitable
// abandons its call.
class McpToolInvoker {
 public:
  virtual ~McpToolInvoker() = default;
  // `arguments` is always a JSON object.
  virtual asio::awaitable<std::variant<CallToolResult, McpClientError>> call(std::string mcp_name,
                                                                             json::Value arguments) = 0;
};

struct InvokeCheck {
  std::string tool;
  uint64_t caller = 0;
  bool delegated = false;
};
// An extra admission check; a string is the refusal's message.
class InvocationHook {
 public:
  virtual ~InvocationHook() = default;
  virtual asio::awaitable<std::optional<std::string>> check(InvokeCheck check) = 0;
};

struct PaymentRefusal {
  std::string message;
  FailureSchematic record;
};
// The provider's payment admission for priced tools: checks the quote and
// the caller's binding signature and redeems the quote at most once.
class McpPaymentGate {
 public:
  virtual ~McpPaymentGate() = default;
  virtual asio::awaitable<std::optional<PaymentRefusal>> admit(std::string tool, std::string quote,
                                                               std::optional<std::vector<uint8_t>> quote_sig) = 0;
};

// Who may call a session's tools.
struct AdmissionScope {
  std::set<uint64_t> origins;
  bool open = false;
  bool admits(uint64_t origin) const { return open || (!origins.empty() && origins.contains(origin)); }
};

// The check of a delegated call's headers. The verifier's own refusal for a
// revocation store never read yet is a chain refusal here: until floors
// were loaded once, a revoked chain would otherwise pass.
enum class DelegationInvokeErrorKind {
  MalformedChain,
  MalformedSignatureEnvelope,
  TimestampOutsideWindow,
  SignatureMismatch,
  NonceReplay,
  ChainRejected,
};
struct DelegationInvokeError {
  DelegationInvokeErrorKind kind;
  std::string message;
};
DelegationInvokeError delegation_invoke_error(const identity::InvokeDelegationError& e);

struct WrapInvokeState {
  std::string local_name;  // the MCP name
  std::string tool;        // the tool id, also the service name
  AdmissionScope scope;
  std::shared_ptr<McpToolInvoker> invoker;
  std::shared_ptr<identity::InvokeDelegationVerifier> delegation;
  std::shared_ptr<InvocationHook> hook;
  std::shared_ptr<McpPaymentGate> payment;
  bool priced = false;
  // Fires when the session ends: its services are gone, so no CANCEL of a
  // caller would reach a call still running.
  CancellationToken ended;
};

inline constexpr std::string_view kPublicationEnded = "the publication ended before the call completed";

// Status 0x8006, the message as body, and the record in
// "orv-failure-schematic" when its JSON fits 4096 bytes.
rpc::HandlerOutcome failure_schematic_document(std::string_view message, const FailureSchematic& record);

asio::awaitable<rpc::HandlerOutcome> handle_wrap_invoke(std::shared_ptr<const WrapInvokeState> state,
                                                        rpc::HandlerContext& ctx);

}  // namespace orv::mcp
