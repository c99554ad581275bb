/*
 * Holds the out-of-line argument readers, which leave UTF-8 validation and JSON parsing to the
 * common library and only choose the parse options.
 */
#include "capi/args.h"

#include "common/codec.h"

namespace orv::capi {

bool is_utf8(std::string_view bytes) noexcept { return codec::valid_utf8(bytes); }

Result<json::Value, json::Error> parse_json_arg(std::string_view text, uint32_t max_depth) {
  json::ParseOptions options;
  options.duplicates = json::DuplicateKeys::LastWins;
  options.max_depth = max_depth;
  return json::parse(text, options);
}

}  // namespace orv::capi
