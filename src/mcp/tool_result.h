// The MCP result of one tool call as JSON, the JSON-Schema type checks a
// gateway applies to arguments, and the small text helpers of the invoke
// path.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace orv::mcp {

struct CallToolResult {
  std::vector<json::Value> content;
  bool is_error = false;
  std::optional<json::Value> structured_content;
  friend bool operator==(const CallToolResult&, const CallToolResult&) = default;
};

// {"content":[...],"isError":b[,"structuredContent":v]}, compact. Fails with
// "encode tool result: {}".
Result<std::string, std::string> call_tool_result_to_json(const CallToolResult& r);
// Reads "content" (an array), "isError" (true or false; absent is false) and
// "structuredContent" (null means absent).
Result<CallToolResult, json::Error> read_call_tool_result(std::string_view text);
// One text item holding the message, with isError set.
CallToolResult call_tool_result_from_error_text(std::string_view message);
// The "text" of every {"type":"text","text":...} item, concatenated.
std::string join_text_content(const std::vector<json::Value>& items);

// Whether `value` is of the JSON-Schema type `type_name`; an unknown name
// matches everything.
bool json_value_matches_type(std::string_view type_name, const json::Value& value);
// For messages: `string`, `string` or `null`, or "the declared type".
std::string describe_declared_types(const json::Value& declared);

}  // namespace orv::mcp
