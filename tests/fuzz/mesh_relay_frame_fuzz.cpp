// Relay frames: the unwrapping on its own (what comes back must be the
// frame's tail with a relayed source, or the untouched datagram from any
// other sender; a control message reaches the link exactly when its kind
// and length fit), then the same bytes through a node whose one peer's
// address is a registered relay server, so every datagram that passes on
// is triaged from a relayed source. The first byte picks raw bytes, a data
// frame around them, or a data frame around a genuine sealed packet.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_target.h"
#include "mesh/relay/relay_links.h"
#include "mesh_fuzz_fixture.h"

ORV_FUZZ_TARGET(mesh_relay_frame_fuzz, data, size) {
  using namespace orv;
  static mesh::fuzzing::MeshFixture fx;
  static auto link = fx.node->relays().add_relay_link(fx.peer_addr, 8);
  static uint64_t sequence = 0;
  if (size < 1) return 0;
  std::vector<uint8_t> d;
  switch (data[0] % 3) {
    case 0:
      d.assign(data + 1, data + size);
      break;
    case 1:
      d = {16, 0, 0, 0, uint8_t(data[0])};
      d.insert(d.end(), data + 1, data + size);
      break;
    default: {
      if (size - 1 > wire::kMaxChunkLen) return 0;
      d = {16, 0, 0, 1, 0};
      auto p = fx.peer.packet(0, 7, sequence++, {std::vector<uint8_t>(data + 1, data + size)});
      d.insert(d.end(), p.begin(), p.end());
    }
  }

  // The unwrapping alone, against a table of its own.
  static const SocketAddr server = *SocketAddr::parse("192.0.2.1:9");
  static const SocketAddr other = *SocketAddr::parse("192.0.2.2:9");
  static mesh::RelayLinks table;
  static auto own = [] {
    auto l = std::make_shared<mesh::RelayLink>(server, 4);
    table.insert(server, l);
    return l;
  }();
  const auto bytes = wire::SharedBytes::copy_of(d);
  auto passed = mesh::unwrap_relay_frame(table, bytes, wire::PeerEndpoint::direct(other));
  if (!passed || !(passed->datagram == bytes) || passed->source != wire::PeerEndpoint::direct(other)) std::abort();
  const uint64_t lost_before = own->lost();
  auto got = mesh::unwrap_relay_frame(table, bytes, wire::PeerEndpoint::direct(server));
  const bool data_frame = d.size() >= 5 && d[0] == 16;
  if (got.has_value() != data_frame) std::abort();
  if (got) {
    if (got->datagram.size() != d.size() - 5 || !std::equal(d.begin() + 5, d.end(), got->datagram.span().begin()))
      std::abort();
    const uint32_t circuit = uint32_t(d[1]) << 24 | uint32_t(d[2]) << 16 | uint32_t(d[3]) << 8 | d[4];
    if (got->source != wire::PeerEndpoint::via_relay(server, circuit)) std::abort();
  } else {
    const bool message = mesh::read_relay_control(d).has_value();
    if (message != (!d.empty() && mesh::relay_control_length(d[0]) == d.size() && (d[0] != 7 || (d[1] >= 1 && d[1] <= 4))))
      std::abort();
    if (!message && own->lost() != lost_before + 1) std::abort();
  }
  while (own->take_control()) {
  }
  while (own->take_record()) {
  }

  // And through the node.
  fx.deliver(d);
  while (link->take_control()) {
  }
  while (link->take_record()) {
  }
  return 0;
}
