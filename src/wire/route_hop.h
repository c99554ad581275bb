// Hop envelopes around routed datagrams forwarded between neighbours over a
// session: proof, hop by hop, that a routed datagram came from that
// neighbour and was not replayed. Layout (integers little-endian):
//   0 "HR", 2 session id u64, 10 hop counter u64, 18 the 18-byte route
//   header (starting "RT"), 36 payload, then a 16-byte tag.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "common/secret.h"
#include "wire/peer_session.h"

namespace orv::wire {

inline constexpr size_t kRouteHeaderLen = 18;
inline constexpr size_t kHopEnvelopeOverhead = 2 + 8 + 8 + kRouteHeaderLen + 16;  // 52
inline constexpr size_t kMaxHopPayload = 8140;

using HopTag = std::array<uint8_t, 16>;

// First 16 bytes of keyed BLAKE2s over the context label, session id,
// counter, route header and payload.
HopTag compute_route_hop_tag(const SecretKey32& key, uint64_t session_id, uint64_t counter,
                             std::span<const uint8_t, kRouteHeaderLen> route_header, std::span<const uint8_t> payload);

// The route header's fields as this layer reads them; their meaning is the router's.
struct RouteHeaderFields {
  uint8_t byte2 = 0, byte3 = 0, nibble4 = 0, byte5 = 0;
  uint32_t word6 = 0;
  uint64_t destination = 0;
};

struct VerifiedHop {
  std::span<const uint8_t> payload;
  uint64_t session_id = 0;
  uint64_t counter = 0;
  RouteHeaderFields route;
};

enum class HopRefusal { NotEnvelope, NotRouted, BadTag, Busy, Replayed };

std::variant<VerifiedHop, HopRefusal> verify_route_hop_tag(MeshPeerSession& session,
                                                           std::span<const uint8_t> datagram);

// Wraps a routed datagram (route header then payload, payload at most 8140
// bytes) under the session's next hop counter and route-hop send key.
// Nothing (an empty result, no counter taken) when `routed` is shorter than
// a route header.
std::vector<uint8_t> wrap_route_hop(MeshPeerSession& session, std::span<const uint8_t> routed);

}  // namespace orv::wire
