// The subprotocol ids the node serves itself, and the branch a host
// installs for one it does not.
#pragma once

#include <cstdint>
#include <vector>

#include "wire/packet_header.h"
#include "wire/peer_session.h"

namespace orv::mesh {

// Subprotocol ids with a branch on this node.
inline constexpr uint16_t kStreamData = 0x0000;
inline constexpr uint16_t kMembership = 0x0A00;
inline constexpr uint16_t kSubnetAdmission = 0x0A02;
inline constexpr uint16_t kAnnouncement = 0x0C00;
inline constexpr uint16_t kOrgAnnouncement = 0x0C04;
inline constexpr uint64_t kAllOnesStream = ~uint64_t{0};

// A branch for a subprotocol id the node itself does not serve; called on
// the receive task, one packet at a time; must not block.
class SubprotocolHandler {
 public:
  virtual ~SubprotocolHandler() = default;
  virtual void on_packet(uint64_t peer, const wire::PacketHeader& header,
                         const std::vector<wire::SharedBytes>& events) = 0;
};

}  // namespace orv::mesh
