// Route headers and route-hop envelopes at a subnet gateway whose one peer
// is admitted to a subnet the gateway's rules let traffic through: raw
// datagrams, routed datagrams with a fuzzed header, and genuine envelopes
// from the peer's session around a fuzzed route header and payload (then
// possibly flipped). The gateway never forwards a bare routed packet for
// another node, never forwards an envelope with a bad tag, and nothing may
// crash. A route header read back writes the same 18 bytes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "fuzz_target.h"
#include "mesh_fuzz_fixture.h"
#include "wire/route_hop.h"

namespace {
using namespace orv;

struct Gateway {
  mesh::fuzzing::MeshFixture fx;
  std::shared_ptr<wire::MeshPeerSession> hop;
  Gateway() {
    mesh::SubnetGatewayConfig c;
    c.rules = {{0, mesh::kRouteWithinTree}};
    c.boundaries = mesh::SubnetBoundaryList{{}, fx.node->org().topology_epoch(), {}};
    c.epoch = fx.node->org().topology_epoch();
    c.expires_at = ~uint64_t{0};
    fx.node->relays().set_subnet_gateway_config(std::make_shared<const mesh::SubnetGatewayConfig>(c));
    subnet::AdmissionRecord r;
    r.node_id = fx.peer.node_id();
    r.session_id = fx.peer.session_id();
    r.topology_epoch = c.epoch;
    r.not_after = ~uint64_t{0};
    r.scope = subnet::SubnetId(0x01000000);
    fx.node->org().subnet_admission().records().put(r);
    // Envelopes for this destination go back to the peer.
    fx.node->sessions().add_route(0x7777, fx.peer_addr);
    hop = wire::MeshPeerSession::make(fx.peer.keys(), wire::PeerEndpoint::direct(fx.peer_addr), 1, false);
  }
};
// A route-hop forward is counted by its send task once the datagram has
// left, so an earlier input's forward may land during a later one: the
// count is read once it has stood still for 20 ms (at most 2 s). A shorter
// stillness was seen to pass under a loaded sanitizer run before a late
// forward landed.
uint64_t settled(const std::atomic<uint64_t>& count) {
  uint64_t last = count.load();
  for (int still = 0, waited = 0; still < 20 && waited < 2000; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const uint64_t now = count.load();
    still = now == last ? still + 1 : 0;
    last = now;
  }
  return last;
}
}  // namespace

ORV_FUZZ_TARGET(mesh_route_header_fuzz, data, size) {
  static Gateway g;
  if (size < 1) return 0;
  const std::span<const uint8_t> body(data + 1, size - 1);
  if (auto h = mesh::RouteHeader::read(body)) {
    uint8_t again[mesh::kRouteHeaderLen];
    h->write(again);
    if (!std::equal(again, again + sizeof again, body.begin())) std::abort();
  }
  const auto& stats = g.fx.node->relays().route_hop_stats();
  const uint64_t forwarded_before = g.fx.node->counters().forwarded.load();
  switch (data[0] % 4) {
    case 0:
      g.fx.deliver(body);
      break;
    case 1: {
      std::vector<uint8_t> routed{'R', 'T'};
      routed.insert(routed.end(), body.begin(), body.end());
      g.fx.deliver(routed);
      break;
    }
    default: {
      std::vector<uint8_t> routed{'R', 'T'};
      routed.insert(routed.end(), body.begin(), body.end());
      if (routed.size() < mesh::kRouteHeaderLen) routed.resize(mesh::kRouteHeaderLen);
      if (data[0] & 0x10) le::put64(routed.data() + 10, 0x7777);  // a destination with a route
      if (routed.size() > mesh::kRouteHeaderLen + wire::kMaxHopPayload + 1)
        routed.resize(mesh::kRouteHeaderLen + wire::kMaxHopPayload + 1);
      auto env = wire::wrap_route_hop(*g.hop, routed);
      const bool flip = data[0] % 4 == 3 && size > 2;
      if (flip) env[data[1] % env.size()] ^= uint8_t(data[0] | 1);
      const uint64_t hops_before = flip ? settled(stats.forwarded) : 0;
      g.fx.deliver(env);
      // A flipped byte fails the tag or names no session; either way the
      // envelope must never be passed on.
      if (flip && settled(stats.forwarded) != hops_before) std::abort();
    }
  }
  if (g.fx.node->counters().forwarded.load() != forwarded_before) std::abort();
  return 0;
}
