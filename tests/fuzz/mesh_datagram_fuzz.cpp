// Datagrams through a node's receive path (triage, session lookup, open,
// dispatch) on a node with one live session. The first byte picks a mode:
// the input as it is, or a genuine packet of the session (subprotocol and
// events from the input) with one byte flipped, or behind a route header.
// Nothing may crash, and no forged or tampered packet may be delivered.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_target.h"
#include "mesh_fuzz_fixture.h"

ORV_FUZZ_TARGET(mesh_datagram_fuzz, data, size) {
  using namespace orv;
  static mesh::fuzzing::MeshFixture fx;
  static uint64_t sequence = 0;
  if (size > 4 && (data[0] == 0xA5 || data[0] == 0xA6)) {
    static constexpr uint16_t kSubprotocols[] = {mesh::kStreamData, mesh::kMembership, mesh::kIdentitySubprotocol,
                                                 mesh::kSubnetAdmission, mesh::kAnnouncement, 0x7777};
    const uint16_t sub = kSubprotocols[data[1] % std::size(kSubprotocols)];
    std::vector<std::vector<uint8_t>> events(data[2] % 4, std::vector<uint8_t>(data + 4, data + size));
    auto bytes = fx.peer.packet(sub, data[3], sequence++, events);
    if (data[0] == 0xA6) {
      // Route header to this node, carrying the genuine packet.
      mesh::RouteHeader h;
      h.hops = data[3] & 7;
      h.source = uint32_t(fx.peer.node_id());
      h.destination = fx.node->node_id();
      auto wrapped = mesh::route_wrapped(h, bytes);
      bytes.assign(wrapped.data(), wrapped.data() + wrapped.size());
    } else if (size > 5 && data[4] != 0) {
      const size_t at = data[5] % bytes.size();
      // Byte 6 and the nonce prefix (12..16) are not authenticated.
      if (at != 6 && (at < 12 || at >= 16)) {
        const uint64_t before = fx.node->counters().packets_opened.load();
        bytes[at] ^= data[4];
        fx.deliver(bytes);
        if (fx.node->counters().packets_opened.load() != before) std::abort();  // tampered packet delivered
        return 0;
      }
    }
    fx.deliver(bytes);
    return 0;
  }
  const uint64_t before = fx.node->counters().packets_opened.load();
  fx.deliver(std::span<const uint8_t>(data, size));
  if (fx.node->counters().packets_opened.load() != before) std::abort();  // forged input delivered
  return 0;
}
