// The work behind CapabilityGateway's search, describe and invoke, free of
// Python so that either frame (blocking on the mesh's runtime, or a task
// there behind an asyncio future) can drive it on any thread. Each
// operation owns its inputs and ends with the method's JSON document.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "common/json.h"
#include "mcp/gateway.h"
#include "payments/flow/payment_flow.h"
#include "sdk/capability_id.h"

namespace orv::py::mcp {

// The in-memory consent of a gateway: an allowlist and a pinned set, both
// empty as built; the pin store is the real source of approvals.
struct ConsentSets {
  std::set<std::string> allowlist;
  std::set<std::string> pinned;
  bool exempts(const std::string& display) const { return allowlist.contains(display) || pinned.contains(display); }
};

// What one capability call takes from the gateway.
struct Snapshot {
  std::shared_ptr<orv::mcp::MeshGateway> gateway;
  std::shared_ptr<const ConsentSets> consent;
  std::optional<std::string> pin_store_path;
  std::shared_ptr<const orv::payments::flow::McpPaymentGate> payment_gate;
};

// {"<field>": message, "status": status}.
std::string status_doc(std::string_view status, std::string_view field, std::string message);
// The invalid-id document of a capability id that does not parse.
std::string capability_id_error_json(const orv::sdk::CapabilityIdError& e);
// The arguments text as an object (null reads as the empty one), or the
// refusal's message.
Result<json::Value, std::string> parse_arguments_object(std::string_view text);

asio::awaitable<std::string> search_op(Snapshot s, std::string query);
asio::awaitable<std::string> describe_op(Snapshot s, orv::sdk::CapabilityId id);
// Pins, describe, the schema check, consent, payment, then the call.
asio::awaitable<std::string> invoke_op(Snapshot s, orv::sdk::CapabilityId id, json::Value args);

}  // namespace orv::py::mcp
