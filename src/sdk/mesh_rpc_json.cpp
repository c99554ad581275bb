/*
 * Turns a JSON request into body bytes and builds the three error shapes a JSON call can end in.
 * The request is walked for unwritable numbers before any text is produced, so a refusal means no
 * bytes were made.
 */
#include "sdk/mesh_rpc_json.h"

#include <cmath>

namespace orv::sdk::detail {
namespace {

// The first value JSON cannot represent, as a path like "$.a[2]".
std::optional<std::string> unwritable(const json::Value& v, const std::string& at) {
  // Depth first, stopping at the first bad number: for {"a": [1, NaN]} the path grows from $ to
  // $.a to $.a[1], which is returned. Keys go into the path as they are, without quoting.
  if (v.is_float()) {
    if (!std::isfinite(*v.as_f64())) return at;
  } else if (const auto* a = v.as_array()) {
    for (size_t i = 0; i < a->size(); ++i) {
      if (auto bad = unwritable((*a)[i], at + "[" + std::to_string(i) + "]")) return bad;
    }
  } else if (const auto* o = v.as_object()) {
    for (const auto& m : *o) {
      if (auto bad = unwritable(m.value, at + "." + m.key)) return bad;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<uint8_t>, CallJsonError> encode_call_json(const json::Value& request) {
  if (auto bad = unwritable(request, "$")) {
    CallJsonError e;
    e.kind = CallJsonErrorKind::ClientEncode;
    e.message = "client encode: " + sdk_config_error("rpc codec encode: a NaN or infinite number at " + *bad +
                                                     " cannot be written as JSON")
                                        .message;
    return fail(std::move(e));
  }
  std::string text = json::to_string(request);
  return std::vector<uint8_t>(text.begin(), text.end());
}

CallJsonError call_json_decode_error(std::string_view json_error) {
  CallJsonError e;
  e.kind = CallJsonErrorKind::ClientDecode;
  e.message = "client decode: " + sdk_config_error("rpc codec decode: " + std::string(json_error)).message;
  return e;
}

CallJsonError call_json_call_error(rpc::RpcError rpc_error) {
  CallJsonError e;
  e.kind = CallJsonErrorKind::Call;
  // Copied before the next line moves the whole error, message included, into rpc.
  e.message = rpc_error.message;
  e.rpc = std::move(rpc_error);
  return e;
}

}  // namespace orv::sdk::detail
