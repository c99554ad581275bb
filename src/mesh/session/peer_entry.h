// What the node knows of one peer's session: how packets reach the peer
// (directly or through a next hop) and the session itself, and the binding
// of an entity to the session it was proven on.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "wire/peer_session.h"
#include "wire/transport.h"

namespace orv::mesh {

using wire::PeerEndpoint;
using Key32 = std::array<uint8_t, 32>;

struct PeerPath {
  enum class Kind : uint8_t { Direct, Routed };
  Kind kind = Kind::Direct;
  PeerEndpoint endpoint;  // Direct: the peer's endpoint; Routed: the next hop
  std::optional<uint64_t> via_node;
  bool forwarded = false;  // routed: the handshake crossed a forwarder, packets carry a route header
  static PeerPath direct(PeerEndpoint e) { return PeerPath{Kind::Direct, std::move(e), std::nullopt, false}; }
  bool is_direct() const { return kind == Kind::Direct; }
};

struct PeerEntry {
  PeerPath path;
  std::shared_ptr<wire::MeshPeerSession> session;
  uint64_t peer = 0;
  Key32 peer_static{};
  std::array<uint8_t, 32> incarnation{};   // the handshake hash of the session
  std::optional<Key32> first_message_key;  // routed responder: the initiator's ephemeral key
};

struct EntityBinding {
  bool routed = false;
  uint64_t peer = 0;
  uint64_t session_id = 0;
};
using EntityBindingSnapshot = std::map<Key32, EntityBinding>;

}  // namespace orv::mesh
