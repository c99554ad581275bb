// Mesh RPC from Python: MeshRpc and AsyncMeshRpc (calls in rpc_calls.cpp),
// the serving side, the observer and the metrics snapshot (rpc_serve.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/function.h"
#include "core/module_builder.h"
#include "core/py_class.h"
#include "core/runtime_guard.h"
#include "mesh/mesh_node.h"
#include "mesh/rpc/mesh_rpc.h"
#include "org/org_admission.h"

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

// Handles of org calls: the classes MeshRpc's calls return, whose later
// failures are told in the org vocabulary.
struct OrgCallContext {
  std::shared_ptr<RuntimeGuard> guard;       // blocking handles wait on its runtime
  std::shared_ptr<orv::mesh::MeshNode> node;  // awaited handles cancel through it
  uint64_t token = 0;
  bool sync = true;
};
Ref org_stream_object(orv::mesh::RpcStream s, const OrgCallContext& c);
Ref org_client_stream_object(orv::mesh::ClientStreamCall call, const OrgCallContext& c);
Ref org_duplex_object(orv::mesh::DuplexCall call, const OrgCallContext& c);

// The next cancel token of the process: 1, 2, 3, ...; 0 is never drawn and
// means "no token". Shared by every call path that mints one.
uint64_t draw_cancel_token();

// The three streaming shapes a Python handler can serve.
enum class ServeShape { Unary, Streaming, ClientStream, Duplex };

// The serving side's methods, shared by both classes. `coroutines` selects
// the asynchronous adapter for `async def` handlers (AsyncMeshRpc only).
Ref rpc_serve(MeshRpcValue& self, Args& a, bool coroutines, ServeShape shape = ServeShape::Unary);
// Registers a Python handler as an org-protected service of `shape`: the
// handler gets the verified caller dict first, its failures answer in the
// org forms, and it is waited for `timeout_ms` (none: 60 s; 0: 2^32 - 1 s).
// `coroutine` selects the handler loop for an `async def` streaming
// handler. `exported`: a subnet-exported service, whose every failure
// without an application status answers 0x8001. Errors are the serving
// layer's.
Result<orv::mesh::ServeHandle, rpc::ServeError> serve_org_handler(const MeshRpcValue& mesh, std::string service,
                                                                  orv::org::ServiceRegistration registration,
                                                                  PyObject* handler, std::optional<uint64_t> timeout_ms,
                                                                  ServeShape shape, bool coroutine,
                                                                  bool exported = false);
// inspect.iscoroutinefunction(handler); any failure counts as false.
bool is_coroutine_function(PyObject* handler);
Ref rpc_set_observer(MeshRpcValue& self, Args& a);
Ref rpc_metrics_snapshot(MeshRpcValue& self);

// ServeHandle, RpcCallEvent, ServiceMetrics, RpcMetricsSnapshot.
void register_serve_classes(ModuleBuilder& m);
// OrgServeHandle, serve_org .. serve_org_duplex (rpc_org_serve.cpp).
void register_org_serve(ModuleBuilder& m);
// serve_subnet_exported, first of the subnet functions.
void register_subnet_exported_serve(ModuleBuilder& m);
// MeshRpc .. RpcMetricsSnapshot, in the module's order.
void register_rpc_classes(ModuleBuilder& m);

}  // namespace orv::py::mesh
