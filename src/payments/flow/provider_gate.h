// The provider's gate of a paid MCP tool call: the presented quote must be
// paid and billed in the payment engine's state, priced for this tool and
// bound to this call by the payer's signature; it is then redeemed once,
// before the tool runs. Fails closed when the engine's store cannot be had.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "a2a/service/service.h"
#include "common/fs.h"
#include "mcp/invoke.h"

namespace orv::payments::flow {

inline constexpr auto kEngineLockBudget = std::chrono::seconds(5);

struct ProviderGateConfig {
  std::filesystem::path engine_state_path;
  // Off, a quote id alone is a bearer token: anyone who learns it is served.
  bool require_invocation_binding = true;
  std::chrono::nanoseconds lock_budget = kEngineLockBudget;
};

class ProviderPaymentGate final : public mcp::McpPaymentGate {
 public:
  // With the binding not required, says so once per process on stderr.
  explicit ProviderPaymentGate(ProviderGateConfig config);

  asio::awaitable<std::optional<mcp::PaymentRefusal>> admit(std::string tool, std::string quote,
                                                            std::optional<std::vector<uint8_t>> quote_sig) override;

 private:
  ProviderGateConfig config_;
};

// The provider's gate of a paid A2A task: the quote must be paid and billed
// for this task service and bound to the admitted unit of work (its
// purchase hash); it is redeemed for that unit once, and admitting the same
// unit again is answered alike without a write.
class A2aPaymentGate final : public a2a::TaskAdmissionGate {
 public:
  explicit A2aPaymentGate(std::filesystem::path engine_state_path,
                          std::chrono::nanoseconds lock_budget = kEngineLockBudget)
      : path_(std::move(engine_state_path)), lock_budget_(lock_budget) {}

  asio::awaitable<std::variant<a2a::GateRedeemed, a2a::GateFailure>> admit(std::string capability,
                                                                           std::string quote_id,
                                                                           std::vector<uint8_t> binding_signature,
                                                                           std::string admitted_input) override;

 private:
  std::filesystem::path path_;
  std::chrono::nanoseconds lock_budget_;
};

// The engine store's lock within `budget`, or nothing (held elsewhere that
// long, or the lock file cannot be opened).
asio::awaitable<std::optional<fs::FileLock>> engine_lock_within(std::filesystem::path store,
                                                                std::chrono::nanoseconds budget);

}  // namespace orv::payments::flow
