/*
 * Turns raw arguments into core identity values and core token errors into the module's
 * exceptions. The converters throw at the first bad input, so their callers continue only with
 * values that parsed. Tokens go through token_arg on the way in and token_bytes on the way out,
 * while debug_quoted prepares names for error texts.
 */
#include "identity/conversions.h"

#include <cstdio>

#include "core/error_envelopes.h"
#include "identity/scope_names.h"
#include "wire/channel_name.h"
#include "wire/utf8.h"

namespace orv::py::identity {

namespace core = orv::identity;

core::EntityId entity_id_arg(Bytes bytes) {
  if (bytes.size() != core::EntityId::kSize) {
    throw identity_error("entity_id must be 32 bytes, got " + std::to_string(bytes.size()));
  }
  // The fixed-size view needs at least kSize bytes, which the test above ensures.
  return core::EntityId(bytes.first<core::EntityId::kSize>());
}

std::uint32_t scope_bits_arg(const std::vector<std::string>& names) {
  std::uint32_t bits = 0;
  for (const std::string& name : names) {
    auto bit = core::scope_bit(name);
    if (!bit) {
      throw identity_error("unknown scope " + debug_quoted(name) +
                           "; expected publish | subscribe | admin | delegate | wildcard");
    }
    // A repeated name changes nothing, and an empty list yields 0.
    bits |= *bit;
  }
  return bits;
}

std::uint64_t channel_hash_arg(std::string_view channel) {
  auto name = orv::wire::ChannelName::parse(channel);
  if (!name) throw identity_error("invalid channel name: " + name.error().to_string());
  return name->hash();
}

core::PermissionToken token_arg(Bytes bytes) {
  auto token = core::PermissionToken::from_bytes(bytes);
  if (!token) throw token_error_of(token.error());
  return *token;
}

Error token_error_of(const core::TokenError& e) { return token_error(core::token_error_kind_name(e.kind)); }

Ref token_bytes(const core::PermissionToken& token) {
  auto wire = token.to_bytes();
  return bytes(wire);
}

std::string debug_quoted(std::string_view utf8) {
  std::string out = "\"";
  // next() advances pos by one code point, so the loop has no increment of its own; each
  // `continue` below moves on to the following code point.
  for (std::size_t pos = 0; pos < utf8.size();) {
    char32_t c = orv::wire::utf8::next(utf8, pos);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c == ' ' || Py_UNICODE_ISPRINTABLE(static_cast<Py_UCS4>(c))) {
      orv::wire::utf8::append(out, c);
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    }
  }
  out += '"';
  return out;
}

}  // namespace orv::py::identity
