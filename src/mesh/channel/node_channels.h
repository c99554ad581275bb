// Channels on one mesh node: the roster of subscribers of the channels the
// node publishes, the membership handler that answers Subscribe and
// Unsubscribe with its policy (the channel guard), the table of Subscribe
// requests waiting for their Ack, the per-peer send queue, and the local
// handlers of channels (RPC request and reply channels).
//
// Holdings. The tables of ChannelNodeState (channel_node_state.h). The
// roster, the pending acknowledgements, the guard and the membership
// handler are made once while the node is built and never replaced; the
// send queue and the handler table come with the object. The channel
// operations (channel_ops.h) and the peer sends (peer_send.h) are free
// functions that reach these tables through the accessors.
//
// Locks. None of the object's own. Each table guards itself: the roster
// and the membership handler's tables are sharded maps with one shard
// lock per operation, the guard a short lock per table of its own, the
// handler table a shared mutex (read on a delivery while any handler is
// installed, released before the handler runs), the send queue one mutex
// while it starts or stops its sender. No table calls another while it
// holds its lock, and none is held across a suspension.
//
// Thread safety. Every accessor may be called from any thread or task at
// once, once the node is built. Service registrations are called on a receive
// task under the stream's ordering lock and must not wait. The send
// queue's sender starts on the first queued send, which therefore runs on
// a task inside the node's runtime.
#pragma once

#include "mesh/channel/channel_node_state.h"

namespace orv::mesh {

class MeshNode;

class NodeChannels {
 public:
  NodeChannels() = default;
  NodeChannels(const NodeChannels&) = delete;
  NodeChannels& operator=(const NodeChannels&) = delete;

  wire::MembershipHandler& membership() { return *state_.membership_; }
  // Channels: access rules, subscriber records and the roster.
  ChannelGuard& channel_guard() { return *state_.channel_guard_; }
  // The guard alone: it reaches the node through a weak reference only, so
  // a holder of it keeps the node's sockets and tables no longer than the
  // node's own holders do.
  std::shared_ptr<ChannelGuard> shared_channel_guard() const { return state_.channel_guard_; }
  wire::ChannelRoster& roster() { return *state_.roster_; }
  const NodeSendQueue& send_queue() const { return *state_.send_queue_; }
  NodeSendQueue& send_queue() { return *state_.send_queue_; }
  // Subscribe requests waiting for the publisher's acknowledgement.
  wire::PendingAcks& pending_acks() { return *state_.pending_acks_; }
  // Local handlers that take a channel's stream data first (RPC request
  // and reply channels).
  ServiceRegistrationTable& service_registrations() const { return *state_.service_registrations_; }
  // Takes one registration out (the id and owner token it was made with)
  // and returns its handler; nothing when no registration has both.
  std::shared_ptr<const ChannelHandler> remove_service_registration(uint64_t registration_id, uint64_t owner) const {
    return state_.service_registrations_->remove(registration_id, owner);
  }

 private:
  friend class MeshNode;  // construction fills the tables

  ChannelNodeState state_;
};

}  // namespace orv::mesh
