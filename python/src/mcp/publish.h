// The publish core shared by OrvMesh.publish_tools and
// PaymentProvider.publish_paid_tools: the converted arguments in, a live
// LocalPublicationHandle out.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/function.h"
#include "core/list_arguments.h"
#include "core/runtime_guard.h"
#include "mcp/invoke.h"
#include "mesh/mesh_node.h"

namespace orv::py::mcp {

struct LocalTools {
  std::vector<Tool> tools;
  Ref callback;
  std::string version;  // as given; the empty text is published as "0"
  std::optional<uint64_t> owner_origin;
  bool allow_any_caller = false;
};

// `pricing` keys are tool names; with a non-empty map `gate` admits every
// call. ValueError for a schema text that is not JSON (nothing published),
// RuntimeError "publish_tools failed: {}" for the adapter's refusals.
Ref publish_local_tools(std::shared_ptr<orv::mesh::MeshNode> node, std::shared_ptr<RuntimeGuard> guard,
                        LocalTools tools, std::map<std::string, std::string> pricing,
                        std::shared_ptr<orv::mcp::McpPaymentGate> gate);

}  // namespace orv::py::mcp
