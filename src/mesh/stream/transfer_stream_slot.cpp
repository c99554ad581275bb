#include "mesh/mesh_node.h"
#include "mesh/stream/transfer_stream.h"

namespace orv::mesh {

std::shared_ptr<TransferStreamSink> NodeStreams::transfer_sink() const {
  std::lock_guard lock(transfer_sink_mu_);
  return transfer_sink_;
}

std::shared_ptr<TransferStreamSink> NodeStreams::install_transfer_sink(std::shared_ptr<TransferStreamSink> sink) {
  std::lock_guard lock(transfer_sink_mu_);
  if (!transfer_sink_) transfer_sink_ = std::move(sink);
  return transfer_sink_;
}

}  // namespace orv::mesh
