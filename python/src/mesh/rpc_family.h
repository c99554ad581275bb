// Mesh RPC from Python: MeshRpc and AsyncMeshRpc (calls in rpc_calls.cpp),
// the serving side, the observer and the metrics snapshot (rpc_serve.cpp).
#pragma once

#include <memory>

#include "core/function.h"
#include "core/module_builder.h"
#include "core/py_class.h"
#include "core/runtime_guard.h"
#include "mesh/mesh_node.h"
#include "mesh/mesh_rpc.h"

namespace orv::py::mesh {

// What MeshRpc and AsyncMeshRpc hold: the node and the mesh object's runtime
// guard; nothing changes after construction.
struct MeshRpcValue {
  std::shared_ptr<RuntimeGuard> guard;
  std::shared_ptr<orv::mesh::MeshNode> node;
};

const Class<MeshRpcValue>& mesh_rpc_class();
const Class<MeshRpcValue>& async_mesh_rpc_class();

// The options of a streaming call read from `opts`. A synchronous opening
// also reads the cancel keys and binds a Cancellable for the call's whole
// life; an asynchronous one always draws a fresh token.
orv::mesh::RpcCallOptions stream_call_options(const std::shared_ptr<orv::mesh::MeshNode>& node, PyObject* opts,
                                              bool sync);
void cancel_call_token(orv::mesh::MeshNode& node, uint64_t token);
// The module's RPC exception for a failed call.
Error rpc_error_exception(const orv::rpc::RpcError& e);

// Streaming calls (rpc_stream_calls.cpp): `sync` selects MeshRpc's blocking
// form, else AsyncMeshRpc's awaitable.
Ref rpc_call_streaming(MeshRpcValue& self, Args& a, bool routed, bool sync);
Ref rpc_call_client_stream(MeshRpcValue& self, Args& a, bool sync);
Ref rpc_call_duplex(MeshRpcValue& self, Args& a, bool sync);
void register_stream_call_classes(ModuleBuilder& m);

// The three streaming shapes a Python handler can serve.
enum class ServeShape { Unary, Streaming, ClientStream, Duplex };

// The serving side's methods, shared by both classes. `coroutines` selects
// the asynchronous adapter for `async def` handlers (AsyncMeshRpc only).
Ref rpc_serve(MeshRpcValue& self, Args& a, bool coroutines, ServeShape shape = ServeShape::Unary);
Ref rpc_set_observer(MeshRpcValue& self, Args& a);
Ref rpc_metrics_snapshot(MeshRpcValue& self);

// ServeHandle, RpcCallEvent, ServiceMetrics, RpcMetricsSnapshot.
void register_serve_classes(ModuleBuilder& m);
// MeshRpc .. RpcMetricsSnapshot, in the module's order.
void register_rpc_classes(ModuleBuilder& m);

}  // namespace orv::py::mesh
