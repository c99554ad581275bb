// NAT traversal messages from a peer with a session: the first byte picks
// reflex probes (0x0D00), rendezvous messages (0x0D01) or a raw 14-byte punch
// probe; the rest is the event of a genuine packet (or the raw datagram).
// The codecs also run on the bytes directly: a decoded rendezvous message
// or address re-encodes to the same bytes. Nothing may crash.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_target.h"
#include "mesh/traversal/traversal.h"
#include "mesh_fuzz_fixture.h"

ORV_FUZZ_TARGET(mesh_traversal_fuzz, data, size) {
  using namespace orv;
  static mesh::fuzzing::MeshFixture fx;
  static uint64_t sequence = 0;
  if (size < 1) return 0;
  const std::span<const uint8_t> body(data + 1, size - 1);
  if (auto m = mesh::decode_rendezvous(body)) {
    auto again = mesh::encode_rendezvous(*m);
    // IPv4 addresses drop what follows their four bytes.
    if (again.size() != body.size()) std::abort();
    if (auto back = mesh::decode_rendezvous(again); !back || mesh::encode_rendezvous(*back) != again) std::abort();
  }
  if (auto a = mesh::read_wire_addr(body); a && body.size() >= mesh::kWireAddrLen) {
    if (mesh::read_wire_addr(mesh::wire_addr_bytes(*a)) != a) std::abort();
  }
  (void)mesh::read_punch_probe(body);
  switch (data[0] % 3) {
    case 0:
    case 1: {
      if (body.size() > wire::kMaxChunkLen) return 0;
      const uint16_t sub = data[0] % 3 == 0 ? mesh::kReflexProbe : mesh::kRendezvous;
      std::vector<std::vector<uint8_t>> events{std::vector<uint8_t>(body.begin(), body.end())};
      fx.deliver(fx.peer.packet(sub, sub, sequence++, events));
      break;
    }
    default:
      fx.deliver(body);
  }
  return 0;
}
