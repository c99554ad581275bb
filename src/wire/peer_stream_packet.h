// One-event stream packets to a peer (the node's sensing fan-out and per-peer
// send task): resolve the peer's live session, take the stream's next send
// sequence and seal the payload with a pooled builder.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "wire/peer_endpoint.h"
#include "wire/peer_session.h"
#include "wire/shared_bytes.h"

namespace orv::wire {

struct PeerRoute {
  PeerEndpoint endpoint;
  std::shared_ptr<MeshPeerSession> session;
};

// The node's view of its peers: the current route record of a peer within
// the node's freshness limit, with its live session; nothing otherwise.
class SessionDirectory {
 public:
  virtual ~SessionDirectory() = default;
  virtual std::optional<PeerRoute> session_for_peer(uint64_t peer) = 0;
};

struct PeerStreamPacket {
  SharedBytes packet;
  PeerEndpoint endpoint;
  std::shared_ptr<MeshPeerSession> session;
  uint64_t stream_id = 0;
  uint64_t sequence = 0;
};

std::optional<PeerStreamPacket> build_peer_stream_packet(SessionDirectory& node, uint64_t peer, uint64_t stream_id,
                                                         uint16_t subprotocol, SharedBytes payload);

}  // namespace orv::wire
