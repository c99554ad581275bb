// Channels on the node: the roster of subscribers, the membership handler
// with its pending acknowledgements and its policy (the channel guard), the
// per-peer send queue, and the local handlers of channels.
#pragma once

#include <memory>

#include "mesh/channel/channel_guard.h"
#include "mesh/channel/service_registrations.h"
#include "mesh/session/peer_send.h"
#include "wire/channel_roster.h"
#include "wire/membership_handler.h"

namespace orv::mesh {

struct ChannelNodeState {
  std::shared_ptr<wire::ChannelRoster> roster_;
  std::shared_ptr<wire::PendingAcks> pending_acks_;
  std::shared_ptr<wire::MembershipHandler> membership_;
  std::shared_ptr<ChannelGuard> channel_guard_;  // the membership handler's policy
  std::shared_ptr<NodeSendQueue> send_queue_ = std::make_shared<NodeSendQueue>();  // peer_send.cpp
  std::shared_ptr<ServiceRegistrationTable> service_registrations_ = std::make_shared<ServiceRegistrationTable>();
};

}  // namespace orv::mesh
