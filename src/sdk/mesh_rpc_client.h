// One small client for the SDK's unary calls over mesh RPC: the raw-bytes
// shape the enrollment client uses, with the SDK's own error wrapping.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "mesh/rpc/mesh_rpc.h"

namespace orv::sdk {

enum class SdkErrorKind { Configuration, Adapter };
// "invalid configuration: {}" / "adapter error: {}".
struct SdkError : AreaError<SdkErrorKind> {};
SdkError sdk_config_error(std::string_view message);
SdkError sdk_adapter_error(std::string_view message);

struct MeshRpcClient {
  // One unary call; the core's result unchanged.
  static asio::awaitable<mesh::RpcCallResult> typed_call(std::shared_ptr<mesh::MeshNode> node, uint64_t target,
                                                        std::string service, std::vector<uint8_t> body,
                                                        mesh::RpcCallOptions options = {});
  // The response body, or "invalid configuration: call: {rpc error}" for any
  // failure, a non-success status included.
  static asio::awaitable<Result<std::vector<uint8_t>, SdkError>> call_bytes(std::shared_ptr<mesh::MeshNode> node,
                                                                           uint64_t target, std::string service,
                                                                           std::vector<uint8_t> body,
                                                                           mesh::RpcCallOptions options = {});
};

}  // namespace orv::sdk
