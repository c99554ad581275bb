/*
 * Converts between a position map and its text form. Decoding goes through base64, JSON and then
 * the shard keys, and a failure at any stage becomes an InvalidCursor error carrying a message for
 * that stage. Value types are checked for the whole object before the first key is parsed, and a
 * partly good cursor yields an error, not the entries read so far.
 */
#include "bus/cursor.h"

#include <optional>

#include "common/base64.h"
#include "common/json.h"

namespace orv::bus {
namespace {

std::string quote_text(std::string_view s) {
  std::string out;
  json::append_quoted(out, s);
  return out;
}

// Accepts a leading plus and leading zeros, so that decode can tell a key that is merely
// non-canonical from one that is no valid number. The limit is tested after each digit, so v is at
// most 65535 before a step and 655359 after it, well inside 32 bits.
std::optional<uint16_t> parse_u16(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

std::string kind_text(const json::Value& v, std::string_view source) {
  switch (v.kind()) {
    case json::Value::Kind::Null: return "null";
    case json::Value::Kind::Bool: return std::string("boolean `") + (*v.as_bool() ? "true" : "false") + "`";
    case json::Value::Kind::Unsigned:
    case json::Value::Kind::Signed: return "integer `" + std::string(json::source_of(source, v)) + "`";
    case json::Value::Kind::Float: return "floating point `" + std::string(json::source_of(source, v)) + "`";
    case json::Value::Kind::String: return "string";
    case json::Value::Kind::Array: return "sequence";
    case json::Value::Kind::Object: return "map";
  }
  return "value";
}

// The reader's message for a value of the wrong type, at the end of it.
std::string type_error(std::string_view source, const json::Value& v, std::string_view expected) {
  json::Error e;
  e.category = json::ErrorCategory::Data;
  e.message = "invalid type: " + kind_text(v, source) + ", expected " + std::string(expected);
  auto pos = json::position_of(source, v.span().end);
  e.line = pos.line;
  e.column = pos.column;
  return e.to_string();
}

}  // namespace

Result<PositionMap, BusError> CompositeCursor::decode(std::string_view text) {
  auto bytes = base64::decode(text);
  if (!bytes) return fail(BusError::invalid_cursor(bytes.error()));
  const std::string_view json_text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto doc = json::parse(json_text);
  if (!doc) return fail(BusError::invalid_cursor(doc.error().to_string()));
  const auto* members = doc->as_object();
  if (!members) return fail(BusError::invalid_cursor(type_error(json_text, *doc, "a map")));
  // A separate pass, so a wrong value type is reported even when an earlier member has a bad key.
  for (const auto& m : *members)
    if (!m.value.is_string()) return fail(BusError::invalid_cursor(type_error(json_text, m.value, "a string")));

  PositionMap out;
  out.reserve(members->size());
  for (const auto& m : *members) {
    auto shard = parse_u16(m.key);
    if (!shard) return fail(BusError::invalid_cursor("shard key " + quote_text(m.key) + " is not a valid u16"));
    const std::string canonical = std::to_string(*shard);
    // Printing the number back and comparing refuses other spellings: 07 and +7 both print as 7.
    // Each shard thus has one accepted key.
    if (canonical != m.key) {
      return fail(BusError::invalid_cursor("non-canonical shard key " + quote_text(m.key) + " (parses to " + canonical +
                                           ", canonical form is " + canonical + ")"));
    }
    if (!out.emplace(*shard, std::make_shared<const std::string>(*m.value.as_string())).second)
      return fail(BusError::invalid_cursor("duplicate shard key " + canonical + " after canonicalization"));
  }
  return out;
}

Result<std::string, BusError> CompositeCursor::encode(const PositionMap& positions) {
  std::string text;
  json::Writer w(text);
  w.begin_object();
  // Each position must be non-null, as it is dereferenced here; an empty map gives {}.
  for (const auto& [shard, pos] : positions) {
    w.key(std::to_string(shard));
    w.value(std::string_view(*pos));
  }
  w.end_object();
  return base64::encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace orv::bus
