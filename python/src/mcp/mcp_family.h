// The MCP publication helpers of the module: classifying a wrapped server's
// credential exposure and lowering its tools/list entries, with the same
// rules the core's bridge uses.
#pragma once

#include "core/module_builder.h"

namespace orv::py::mcp {

void register_mcp_functions(ModuleBuilder& m);
// LocalPublicationHandle, and publish_tools of OrvMesh.
void register_publication(ModuleBuilder& m);

}  // namespace orv::py::mcp
