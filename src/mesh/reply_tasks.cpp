// Sending one message to a peer over its current session: the pooled
// builder of the session, a send permit on the stream named after the
// subprotocol (given back when the send fails), the route header when the
// session runs through forwarders. Replies of the receive path use it from
// detached tasks, so the receive task never waits on the network.
#include <limits>

#include "common/async.h"
#include "mesh/channel_ops.h"
#include "mesh/mesh_node.h"

namespace orv::mesh {

std::optional<MeshNode::Outbound> MeshNode::outbound_for(uint64_t peer_node_id) const {
  std::optional<Outbound> out;
  peers_.read_locked(peer_node_id, [&](const PeerEntry& e) {
    if (!e.session) return;
    Outbound o{e.session, e.path.endpoint, std::nullopt};
    if (!e.path.is_direct() && e.path.forwarded) {
      RouteHeader h;
      h.source = uint32_t(node_id_);
      h.destination = peer_node_id;
      o.route = h;
    }
    out = std::move(o);
  });
  return out;
}

asio::awaitable<MeshResult<void>> MeshNode::send_single(std::shared_ptr<wire::Transport> transport, Outbound out,
                                                        uint16_t subprotocol, wire::SharedBytes payload) {
  using R = MeshResult<void>;
  wire::MeshPeerSession& session = *out.session;
  if (!session.active.load(std::memory_order_acquire)) co_return R(fail(AdapterError::connection("session closed")));
  // Receivers drop a packet over the single-packet limit: refuse it here.
  if (uint64_t(payload.size()) + 4 > kSinglePacketLimit)
    co_return R(fail(AdapterError::connection(oversize_text(uint64_t(payload.size()) + 4))));
  const uint64_t wire_size = std::min<uint64_t>(uint64_t(payload.size()) + 88, std::numeric_limits<uint32_t>::max());
  auto permit = session.streams().commit(subprotocol, uint32_t(wire_size));
  wire::SharedBytes datagram;
  {
    auto builder = session.pool().acquire();
    const wire::SharedBytes events[1] = {payload};
    datagram = builder.build_subprotocol(subprotocol, permit.sequence(), events, 0, subprotocol);
  }
  if (out.route) datagram = route_wrapped(*out.route, datagram);
  auto sent = co_await transport->send_to_peer(out.destination, std::move(datagram));
  if (!sent) {
    permit.release();
    co_return R(fail(AdapterError::connection(sent.error().message)));
  }
  co_return R{};
}

asio::awaitable<MeshResult<void>> MeshNode::send_to_peer(uint64_t peer_node_id, uint16_t subprotocol,
                                                         wire::SharedBytes payload) {
  auto out = outbound_for(peer_node_id);
  if (!out) co_return MeshResult<void>(fail(AdapterError::connection("unknown peer")));
  auto transport = transport_;
  co_return co_await send_single(std::move(transport), std::move(*out), subprotocol, std::move(payload));
}

void MeshNode::spawn_send(uint64_t peer_node_id, uint16_t subprotocol, wire::SharedBytes payload) {
  auto out = outbound_for(peer_node_id);
  if (!out) return;
  spawn([](std::shared_ptr<wire::Transport> t, Outbound o, uint16_t sub,
           wire::SharedBytes bytes) -> asio::awaitable<void> {
    co_await send_single(std::move(t), std::move(o), sub, std::move(bytes));
  }(transport_, std::move(*out), subprotocol, std::move(payload)));
}

}  // namespace orv::mesh
