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
  explicit MeshNodeRef(std::shared_ptr<orv::mesh::MeshNode> n) : node(std::move(n)) {
    state.owner_process = orv::capi::process_generation();
  }

  // Only the owner is used (a reference has no calls to drain): a child
  // after fork() neither lets go of the parent's node, which could end it
  // there and wait on loops that run only in the parent, nor builds on it.
  orv::capi::HandleState state;
  std::shared_ptr<orv::mesh::MeshNode> node;
};

// A counted reference to a node's channel table, kept by the host apart from
// the handle it came from.
struct ChannelRegistryRef {
  explicit ChannelRegistryRef(std::shared_ptr<orv::mesh::ChannelConfigRegistry> r) : registry(std::move(r)) {}
  orv::capi::HandleTag tag;  // first, as in every handle record
  std::shared_ptr<orv::mesh::ChannelConfigRegistry> registry;
};
