/*
 * Holds the node's one blob transfer engine: an install fills only an empty slot, and the caller
 * must use the returned engine, not its own.
 */
#include "mesh/blob_transfer.h"
#include "mesh/mesh_node.h"

namespace orv::mesh {

std::shared_ptr<BlobTransfer> MeshNode::blob_transfer() const {
  std::lock_guard lock(blob_transfer_mu_);
  return blob_transfer_;
}

std::shared_ptr<BlobTransfer> MeshNode::install_blob_transfer(std::shared_ptr<BlobTransfer> engine) {
  std::lock_guard lock(blob_transfer_mu_);
  if (!blob_transfer_) blob_transfer_ = std::move(engine);
  return blob_transfer_;
}

}  // namespace orv::mesh
