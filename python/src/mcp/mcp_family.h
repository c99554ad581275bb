// The MCP publication helpers of the module: classifying a wrapped server's
// credential exposure and lowering its tools/list entries, with the same
// rules the core's bridge uses.
#pragma once

#include <memory>

#include "core/function.h"
#include "core/module_builder.h"
#include "core/runtime_guard.h"

namespace orv::mcp {
class McpPaymentGate;
}  // namespace orv::mcp
namespace orv::mesh {
class MeshNode;
}  // namespace orv::mesh

namespace orv::py::mcp {

void register_mcp_functions(ModuleBuilder& m);
// LocalPublicationHandle, and publish_tools of OrvMesh.
void register_publication(ModuleBuilder& m);

// A publication whose every tool is priced and admitted through `gate`.
struct PaidPublication {
  std::shared_ptr<orv::mcp::McpPaymentGate> gate;
};
// The publish core of publish_tools(tools, callback, version, owner_origin,
// allow_any_caller) on `node` (none once shut down), or with `paid` of
// publish_paid_tools, whose `pricing` dict comes third. Returns the
// LocalPublicationHandle.
Ref publish_local_tools(std::shared_ptr<orv::mesh::MeshNode> node, std::shared_ptr<RuntimeGuard> guard, Args& a,
                        const PaidPublication* paid);

}  // namespace orv::py::mcp
