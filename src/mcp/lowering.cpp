/*
 * Turns an MCP tool description into a mesh descriptor plus string metadata, and judges how a
 * server's command line touches credentials. Tool JSON is decoded into McpTool;
 * lower_tool_descriptor then derives the tool id first, because the metadata keys are built from
 * it, and serializes the schemas with sorted keys. Credential classification is separate: its
 * result reaches lowering through LoweringContext. The functions keep no shared mutable state, so
 * the same input gives the same ids, hashes and JSON.
 */
#include "mcp/lowering.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "common/hash.h"
#include "common/hex.h"
#include "common/json_record.h"

namespace orv::mcp {
namespace {

constexpr size_t kMaxToolId = 200;
constexpr size_t kSanitizedPrefix = 193;  // 200 - '_' - six hex digits

// Next Unicode scalar of valid UTF-8 (the JSON reader only yields valid
// text); a stray byte counts as one scalar of its own.
char32_t next_scalar(std::string_view s, size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  // A sequence cut off by the end of the text falls back to one byte, so the loop below stays in
  // bounds and i still advances. Callers must pass i < s.size().
  if (i + n > s.size()) n = 1;
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  // Each continuation byte adds six bits: E2 80 83 starts as 2, becomes 0x80, then 0x2003, which
  // is_unicode_space accepts.
  for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n;
  return c;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decides whether an MCP name can serve as a tool id unchanged. Uppercase letters fail, so "Echo"
// gets a derived id while "fs/read.v1" is kept.
bool channel_safe(std::string_view name) {
  if (name.empty() || name.size() > kMaxToolId) return false;
  if (name.front() == '/' || name.back() == '/' || name.find("//") != std::string_view::npos) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '/' || c == '_';
    if (!ok) return false;
  }
  // Only whole segments count: "a/../b" is refused, "a..b" passes. After the last segment start
  // becomes size + 1, which ends the loop.
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const auto seg = name.substr(start, end - start);
    if (seg == "." || seg == "..") return false;
    start = end + 1;
  }
  return true;
}

// Canonical form for hashing: a string-only "required" list is sorted; key
// order is left to the writer's sorted mode.
json::Value canonical(const json::Value& v, bool under_required) {
  if (const auto* a = v.as_array()) {
    json::Array out;
    out.reserve(a->size());
    for (const auto& e : *a) out.push_back(canonical(e, false));
    // The order of a "required" list carries no meaning in JSON Schema, so it must not affect the
    // hash. A list with any non-string element keeps its order, which also keeps the as_string()
    // dereferences below valid.
    if (under_required && std::all_of(out.begin(), out.end(), [](const json::Value& e) { return e.is_string(); })) {
      std::sort(out.begin(), out.end(),
                [](const json::Value& x, const json::Value& y) { return *x.as_string() < *y.as_string(); });
    }
    return out;
  }
  if (const auto* o = v.as_object()) {
    json::Object out;
    out.reserve(o->size());
    for (const auto& m : *o) out.push_back(json::Member{m.key, canonical(m.value, m.key == "required"), {}});
    return out;
  }
  return v;
}

}  // namespace

std::string_view credential_status_label(CredentialStatus s) {
  switch (s) {
    case CredentialStatus::Credentialed: return "credentialed";
    case CredentialStatus::ExternalApi: return "external_api";
    case CredentialStatus::Unknown: return "unknown";
    case CredentialStatus::None: return "none";
  }
  return "unknown";
}

// Inverts credential_status_label by comparing against each label, case-sensitively. A new status
// must be added to this list too, or its label will not read back.
std::optional<CredentialStatus> credential_status_from_label(std::string_view label) {
  for (auto s : {CredentialStatus::Credentialed, CredentialStatus::ExternalApi, CredentialStatus::Unknown,
                 CredentialStatus::None}) {
    if (credential_status_label(s) == label) return s;
  }
  return std::nullopt;
}

void decode_json(const json::Node& n, McpTool& out) {
  json::RecordReader r(n, "struct Tool", 5);
  out.name = r.required<std::string>("name");
  out.title = r.optional<std::string>("title");
  out.description = r.optional<std::string>("description");
  out.input_schema = r.or_default<json::Value>("inputSchema");
  out.output_schema = r.optional<json::Value>("outputSchema");
}

Result<McpTool, json::Error> read_mcp_tool(std::string_view text) { return json::read<McpTool>(text); }

std::string tool_metadata_key(std::string_view tool_id, std::string_view suffix) {
  std::string k = "tool::";
  k.append(tool_id).append("::").append(suffix);
  return k;
}

// A channel-safe name is returned as is. Any other becomes a readable prefix plus a hash of the
// full name: "Get File" gives "get_file_" and six hex digits. The hash separates names whose
// prefixes coincide, such as "Get File" and "get file", though 24 bits do not rule out a
// collision.
std::string derive_tool_id(std::string_view mcp_name) {
  if (channel_safe(mcp_name)) return std::string(mcp_name);
  std::string id;
  // Each scalar adds exactly one ASCII byte, so the prefix stops at 193 bytes and the id never
  // exceeds kMaxToolId. Dots and slashes also become '_' here, although channel_safe permits them.
  for (size_t i = 0; i < mcp_name.size() && id.size() < kSanitizedPrefix;) {
    const char32_t c = next_scalar(mcp_name, i);
    if (c >= 'A' && c <= 'Z') id.push_back(static_cast<char>(c - 'A' + 'a'));
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') id.push_back(static_cast<char>(c));
    else id.push_back('_');
  }
  std::string input(mcp_name);
  // The trailing byte and the zero seeds are part of the id format; changing either renames every
  // tool with a derived id.
  input.push_back(static_cast<char>(0xFF));
  const uint64_t h = hash::siphash13(0, 0, hash::Bytes(reinterpret_cast<const uint8_t*>(input.data()), input.size()));
  char digits[8];
  // The mask keeps the value to six digits, which with the terminator fit the eight-byte buffer.
  std::snprintf(digits, sizeof digits, "%06llx", static_cast<unsigned long long>(h & 0xFFFFFF));
  id.push_back('_');
  id.append(digits, 6);
  return id;
}

