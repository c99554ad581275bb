// Pingwave receipt: a 72-byte datagram from a peer is recorded in the
// proximity graph, teaches a route to its origin through that peer and, while
// its ttl lasts, goes on to the node's other peers.
#include "common/async.h"
#include "mesh/mesh_node.h"

namespace orv::mesh {

void NodeDiscovery::handle_pingwave(const wire::SharedBytes& datagram, const PeerEndpoint& from) {
  auto record = PingwaveRecord::read(datagram.span());
  if (!record) return;
  const uint64_t origin = record->origin_id();
  if (origin == node_.node_id_) return;
  auto via = node_.sessions().peer_at(from);
  if (!via) {
    node_.counters_.pingwaves_unauthenticated.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const uint64_t now = node_.clock_->monotonic_ns();
  const uint8_t hops = record->hops;
  const auto outcome = state_.graph_->observe(*record, node_key(*via), from, now, node_.clock_->wall_us());
  if (outcome != ProximityGraph::Outcome::Forward && outcome != ProximityGraph::Outcome::Expired) return;
  node_.counters_.pingwaves_accepted.fetch_add(1, std::memory_order_relaxed);
  node_.sessions().routes().learn_route(origin, from, uint16_t(hops + 2));
  state_.discovered_.insert(origin, now);
  if (outcome != ProximityGraph::Outcome::Forward) return;

  // On to every peer's address but the one it came from and the one the
  // best route to its origin goes through.
  std::optional<PeerEndpoint> best;
  if (auto hop = node_.sessions().routes().best(origin)) best = hop->next_hop;
  std::vector<PeerEndpoint> targets;
  node_.sessions().for_each_peer([&](const uint64_t&, const PeerEntry& e) {
    if (!e.session || e.path.endpoint == from || e.path.endpoint == best) return;
    if (node_.sessions().is_blocked(e.path.endpoint)) return;
    targets.push_back(e.path.endpoint);
  });
  if (targets.empty()) return;
  std::shared_ptr<uint8_t[]> block(new uint8_t[kPingwaveLen]);
  record->write(block.get());
  wire::SharedBytes out(std::move(block), 0, kPingwaveLen);
  spawn([](std::shared_ptr<wire::Transport> t, std::vector<PeerEndpoint> to, wire::SharedBytes bytes)
            -> asio::awaitable<void> {
    for (const auto& e : to) co_await t->send_to_peer(e, bytes);
  }(node_.transport_, std::move(targets), std::move(out)));
}

}  // namespace orv::mesh
