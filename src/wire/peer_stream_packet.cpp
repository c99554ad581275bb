/*
 * Turns one payload into a sealed packet on a peer's stream and returns it with the endpoint and
 * session, leaving the sending to the caller. Without a live session it returns nothing and takes
 * no sequence number.
 */
#include "wire/peer_stream_packet.h"

#include <array>

#include "wire/cached_clock.h"

namespace orv::wire {

std::optional<PeerStreamPacket> build_peer_stream_packet(SessionDirectory& node, uint64_t peer, uint64_t stream_id,
                                                         uint16_t subprotocol, SharedBytes payload) {
  auto route = node.session_for_peer(peer);
  if (!route || !route->session) return std::nullopt;
  auto& session = *route->session;
  auto entry = session.streams().open_stream(stream_id);
  // The atomic increment gives concurrent callers on one stream entry different sequences.
  const uint64_t sequence = entry->send_sequence.fetch_add(1);
  entry->last_activity.store(cached_unix_nanos());
  std::array<SharedBytes, 1> events{std::move(payload)};
  SharedBytes packet;
  {
    auto b = session.pool().acquire();
    packet = b.build_subprotocol(stream_id, sequence, events, 0, subprotocol);
  }
  return PeerStreamPacket{std::move(packet), std::move(route->endpoint), std::move(route->session), stream_id,
                          sequence};
}

}  // namespace orv::wire