std::string schema_text(const json::Value& schema) {
  return json::to_string(schema, json::WriteOptions{json::Style::Compact, true});
}

// Hashes the canonical text and keeps the first 16 digest bytes, giving 32 hex digits. Schemas
// differing only in key order or in the order of a "required" string list hash alike.
std::string bridged_schema_hash(const json::Value& schema) {
  const std::string text = schema_text(canonical(schema, false));
  const auto digest = hash::blake2s(hash::Bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  return hex::encode(std::span<const uint8_t>(digest.data(), 16));
}

LoweredTool lower_tool_descriptor(const McpTool& tool, const LoweringContext& context) {
  LoweredTool out;
  auto& d = out.descriptor;
  d.tool_id = derive_tool_id(tool.name);
  d.name = tool.title ? *tool.title : tool.name;
  d.version = context.server_version.empty() ? "0" : context.server_version;
  d.description = tool.description;
  d.input_schema = schema_text(tool.input_schema);
  if (tool.output_schema) d.output_schema = schema_text(*tool.output_schema);
  // Prices are looked up by the original MCP name, not the derived tool id.
  if (auto it = context.pricing.find(tool.name); it != context.pricing.end()) d.pricing_terms = it->second;
  d.stateless = false;
  d.streaming = false;
  d.estimated_time_ms = 0;
  d.node_count = 0;
  out.mcp_name = tool.name;
  auto& m = out.bridge_metadata;
  m[tool_metadata_key(d.tool_id, "compat_tier")] = std::string(kCompatTier);
  m[tool_metadata_key(d.tool_id, "credential_status")] = std::string(credential_status_label(context.credential_status));
  m[tool_metadata_key(d.tool_id, "substitutability")] =
      std::string(context.substitutable ? kProviderEquivalent : kProviderLocal);
  m[tool_metadata_key(d.tool_id, "visibility")] = std::string(kVisibility);
  m[tool_metadata_key(d.tool_id, "invocation_scope")] = std::string(kInvocationScope);
  if (d.pricing_terms) m[tool_metadata_key(d.tool_id, "pricing_terms")] = *d.pricing_terms;
  return out;
}

std::string lowered_tool_json(const LoweredTool& lowered) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("bridge_metadata").begin_object();
  for (const auto& [k, v] : lowered.bridge_metadata) w.key(k).value(v);
  w.end_object();
  w.key("descriptor");
  mesh::write_descriptor(w, lowered.descriptor, true);
  w.key("mcp_name").value(lowered.mcp_name);
  w.key("tool_id").value(lowered.tool_id());
  w.end_object();
  return out;
}

// Matches anywhere in the text, ignoring ASCII case, so a package path or version suffix around
// the server name does not hide it.
bool is_known_credentialed_mcp_server(std::string_view text) {
  static constexpr std::array<std::string_view, 8> kKnown = {
      "server-github", "server-gitlab", "server-slack",  "server-brave-search",
      "server-google-maps", "server-sentry", "server-linear", "server-notion"};
  std::string lower(text);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::any_of(kKnown.begin(), kKnown.end(),
                     [&](std::string_view k) { return lower.find(k) != std::string::npos; });
}

// Checks run from strongest to weakest: explicit override, environment names, then known servers
// in the program or its arguments. A known server given a token variable is therefore
// Credentialed, not ExternalApi.
Result<CredentialStatus, std::string> classify_credentials(
    std::string_view program, std::span<const std::string> args,
    std::span<const std::pair<std::string, std::string>> envs, CredentialOverride override_, bool force) {
  if (override_ == CredentialOverride::Credentialed) return CredentialStatus::Credentialed;
  if (override_ == CredentialOverride::NoCredentials) {
    if (force) return CredentialStatus::None;
    return fail(std::string("--no-credentials lowers the credential status; pass --force to confirm"));
  }
  static constexpr std::array<std::string_view, 14> kWords = {
      "TOKEN", "SECRET", "PASSWORD", "PASSWD", "CREDENTIAL", "APIKEY", "API_KEY",
      "ACCESS_KEY", "PRIVATE_KEY", "AUTH", "BEARER", "SESSION", "COOKIE", "KEY"};
  // Only variable names are examined, never their values. Words match as substrings of the
  // uppercased name, so "db_password" counts.
  for (const auto& [name, value] : envs) {
    (void)value;
    std::string upper(name);
    for (auto& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    for (auto w : kWords) {
      if (upper.find(w) != std::string::npos) return CredentialStatus::Credentialed;
    }
  }
  if (is_known_credentialed_mcp_server(program)) return CredentialStatus::ExternalApi;
  for (const auto& a : args) {
    if (is_known_credentialed_mcp_server(a)) return CredentialStatus::ExternalApi;
  }
  // Finding nothing proves nothing, so the answer is Unknown; None comes only from the forced
  // override.
  return CredentialStatus::Unknown;
}

// An empty name counts as blank, since the loop finds no non-space scalar.
bool is_blank_tool_name(std::string_view name) {
  for (size_t i = 0; i < name.size();) {
    if (!is_unicode_space(next_scalar(name, i))) return false;
  }
  return true;
}

}  // namespace orv::mcp
