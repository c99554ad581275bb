// JSON calls over mesh RPC: the request value is written as JSON, the reply
// body read back into the caller's type. Kept apart from mesh_rpc_client.h so
// the byte-level callers do not pull in the JSON reader.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/json_record.h"
#include "sdk/mesh_rpc_client.h"

namespace orv::sdk {

enum class CallJsonErrorKind {
  ClientEncode,  // "client encode: invalid configuration: rpc codec encode: {}"
  Call,          // the RPC error's own text; `rpc` holds it
  ClientDecode,  // "client decode: invalid configuration: rpc codec decode: {}"
};
struct CallJsonError : AreaError<CallJsonErrorKind> {
  std::optional<rpc::RpcError> rpc;  // Call
};

namespace detail {
// The request as JSON text; refuses what JSON cannot hold (a NaN or an
// infinity would otherwise be sent as null).
Result<std::vector<uint8_t>, CallJsonError> encode_call_json(const json::Value& request);
CallJsonError call_json_decode_error(std::string_view json_error);
CallJsonError call_json_call_error(rpc::RpcError e);
}  // namespace detail

// One unary call carrying `request` as JSON, whose reply body is decoded as
// a `Response` (any type json::read accepts, json::Value included).
template <class Response>
asio::awaitable<Result<Response, CallJsonError>> call_json(std::shared_ptr<mesh::MeshNode> node, uint64_t target,
                                                           std::string service, const json::Value& request,
                                                           mesh::RpcCallOptions options = {}) {
  auto body = detail::encode_call_json(request);
  if (!body) co_return fail(std::move(body.error()));
  auto reply = co_await MeshRpcClient::typed_call(std::move(node), target, std::move(service), std::move(*body),
                                                  std::move(options));
  if (!reply) co_return fail(detail::call_json_call_error(std::move(reply.error())));
  auto decoded =
      json::read<Response>(std::string_view(reinterpret_cast<const char*>(reply->body.data()), reply->body.size()));
  if (!decoded) co_return fail(detail::call_json_decode_error(decoded.error().to_string()));
  co_return std::move(*decoded);
}

}  // namespace orv::sdk
