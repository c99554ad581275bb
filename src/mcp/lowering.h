// Lowering of one MCP tools/list entry into the mesh's view of it: a
// channel-safe tool id (it doubles as an RPC service name), the discovery
// descriptor, the unchanged MCP name and the classification labels that are
// announced with the node's capabilities; and the stable schema hash that
// lets consumers compare argument schemas across providers.
//
// Everything here is pure: it reads nothing but its arguments.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "mesh/discovery/tools.h"

namespace orv::mcp {

// How much of the user's credentials the wrapped server can reach.
enum class CredentialStatus : uint8_t { Credentialed = 0, ExternalApi = 1, Unknown = 2, None = 3 };
std::string_view credential_status_label(CredentialStatus s);
std::optional<CredentialStatus> credential_status_from_label(std::string_view label);

inline constexpr std::string_view kProviderLocal = "provider_local";
inline constexpr std::string_view kProviderEquivalent = "provider_equivalent";
inline constexpr std::string_view kCompatTier = "mcp_bridge";
inline constexpr std::string_view kVisibility = "owner_only";
inline constexpr std::string_view kInvocationScope = "same_root_identity";

// One tools/list entry as it arrives; unknown members are ignored.
struct McpTool {
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> description;
  json::Value input_schema;  // null when the entry has none
  std::optional<json::Value> output_schema;
};
// Reads one entry: `name` required (a string), `title` and `description`
// strings or null, `inputSchema` any value (absent reads as null),
// `outputSchema` any value, null meaning none; a member named twice is
// refused. Messages are the JSON reader's, with their position.
Result<McpTool, json::Error> read_mcp_tool(std::string_view text);

struct LoweringContext {
  std::string server_version;
  std::map<std::string, std::string> pricing;  // MCP name -> pricing-terms JSON text
  bool substitutable = false;
  CredentialStatus credential_status = CredentialStatus::Unknown;
};

struct LoweredTool {
  mesh::ToolDescriptor descriptor;
  std::string mcp_name;
  std::map<std::string, std::string> bridge_metadata;
  const std::string& tool_id() const { return descriptor.tool_id; }
};

// "tool::{id}::{suffix}"
std::string tool_metadata_key(std::string_view tool_id, std::string_view suffix);

// The tool id of an MCP name: the name itself when it is already a safe
// service name, else a sanitized form with a 24-bit discriminator.
std::string derive_tool_id(std::string_view mcp_name);
// 32 lower-case hex digits: BLAKE2s-256 of the canonical compact JSON (keys
// sorted, string-only "required" lists sorted), first 16 bytes.
std::string bridged_schema_hash(const json::Value& schema);
// The compact JSON a schema is rendered as: keys in byte order.
std::string schema_text(const json::Value& schema);

LoweredTool lower_tool_descriptor(const McpTool& tool, const LoweringContext& context);

// The lowered tool as {"bridge_metadata","descriptor","mcp_name","tool_id"},
// keys in byte order, compact.
std::string lowered_tool_json(const LoweredTool& lowered);

// Whether the text names a known package that fronts an outside service.
bool is_known_credentialed_mcp_server(std::string_view text);

// The operator's say over the credential label.
enum class CredentialOverride : uint8_t { Detect, Credentialed, NoCredentials };
// "--no-credentials lowers the credential status; pass --force to confirm"
// for NoCredentials without force. Only environment variable names are
// looked at, never their values.
Result<CredentialStatus, std::string> classify_credentials(
    std::string_view program, std::span<const std::string> args,
    std::span<const std::pair<std::string, std::string>> envs, CredentialOverride override_, bool force);

// True for a name that is empty after trimming Unicode white space.
bool is_blank_tool_name(std::string_view name);

}  // namespace orv::mcp
