/*
 * Converts tool results between their struct and JSON forms and supplies the type checks and texts
 * used around a call. Reading goes from text through json::read to decode_json, which fills the
 * struct field by field. Writing streams the same three fields back, in a fixed order. The
 * functions share no state, so they can be called in any order.
 */
#include "mcp/tool_result.h"

#include "common/json_record.h"
#include "mcp/bridged_tool.h"

namespace orv::mcp {

Result<std::string, std::string> call_tool_result_to_json(const CallToolResult& r) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("content").begin_array();
  for (const auto& item : r.content) w.value(item);
  w.end_array();
  w.key("isError").value(r.is_error);
  // An empty optional leaves the key out instead of writing null.
  if (r.structured_content) w.key("structuredContent").value(*r.structured_content);
  w.end_object();
  return out;
}

void decode_json(const json::Node& n, CallToolResult& out) {
  json::RecordReader r(n, "struct CallToolResult", 3);
  out.content = r.or_default<std::vector<json::Value>>("content");
  out.is_error = r.or_default<bool>("isError", false);
  out.structured_content = r.or_default<std::optional<json::Value>>("structuredContent");
}

Result<CallToolResult, json::Error> read_call_tool_result(std::string_view text) {
  return json::read<CallToolResult>(text, kBridgedReaderDepth);
}

CallToolResult call_tool_result_from_error_text(std::string_view message) {
  CallToolResult r;
  json::Value item(json::Object{});
  item.set("type", "text");
  item.set("text", message);
  r.content.push_back(std::move(item));
  r.is_error = true;
  return r;
}

std::string join_text_content(const std::vector<json::Value>& items) {
  std::string out;
  for (const auto& item : items) {
    const auto* type = item.find("type");
    const auto* text = item.find("text");
    // Items of another type, or whose text is not a string, are skipped. Texts join without a
    // separator: "a" and "b" give "ab".
    if (type && type->as_string() && *type->as_string() == "text" && text && text->as_string()) {
      out += *text->as_string();
    }
  }
  return out;
}

bool json_value_matches_type(std::string_view type_name, const json::Value& value) {
  if (type_name == "null") return value.is_null();
  if (type_name == "boolean") return value.is_bool();
  if (type_name == "integer") return value.is_unsigned() || value.is_signed();
  if (type_name == "number") return value.is_number();
  if (type_name == "string") return value.is_string();
  if (type_name == "array") return value.is_array();
  if (type_name == "object") return value.is_object();
  // Unknown names pass, so an unfamiliar schema type never rejects an argument.
  return true;
}

std::string describe_declared_types(const json::Value& declared) {
  if (const auto* s = declared.as_string()) return "`" + *s + "`";
  if (const auto* a = declared.as_array()) {
    std::string out;
    for (const auto& e : *a) {
      const auto* s = e.as_string();
      // Entries that are not strings are left out: ["string", 3, "null"] reads as string or null.
      if (!s) continue;
      if (!out.empty()) out += " or ";
      out += "`" + *s + "`";
    }
    return out;
  }
  return "the declared type";
}

}  // namespace orv::mcp
