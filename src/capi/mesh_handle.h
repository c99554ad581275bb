// The C handle of a mesh node and the counted reference the host may keep
// beside it. The node is touched only by calls that entered the handle and
// released only by the orv_mesh_free that drained them; the record itself is
// never freed.
#pragma once

#include <memory>

#include "capi/handle.h"
#include "mesh/mesh_node.h"

struct OrvMeshHandle {
  // The node's loops and waits run on threads of the process that built it.
  OrvMeshHandle() { state.owner_process = orv::capi::process_generation(); }

  orv::capi::HandleState state;
  std::shared_ptr<orv::mesh::MeshNode> node;
};

struct MeshNodeRef {
  std::shared_ptr<orv::mesh::MeshNode> node;
};
