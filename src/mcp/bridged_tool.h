// The record that describes one bridged tool on the mesh, as the describe
// service writes it and the serve side reads it back. The reader is lenient
// where providers of other versions may differ (unknown members, optional
// members, free-text labels) and strict where a record would be unusable.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "mcp/lowering.h"

namespace orv::json {
class Node;
class Writer;
}  // namespace orv::json

namespace orv::mcp {

struct BridgedToolInfo {
  std::string tool_id;
  std::string name;
  std::optional<std::string> description;
  json::Value input_schema;
  std::optional<json::Value> output_schema;
  std::string version;
  std::string compat_tier;
  std::string credential_status;
  std::string substitutability;
  std::string visibility;
  std::string invocation_scope;
  std::string schema_hash;
  std::optional<std::string> pricing_terms;

  // "bridged tool {id} has a malformed {input|output} schema: {reader message}"
  static Result<BridgedToolInfo, std::string> from_lowered(const LoweredTool& lowered);
  friend bool operator==(const BridgedToolInfo&, const BridgedToolInfo&) = default;
};

// One compact object, members in declaration order, absent optionals left out.
void write_bridged_tool(json::Writer& w, const BridgedToolInfo& t);
std::string bridged_tool_json(const BridgedToolInfo& t);

// Record readers for the typed-record machinery: a list of records, and
// the two small readers a tool-call result needs.
void decode_json(const json::Node& n, BridgedToolInfo& out);
struct BridgedToolList {
  std::vector<BridgedToolInfo> tools;
};
void decode_json(const json::Node& n, BridgedToolList& out);

// The "tools" value alone, from JSON text (a sequence of records).
Result<std::vector<BridgedToolInfo>, json::Error> read_bridged_tools(std::string_view text);
// Any JSON array, elements of any type.
Result<std::vector<json::Value>, json::Error> read_json_value_array(std::string_view text);
// The literal true or false.
Result<bool, json::Error> read_json_bool(std::string_view text);

// Documents are refused past this many nested levels, counted from the top.
inline constexpr uint32_t kBridgedReaderDepth = 127;

}  // namespace orv::mcp
