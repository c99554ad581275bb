// The node internals the channel and peer sends reach (MeshNode names
// PeerSend its friend): the peer's current path, the transport, the
// pending membership table, the shutdown signals, the send queue and the
// retransmit loop's wake-up.
// Included by those send files only.
#pragma once

#include "mesh/mesh_node.h"
#include "mesh/session/peer_send.h"

namespace orv::mesh {

struct PeerSend {
  static std::optional<Outbound> outbound(const MeshNode& node, uint64_t peer) {
    return node.sessions().outbound_for(peer);
  }
  static std::shared_ptr<wire::Transport> transport(const MeshNode& node) { return node.transport_; }
  static wire::PendingAcks& pending_acks(MeshNode& node) { return node.channels_.pending_acks(); }
  static const std::shared_ptr<std::atomic<bool>>& shutdown_flag(const MeshNode& node) { return node.shutdown_flag_; }
  static CancellationToken shutdown_token(const MeshNode& node) { return node.shutdown_notify_->token(); }
  static NodeSendQueue& queue(MeshNode& node) { return node.channels_.queue(); }
  // The session layer's rate-limited liveness refresh, after a re-announce.
  static void refresh_liveness(MeshNode& node) { node.sessions().check_peer_liveness(false); }
  // A reliable packet was handed to its stream's mode: its timers need the
  // retransmit loop awake.
  static void wake_retransmits(MeshNode& node) { node.streams().wake_retransmit_loop(); }
};

}  // namespace orv::mesh
