// Route withdrawals (0x0C01) from a peer with a session: the input is cut
// into events (each slice led by a length byte), sealed into one genuine
// packet and handed to the node, which has a route through the peer to
// every lost node named, so the drop and the pass-on run too. A 16-byte
// slice also goes through the record codec, which must give back the same
// bytes. Nothing may crash, and a genuine packet is never refused.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_target.h"
#include "mesh/relay/route_withdrawal.h"
#include "mesh_fuzz_fixture.h"

ORV_FUZZ_TARGET(mesh_route_withdrawal_fuzz, data, size) {
  using namespace orv;
  static mesh::fuzzing::MeshFixture fx;
  static uint64_t sequence = 0;
  std::vector<std::vector<uint8_t>> events;
  for (size_t at = 0; at < size && events.size() < 64;) {
    const size_t len = std::min<size_t>(data[at] % 40, size - at - 1);
    events.emplace_back(data + at + 1, data + at + 1 + len);
    at += 1 + len;
  }
  if (events.empty()) return 0;
  for (const auto& e : events) {
    auto r = mesh::RouteWithdrawal::read(e);
    if (!r) continue;
    const auto again = r->bytes();
    if (!std::equal(again.begin(), again.end(), e.begin(), e.end())) std::abort();
    fx.node->sessions().routes().learn_route(r->lost_node, wire::PeerEndpoint::direct(fx.peer_addr), 2);
  }
  const uint64_t before = fx.node->counters().packets_opened.load();
  fx.deliver(fx.peer.packet(mesh::kRouteWithdrawal, mesh::kRouteWithdrawal, sequence++, events));
  if (fx.node->counters().packets_opened.load() != before + 1) std::abort();  // a genuine packet refused
  return 0;
}
