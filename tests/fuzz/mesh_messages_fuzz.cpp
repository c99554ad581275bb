// Membership, identity-proof and subnet admission messages from a peer with
// a session: the input's first byte picks the subprotocol, the rest is the
// one event of a genuine packet, which the node opens and hands to that
// branch. The identity codec is also run on the bytes directly: a decoded
// message re-encodes to the same bytes. Nothing may crash.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_target.h"
#include "mesh/proof/identity_messages.h"
#include "mesh_fuzz_fixture.h"

ORV_FUZZ_TARGET(mesh_messages_fuzz, data, size) {
  using namespace orv;
  static mesh::fuzzing::MeshFixture fx;
  static uint64_t sequence = 0;
  if (size < 1) return 0;
  const std::span<const uint8_t> body(data + 1, size - 1);
  if (auto m = mesh::decode_identity_message(body)) {
    auto again = mesh::encode_identity_message(*m);
    if (!std::equal(again.begin(), again.end(), body.begin(), body.end())) std::abort();
  }
  static constexpr uint16_t kSubprotocols[] = {mesh::kMembership, mesh::kIdentitySubprotocol,
                                               mesh::kSubnetAdmission};
  const uint16_t sub = kSubprotocols[data[0] % std::size(kSubprotocols)];
  std::vector<std::vector<uint8_t>> events{std::vector<uint8_t>(body.begin(), body.end())};
  if (body.size() > wire::kMaxChunkLen) return 0;
  const uint64_t before = fx.node->counters().packets_opened.load();
  fx.deliver(fx.peer.packet(sub, 0, sequence++, events));
  if (fx.node->counters().packets_opened.load() != before + 1) std::abort();  // a genuine packet refused
  return 0;
}
