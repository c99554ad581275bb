/*
 * Builds, writes and reads the record that describes one bridged tool. from_lowered makes a record
 * from a lowered tool by parsing its schema texts and looking up its labels in the bridge
 * metadata; write_bridged_tool emits the record and decode_json reads it back. Writer and reader
 * each list the member names, so a new member has to be added to both. The three read functions at
 * the end share one pattern: json::read decodes into a small wrapper type, and the wrapped value
 * is handed out.
 */
#include "mcp/bridged_tool.h"

#include "common/json_record.h"

namespace orv::mcp {
namespace {

constexpr std::string_view kExpecting = "struct BridgedToolInfo";

Result<json::Value, std::string> parse_schema(const std::string& tool_id, const std::optional<std::string>& text,
                                              std::string_view which) {
  // An absent schema becomes an empty object, so from_lowered can always fill input_schema. It
  // calls this for the output schema only when there is text, which keeps an absent output schema
  // absent.
  if (!text) return json::Value(json::Object{});
  auto v = json::parse(*text);
  if (!v) {
    return fail("bridged tool " + tool_id + " has a malformed " + std::string(which) +
                " schema: " + v.error().to_string());
  }
  return std::move(*v);
}

std::string label(const LoweredTool& l, std::string_view suffix) {
  // A label missing from the metadata yields an empty string, not an error; the writer still emits
  // it, because the reader requires the label members.
  auto it = l.bridge_metadata.find(tool_metadata_key(l.tool_id(), suffix));
  return it == l.bridge_metadata.end() ? std::string() : it->second;
}

}  // namespace

Result<BridgedToolInfo, std::string> BridgedToolInfo::from_lowered(const LoweredTool& lowered) {
  const auto& d = lowered.descriptor;
  auto input = parse_schema(d.tool_id, d.input_schema, "input");
  if (!input) return fail(std::move(input.error()));
  std::optional<json::Value> output;
  if (d.output_schema) {
    auto o = parse_schema(d.tool_id, d.output_schema, "output");
    if (!o) return fail(std::move(o.error()));
    output = std::move(*o);
  }
  BridgedToolInfo t;
  t.tool_id = d.tool_id;
  t.name = d.name;
  t.description = d.description;
  // The hash has to be taken here: the next line moves the parsed value out of input.
  t.schema_hash = bridged_schema_hash(*input);
  t.input_schema = std::move(*input);
  t.output_schema = std::move(output);
  t.version = d.version;
  t.compat_tier = label(lowered, "compat_tier");
  t.credential_status = label(lowered, "credential_status");
  t.substitutability = label(lowered, "substitutability");
  t.visibility = label(lowered, "visibility");
  t.invocation_scope = label(lowered, "invocation_scope");
  t.pricing_terms = d.pricing_terms;
  return t;
}

void write_bridged_tool(json::Writer& w, const BridgedToolInfo& t) {
  w.begin_object();
  w.key("tool_id").value(t.tool_id);
  w.key("name").value(t.name);
  if (t.description) w.key("description").value(*t.description);
  w.key("input_schema").value(t.input_schema, true);
  if (t.output_schema) w.key("output_schema").value(*t.output_schema, true);
  w.key("version").value(t.version);
  w.key("compat_tier").value(t.compat_tier);
  w.key("credential_status").value(t.credential_status);
  w.key("substitutability").value(t.substitutability);
  w.key("visibility").value(t.visibility);
  w.key("invocation_scope").value(t.invocation_scope);
  w.key("schema_hash").value(t.schema_hash);
  if (t.pricing_terms) w.key("pricing_terms").value(*t.pricing_terms);
  w.end_object();
}

std::string bridged_tool_json(const BridgedToolInfo& t) {
  std::string out;
  json::Writer w(out);
  write_bridged_tool(w, t);
  return out;
}

void decode_json(const json::Node& n, BridgedToolInfo& out) {
  const auto& v = n.value();
  // A value that is neither an object nor an array is reported on the node, and out stays as it
  // was.
  if (!v.is_object() && !v.is_array()) {
    n.invalid_type(kExpecting);
    return;
  }
  // 13 is the number of member reads that follow; it changes with them.
  json::RecordReader r(n, kExpecting, 13);
  out.tool_id = r.required<std::string>("tool_id");
  out.name = r.required<std::string>("name");
  out.description = r.optional<std::string>("description");
  out.input_schema = r.required<json::Value>("input_schema");
  out.output_schema = r.optional<json::Value>("output_schema");
  out.version = r.required<std::string>("version");
  out.compat_tier = r.required<std::string>("compat_tier");
  out.credential_status = r.required<std::string>("credential_status");
  out.substitutability = r.required<std::string>("substitutability");
  out.visibility = r.required<std::string>("visibility");
  out.invocation_scope = r.required<std::string>("invocation_scope");
  // A record without a hash decodes with an empty string. tool_fingerprint hashes input_schema
  // afresh, so it does not depend on this member.
  out.schema_hash = r.or_default<std::string>("schema_hash");
  out.pricing_terms = r.or_default<std::optional<std::string>>("pricing_terms");
}

void decode_json(const json::Node& n, BridgedToolList& out) { decode_json(n, out.tools); }

Result<std::vector<BridgedToolInfo>, json::Error> read_bridged_tools(std::string_view text) {
  auto r = json::read<BridgedToolList>(text, kBridgedReaderDepth);
  if (!r) return fail(std::move(r.error()));
  return std::move(r->tools);
}

namespace {
// Gives json::read a type of this namespace to decode into; its decode_json hands the node on to
// the json overload for the vector.
struct ValueArray {
  std::vector<json::Value> values;
};
void decode_json(const json::Node& n, ValueArray& out) { json::decode_json(n, out.values); }
struct Bool {
  bool value = false;
};
void decode_json(const json::Node& n, Bool& out) { json::decode_json(n, out.value); }
}  // namespace

Result<std::vector<json::Value>, json::Error> read_json_value_array(std::string_view text) {
  auto r = json::read<ValueArray>(text, kBridgedReaderDepth);
  if (!r) return fail(std::move(r.error()));
  return std::move(r->values);
}

Result<bool, json::Error> read_json_bool(std::string_view text) {
  auto r = json::read<Bool>(text, kBridgedReaderDepth);
  if (!r) return fail(std::move(r.error()));
  return r->value;
}

}  // namespace orv::mcp
