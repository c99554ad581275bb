// Where a packet goes: straight to a peer's socket address, or through a
// relay that knows the destination under a 32-bit id.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "common/socket_addr.h"

namespace orv::wire {

using orv::SocketAddr;

struct RelayEndpoint {
  SocketAddr relay;
  uint32_t relay_peer_id = 0;
  bool operator==(const RelayEndpoint&) const = default;
};

class PeerEndpoint {
 public:
  PeerEndpoint() = default;
  static PeerEndpoint direct(SocketAddr addr) { return PeerEndpoint(addr); }
  static PeerEndpoint via_relay(SocketAddr relay, uint32_t relay_peer_id) {
    return PeerEndpoint(RelayEndpoint{relay, relay_peer_id});
  }

  bool is_direct() const noexcept { return std::holds_alternative<SocketAddr>(v_); }
  const SocketAddr& direct_addr() const { return std::get<SocketAddr>(v_); }
  const RelayEndpoint& relay() const { return std::get<RelayEndpoint>(v_); }

  // "192.0.2.7:9000", or "relay:{relay address}#{id}".
  std::string to_string() const {
    if (is_direct()) return direct_addr().to_string();
    return "relay:" + relay().relay.to_string() + "#" + std::to_string(relay().relay_peer_id);
  }
  bool operator==(const PeerEndpoint&) const = default;

 private:
  explicit PeerEndpoint(SocketAddr a) : v_(a) {}
  explicit PeerEndpoint(RelayEndpoint r) : v_(r) {}
  std::variant<SocketAddr, RelayEndpoint> v_;
};

}  // namespace orv::wire
