// Mesh RPC on one mesh node: the table of the services the node serves and
// the RPC host (mesh_rpc_host.h), which carries calls and replies over the
// node's channels.
//
// Holdings. RpcNodeState (rpc_node_state.h): the service table, made with
// the object, and the RPC host, made on first use and then kept for the
// node's life. The host holds only a weak reference to the node.
//
// Locks. rpc_host_mu_ guards the host slot, held only while the slot is
// read or filled (making the host takes no other lock); the service table
// has its own mutex. Neither is held across a suspension.
//
// Thread safety. Every method may be called from any thread or task at
// once. rpc_host() needs the node to be held by a shared pointer, which a
// built node always is.
#pragma once

#include <memory>

#include "mesh/rpc/rpc_node_state.h"

namespace orv::mesh {

class MeshNode;

class NodeRpc {
 public:
  // Uses nothing of the node, which is still being built.
  explicit NodeRpc(MeshNode& node) : node_(node) {}
  NodeRpc(const NodeRpc&) = delete;
  NodeRpc& operator=(const NodeRpc&) = delete;

  ServiceTable& services() const { return *state_.services_; }
  // The node's RPC state, made on first use (mesh_rpc_host.cpp).
  std::shared_ptr<MeshRpcHost> rpc_host();
  // The RPC host when one was made; makes none (mesh_rpc_host.cpp).
  std::shared_ptr<MeshRpcHost> rpc_host_if_made();
  // Rebuilds this node's own capability index entry from the stored local
  // set plus one "orvrpc:" tag per served service; sends nothing
  // (served_capabilities.cpp).
  void update_local_capabilities();

 private:
  MeshNode& node_;
  RpcNodeState state_;
};

}  // namespace orv::mesh
