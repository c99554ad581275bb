/*
 * Holds a transfer sink and two handlers as shared pointers behind one mutex; callers copy a
 * pointer under the lock and use it afterwards, so replacing a handler cannot destroy it mid-call.
 */
#include "mesh/mesh_node.h"
#include "mesh/migration_slot.h"
#include "mesh/stream/transfer_stream.h"

namespace orv::mesh {

std::shared_ptr<TransferStreamSink> NodeStreams::transfer_sink() const {
  std::lock_guard lock(transfer_sink_mu_);
  return transfer_sink_;
}

std::shared_ptr<TransferStreamSink> NodeStreams::install_transfer_sink(std::shared_ptr<TransferStreamSink> sink) {
  std::lock_guard lock(transfer_sink_mu_);
  // The first sink stays: a later caller gets that one back, not its own.
  if (!transfer_sink_) transfer_sink_ = std::move(sink);
  return transfer_sink_;
}

// Null turns the reports off.
void NodeStreams::set_publish_gap_handler(std::shared_ptr<const PublishGapHandler> handler) {
  std::lock_guard lock(transfer_sink_mu_);
  publish_gap_handler_ = std::move(handler);
}

void NodeStreams::report_publish_gap(uint64_t peer, uint64_t stream_id) const {
  std::shared_ptr<const PublishGapHandler> handler;
  {
    std::lock_guard lock(transfer_sink_mu_);
    handler = publish_gap_handler_;
  }
  // Runs unlocked, so the handler may call the setters here, which take the same mutex.
  if (handler) (*handler)(peer, stream_id);
}

void NodeStreams::set_given_up_handler(std::shared_ptr<const GivenUpHandler> handler) {
  std::lock_guard lock(transfer_sink_mu_);
  given_up_handler_ = std::move(handler);
}

bool NodeStreams::reports_given_up(uint64_t stream_id) {
  return (stream_id & kPublishStreamBit) != 0 || stream_id == kMigrationStreamId;
}

// Does not check reports_given_up() itself: any id but the migration stream's goes to the handler.
void NodeStreams::report_given_up(uint64_t peer, uint64_t stream_id,
                                  std::span<const wire::SentPacketRef> packets) const {
  // Migration losses bypass the handler, so they are reported even when none is set.
  if (stream_id == kMigrationStreamId) {
    node_.migration().report_packets_given_up(peer, packets);
    return;
  }
  std::shared_ptr<const GivenUpHandler> handler;
  {
    std::lock_guard lock(transfer_sink_mu_);
    handler = given_up_handler_;
  }
  if (handler) (*handler)(peer, stream_id, packets);
}

}  // namespace orv::mesh
