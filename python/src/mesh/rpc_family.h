// Mesh RPC from Python: MeshRpc and AsyncMeshRpc (calls in rpc_calls.cpp),
// the serving side, the observer and the metrics snapshot (rpc_serve.cpp).
#pragma once

#include <memory>

#include "core/function.h"
#include "core/module_builder.h"
#include "core/py_class.h"
#include "core/runtime_guard.h"
#include "mesh/mesh_node.h"

namespace orv::py::mesh {

// What MeshRpc and AsyncMeshRpc hold: the node and the mesh object's runtime
// guard; nothing changes after construction.
struct MeshRpcValue {
  std::shared_ptr<RuntimeGuard> guard;
  std::shared_ptr<orv::mesh::MeshNode> node;
};

const Class<MeshRpcValue>& mesh_rpc_class();
const Class<MeshRpcValue>& async_mesh_rpc_class();

// The serving side's methods, shared by both classes. `coroutines` selects
// the asynchronous adapter for `async def` handlers (AsyncMeshRpc only).
Ref rpc_serve(MeshRpcValue& self, Args& a, bool coroutines);
Ref rpc_set_observer(MeshRpcValue& self, Args& a);
Ref rpc_metrics_snapshot(MeshRpcValue& self);

// ServeHandle, RpcCallEvent, ServiceMetrics, RpcMetricsSnapshot.
void register_serve_classes(ModuleBuilder& m);
// MeshRpc .. RpcMetricsSnapshot, in the module's order.
void register_rpc_classes(ModuleBuilder& m);

}  // namespace orv::py::mesh
