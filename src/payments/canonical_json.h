// Canonical JSON of signed payment records: no whitespace, object members in
// byte order of their keys, integers only (anything the reader classes as a
// float is refused), strings with the minimal escapes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "payments/envelope_error.h"

namespace orv::payments {

// Appends the canonical form of `value` to `out`; on failure `out` holds
// an unspecified prefix.
Result<void, EnvelopeError> write_canonical_json(const json::Value& value, std::string& out);
Result<std::string, EnvelopeError> canonical_json(const json::Value& value);

// A number the reader classed as a float, shown in its shortest decimal form
// that reads back to it, without exponent (1.0 -> "1", 2^64 ->
// "18446744073709552000", -0.0 -> "-0").
std::string float_display(const json::Value& number);

struct SchemaId {
  std::string name;
  uint32_t version = 0;
  // Name before the last '@' (not empty); version an optional '+' then
  // digits, at most 2^32-1. Anything else: malformed_tag with the text.
  static Result<SchemaId, ObjectTagError> parse(std::string_view text);
};

Result<void, ObjectTagError> check_envelope_object_tag(std::string_view expected, std::string_view actual);

}  // namespace orv::payments
