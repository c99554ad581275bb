// Traffic that crosses this node on someone else's behalf: the links to
// relay servers this node is a client of, and the subnet gateway's
// forwarding of route-hop envelopes from one peer session to the next.
#include "common/le.h"
#include "mesh/mesh_node.h"
#include "wire/route_hop.h"

namespace orv::mesh {

std::shared_ptr<RelayLink> MeshNode::add_relay_link(const SocketAddr& server, size_t queue_capacity) {
  std::shared_ptr<RelayLink> link;
  relays_.relay_links_.with_entry_locked(
      server,
      [&] {
        relays_.relay_link_count_.fetch_add(1, std::memory_order_acq_rel);
        return std::make_shared<RelayLink>(server, queue_capacity);
      },
      [&](std::shared_ptr<RelayLink>& l) { link = l; });
  return link;
}

void MeshNode::remove_relay_link(const SocketAddr& server) {
  if (auto gone = relays_.relay_links_.remove(server)) {
    if (*gone) (*gone)->close();
    relays_.relay_link_count_.fetch_sub(1, std::memory_order_acq_rel);
  }
}

std::shared_ptr<RelayLink> MeshNode::relay_link(const SocketAddr& server) const {
  return relays_.relay_links_.get(server).value_or(nullptr);
}

void MeshNode::set_subnet_gateway_config(std::shared_ptr<const SubnetGatewayConfig> config) {
  relays_.gateway_config_.store(std::move(config));
}

std::optional<PeerSubnetRecord> MeshNode::peer_subnet_record(uint64_t peer_node_id, uint64_t session_id) const {
  auto admitted = org().subnet_admission().records().get(peer_node_id);
  if (!admitted || admitted->session_id != session_id) return std::nullopt;
  PeerSubnetRecord r;
  r.authority = admitted->authority;
  r.epoch = admitted->topology_epoch;
  r.binding = admitted->binding;
  r.expires_at = admitted->not_after;
  r.subnet = admitted->scope.value();
  r.admitted = true;
  return r;
}

void MeshNode::handle_route_hop_envelope(const wire::SharedBytes& datagram, const SubnetGatewayConfig& config) {
  const auto d = datagram.span();
  // The hop's session, by the id the envelope names.
  const uint64_t session_id = le::u64(d.data() + 2);
  auto ingress_node = sessions_.session_peers_.get(session_id);
  if (!ingress_node) return;
  auto ingress = session_of(*ingress_node);
  if (!ingress || ingress->session_id() != session_id) return;
  auto verified = wire::verify_route_hop_tag(*ingress, d);
  auto* hop = std::get_if<wire::VerifiedHop>(&verified);
  if (!hop) {
    if (std::get<wire::HopRefusal>(verified) != wire::HopRefusal::Busy)
      relays_.route_hop_stats_.bad_tag.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  auto header = RouteHeader::read(d.subspan(2 + 8 + 8, kRouteHeaderLen));
  if (!header || header->ttl == 0) return;

  const uint32_t epoch = org().topology_epoch();
  const uint64_t binding = relays_.subnet_binding_.load(std::memory_order_acquire);
  const uint64_t now = clock_->wall_ns() / 1'000'000'000;

  auto ingress_record = peer_subnet_record(*ingress_node, session_id);
  if (!ingress_record) return;

  // An envelope is never delivered here: no next hop, no forward.
  auto next = sessions_.routes_->best(header->destination);
  if (!next) return;
  auto egress_node = sessions_.endpoint_peers_.get(next->next_hop);
  if (!egress_node) return;
  auto egress = session_of(*egress_node);
  if (!egress) return;
  auto egress_record = peer_subnet_record(*egress_node, egress->session_id());
  if (!egress_record) return;

  if (!config.boundaries) return;
  const uint8_t verdict =
      admit_route_hop(config, *ingress_record, *egress_record, *config.boundaries, epoch, binding, now);
  if (verdict != kHopAllowed) {
    if (verdict < relays_.route_hop_stats_.refused.size())
      relays_.route_hop_stats_.refused[verdict].fetch_add(1, std::memory_order_relaxed);
    return;
  }

  RouteHeader out = *header;
  out.ttl = uint8_t(header->ttl - 1);
  out.hops = header->hops == 255 ? 255 : uint8_t(header->hops + 1);
  // The chosen session must still be the peer's, where it was chosen.
  if (session_of(*egress_node) != egress || sessions_.endpoint_peers_.get(next->next_hop) != egress_node) return;
  forward_route_hop(out, hop->payload, egress, next->next_hop);
}

void MeshNode::forward_route_hop(const RouteHeader& header, std::span<const uint8_t> inner,
                                 const std::shared_ptr<wire::MeshPeerSession>& egress, const PeerEndpoint& to) {
  // The envelope would pass the largest datagram.
  if (inner.size() > wire::kMaxHopPayload) return;
  std::shared_ptr<uint8_t[]> block(new uint8_t[inner.size() + wire::kHopEnvelopeOverhead]);
  uint8_t* p = block.get();
  const uint64_t counter = egress->hop_send_counter.fetch_add(1, std::memory_order_relaxed);
  p[0] = 0x48;
  p[1] = 0x52;
  le::put64(p + 2, egress->session_id());
  le::put64(p + 10, counter);
  header.write(p + 18);
  std::copy(inner.begin(), inner.end(), p + 36);
  const auto tag = wire::compute_route_hop_tag(egress->route_hop_send_key(), egress->session_id(), counter,
                                               std::span<const uint8_t, kRouteHeaderLen>(p + 18, kRouteHeaderLen),
                                               inner);
  std::copy(tag.begin(), tag.end(), p + 36 + inner.size());
  wire::SharedBytes bytes(std::move(block), 0, inner.size() + wire::kHopEnvelopeOverhead);
  spawn([](std::shared_ptr<MeshNode> self, PeerEndpoint to, wire::SharedBytes bytes) -> asio::awaitable<void> {
    if (co_await self->transport_->send_to_peer(to, std::move(bytes)))
      self->relays_.route_hop_stats_.forwarded.fetch_add(1, std::memory_order_relaxed);
  }(shared_from_this(), to, std::move(bytes)));
}

}  // namespace orv::mesh
