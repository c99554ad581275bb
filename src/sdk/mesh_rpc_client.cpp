/*
 * Sends one unary call through the mesh RPC layer and shapes its failure for SDK callers.
 * call_bytes runs on top of typed_call, which keeps the RPC error as it came, while call_bytes
 * folds that error into a configuration error's text.
 */
#include "sdk/mesh_rpc_client.h"

namespace orv::sdk {

SdkError sdk_config_error(std::string_view message) {
  SdkError e;
  e.kind = SdkErrorKind::Configuration;
  e.message = "invalid configuration: " + std::string(message);
  return e;
}

SdkError sdk_adapter_error(std::string_view message) {
  SdkError e;
  e.kind = SdkErrorKind::Adapter;
  e.message = "adapter error: " + std::string(message);
  return e;
}

asio::awaitable<mesh::RpcCallResult> MeshRpcClient::typed_call(std::shared_ptr<mesh::MeshNode> node, uint64_t target,
                                                               std::string service, std::vector<uint8_t> body,
                                                               mesh::RpcCallOptions options) {
  // The MeshRpc object lives in this coroutine's frame, so it and the node it was given last until
  // the awaited call ends.
  mesh::MeshRpc rpc(std::move(node));
  auto shared = std::make_shared<const std::vector<uint8_t>>(std::move(body));
  co_return co_await rpc.call_unary(target, std::move(service), std::move(shared), std::move(options));
}

asio::awaitable<Result<std::vector<uint8_t>, SdkError>> MeshRpcClient::call_bytes(
    std::shared_ptr<mesh::MeshNode> node, uint64_t target, std::string service, std::vector<uint8_t> body,
    mesh::RpcCallOptions options) {
  auto r = co_await typed_call(std::move(node), target, std::move(service), std::move(body), std::move(options));
  // The RPC error's kind is dropped here; a caller that must tell failures apart needs typed_call.
  if (!r) co_return fail(sdk_config_error("call: " + r.error().message));
  co_return std::move(r->body);
}

}  // namespace orv::sdk
