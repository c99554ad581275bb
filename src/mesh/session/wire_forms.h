// Byte forms the node's handshakes and routed traffic share: the handshake
// prologue, the handshake datagram, the 18-byte route header, the 72-byte
// pingwave and the event framing of a packet payload.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "wire/packet_header.h"
#include "wire/shared_bytes.h"

namespace orv::mesh {

// Opens every mesh handshake prologue; the same on every node.
inline constexpr std::string_view kHandshakeLabel = "orv-mesh-hshk-v1";
static_assert(kHandshakeLabel.size() == 16);

// Label, then the initiator's and the responder's node ids, each as its low
// 32 bits widened to a little-endian u64.
std::array<uint8_t, 32> handshake_prologue(uint64_t initiator, uint64_t responder);

// The 68-byte header (magic, version 1, flags 0x10, zeros, payload length,
// event count 0) followed by the Noise message.
using wire::handshake_datagram;

inline constexpr size_t kRouteHeaderLen = 18;
inline constexpr uint16_t kRouteMagic = 0x5452;  // "RT"
inline constexpr uint8_t kRoutedTtl = 16;
// What a session send to a peer reached through a next hop starts with.
inline constexpr uint8_t kSessionRoutedTtl = 8;

struct RouteHeader {
  uint8_t ttl = kRoutedTtl;
  uint8_t hops = 0;
  uint8_t flags = 0;
  uint8_t reserved = 0;
  uint32_t source = 0;  // low 32 bits of the sender's node id
  uint64_t destination = 0;

  void write(uint8_t* out) const noexcept;  // 18 bytes
  // Needs at least 18 bytes starting with "RT".
  static std::optional<RouteHeader> read(std::span<const uint8_t> bytes) noexcept;
};

// `packet` behind a route header: one new buffer.
wire::SharedBytes route_wrapped(const RouteHeader& header, std::span<const uint8_t> packet);

inline constexpr size_t kPingwaveLen = 72;

// At most `event_count` events (u32 little-endian length, then the bytes);
// a length running past the payload ends the list. Views, no copies.
std::vector<wire::SharedBytes> packet_events(const wire::SharedBytes& payload, uint16_t event_count);
// The same into `out` (emptied first), reusing its room.
void packet_events_into(const wire::SharedBytes& payload, uint16_t event_count, std::vector<wire::SharedBytes>& out);

}  // namespace orv::mesh
