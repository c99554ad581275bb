// Mesh RPC on the node: the table of served services and the RPC host,
// made on first use under rpc_host_mu_.
#pragma once

#include <memory>
#include <mutex>

#include "mesh/rpc/service_table.h"

namespace orv::mesh {
class MeshRpcHost;
}  // namespace orv::mesh

namespace orv::mesh {

struct RpcNodeState {
  std::shared_ptr<ServiceTable> services_ = std::make_shared<ServiceTable>();
  std::mutex rpc_host_mu_;
  std::shared_ptr<MeshRpcHost> rpc_host_;
};

}  // namespace orv::mesh
