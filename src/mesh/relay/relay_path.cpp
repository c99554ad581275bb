// Traffic that crosses this node on someone else's behalf: the links to
// relay servers this node is a client of, and the subnet gateway's
// forwarding of route-hop envelopes from one peer session to the next.
#include "common/le.h"
#include "mesh/mesh_node.h"
#include "wire/route_hop.h"

namespace orv::mesh {

// Adding a server twice returns the link it already has, and `queue_capacity` then has no effect.
std::shared_ptr<RelayLink> NodeRelays::add_relay_link(const SocketAddr& server, size_t queue_capacity) {
  std::shared_ptr<RelayLink> link;
  state_.relay_links_.with_entry_locked(
      server,
      [&] {
        // Counted inside the creation callback, so a repeated add does not raise the count.
        state_.relay_link_count_.fetch_add(1, std::memory_order_acq_rel);
        return std::make_shared<RelayLink>(server, queue_capacity);
      },
      [&](std::shared_ptr<RelayLink>& l) { link = l; });
  return link;
}

// Closing matters because others may still hold the link: they see it closed and their offers
// fail. The count drops only if an entry was removed, so a second call changes nothing.
void NodeRelays::remove_relay_link(const SocketAddr& server) {
  if (auto gone = state_.relay_links_.remove(server)) {
    if (*gone) (*gone)->close();
    state_.relay_link_count_.fetch_sub(1, std::memory_order_acq_rel);
  }
}

std::shared_ptr<RelayLink> NodeRelays::relay_link(const SocketAddr& server) const {
  return state_.relay_links_.get(server).value_or(nullptr);
}

void NodeRelays::set_subnet_gateway_config(std::shared_ptr<const SubnetGatewayConfig> config) {
  state_.gateway_config_.store(std::move(config));
}

// A record counts only for the session it was made on, so a peer that reconnects needs a new
// admission. Expiry, epoch and binding are copied, not judged here; `admit_route_hop` receives
// them for that.
std::optional<PeerSubnetRecord> NodeRelays::peer_subnet_record(uint64_t peer_node_id, uint64_t session_id) const {
  auto admitted = node_.org().subnet_admission().records().get(peer_node_id);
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

// Checks one envelope and passes it to the next peer under that peer's session. Every early return
// drops it silently; only a verdict from `admit_route_hop` other than allowed is counted as
// refused.
void NodeRelays::handle_route_hop_envelope(const wire::SharedBytes& datagram, const SubnetGatewayConfig& config) {
  const auto d = datagram.span();
  // The hop's session, by the id the envelope names.
  const uint64_t session_id = le::u64(d.data() + 2);
  auto ingress_node = node_.sessions().peer_of_session(session_id);
  if (!ingress_node) return;
  auto ingress = node_.sessions().session_of(*ingress_node);
  // The node's current session may have replaced the one named in the envelope, so the ids are
  // compared again.
  if (!ingress || ingress->session_id() != session_id) return;
  auto verified = wire::verify_route_hop_tag(*ingress, d);
  auto* hop = std::get_if<wire::VerifiedHop>(&verified);
  if (!hop) return;
  auto header = RouteHeader::read(d.subspan(2 + 8 + 8, kRouteHeaderLen));
  // Dropping a zero ttl here also keeps the decrement below from wrapping to 255. A ttl of 1 is
  // still forwarded, as 0.
  if (!header || header->ttl == 0) return;

  // Epoch, binding and time are read once, so both peers' records are judged against the same
  // values. The time is in whole seconds, the unit of the records' expiry.
  const uint32_t epoch = node_.org().topology_epoch();
  const uint64_t binding = state_.subnet_binding_.load(std::memory_order_acquire);
  const uint64_t now = node_.clock_->wall_ns() / 1'000'000'000;

  auto ingress_record = peer_subnet_record(*ingress_node, session_id);
  if (!ingress_record) return;

  // An envelope is never delivered here: no next hop, no forward.
  auto next = node_.sessions().routes().best(header->destination);
  if (!next) return;
  auto egress_node = node_.sessions().peer_at(next->next_hop);
  if (!egress_node) return;
  auto egress = node_.sessions().session_of(*egress_node);
  if (!egress) return;
  auto egress_record = peer_subnet_record(*egress_node, egress->session_id());
  if (!egress_record) return;
  // No traffic goes to an address this node is cut off from, not even on
  // someone else's behalf.
  if (node_.sessions().is_blocked(next->next_hop)) return;

  if (!config.boundaries) return;
  const uint8_t verdict =
      admit_route_hop(config, *ingress_record, *egress_record, *config.boundaries, epoch, binding, now);
  if (verdict != kHopAllowed) {
    // Guards the array index: a verdict without a counter still drops the envelope.
    if (verdict < state_.route_hop_stats_.refused.size())
      state_.route_hop_stats_.refused[verdict].fetch_add(1, std::memory_order_relaxed);
    return;
  }

  RouteHeader out = *header;
  out.ttl = uint8_t(header->ttl - 1);
  // Hops stay at 255 instead of wrapping to 0. An envelope arriving with ttl 8 and hops 1 leaves
  // with 7 and 2.
  out.hops = header->hops == 255 ? 255 : uint8_t(header->hops + 1);
  // The chosen session must still be the peer's, where it was chosen.
  if (node_.sessions().session_of(*egress_node) != egress || node_.sessions().peer_at(next->next_hop) != egress_node)
    return;
  forward_route_hop(out, hop->payload, egress, next->next_hop);
}

// Builds a fresh envelope for the egress session and sends it in the background. `inner` is copied
// before the coroutine is spawned, so the caller's buffer need not outlive this call.
void NodeRelays::forward_route_hop(const RouteHeader& header, std::span<const uint8_t> inner,
                                   const std::shared_ptr<wire::MeshPeerSession>& egress, const PeerEndpoint& to) {
  // The envelope would pass the largest datagram.
  if (inner.size() > wire::kMaxHopPayload) return;
  // Layout: two marker bytes, session id at 2, counter at 10, route header at 18, payload at 36,
  // then the tag. For a 5-byte payload the tag starts at 41.
  std::shared_ptr<uint8_t[]> block(new uint8_t[inner.size() + wire::kHopEnvelopeOverhead]);
  uint8_t* p = block.get();
  // The atomic increment gives concurrent forwards on one session distinct counters. It comes
  // after the size check, so an oversized payload uses up no number; a failed send does.
  const uint64_t counter = egress->hop_send_counter.fetch_add(1, std::memory_order_relaxed);
  p[0] = 0x48;
  p[1] = 0x52;
  le::put64(p + 2, egress->session_id());
  le::put64(p + 10, counter);
  header.write(p + 18);
  std::copy(inner.begin(), inner.end(), p + 36);
  // The tag is computed over the header as just written, with the new ttl and hops, so the header
  // must not change after this point.
  const auto tag = wire::compute_route_hop_tag(egress->route_hop_send_key(), egress->session_id(), counter,
                                               std::span<const uint8_t, kRouteHeaderLen>(p + 18, kRouteHeaderLen),
                                               inner);
  std::copy(tag.begin(), tag.end(), p + 36 + inner.size());
  wire::SharedBytes bytes(std::move(block), 0, inner.size() + wire::kHopEnvelopeOverhead);
  // The lambda captures nothing and takes its state as parameters, which live in the coroutine
  // frame; captures would die with the temporary lambda. `self` keeps the node alive until the
  // send ends.
  spawn([](std::shared_ptr<MeshNode> self, PeerEndpoint to, wire::SharedBytes bytes) -> asio::awaitable<void> {
    // Counted only once the transport reports success, so the counter can lag behind this
    // function's return.
    if (co_await self->transport_->send_to_peer(to, std::move(bytes)))
      self->relays_.state_.route_hop_stats_.forwarded.fetch_add(1, std::memory_order_relaxed);
  }(node_.shared_from_this(), to, std::move(bytes)));
}

}  // namespace orv::mesh
