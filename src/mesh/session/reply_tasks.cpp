// Sending one message to a peer over its current session: the pooled
// builder of the session, a send permit on the stream named after the
// subprotocol (given back when the send fails), the route header when the
// session runs through forwarders. Replies of the receive path use it from
// detached tasks, so the receive task never waits on the network.
#include <algorithm>
#include <limits>

#include "common/async.h"
#include "mesh/channel/channel_ops.h"
#include "mesh/mesh_node.h"

namespace orv::mesh {
namespace {

// The subprotocols whose sends are charged against their stream's credit
// (the id set the receive path's stream gate covers), less the stream
// control ones; any other send is free.
bool charged_subprotocol(uint16_t id) {
  switch (id) {
    case 0x0400: case 0x0401: case 0x0500: case 0x0600: case 0x0700: case 0x0701: case 0x0702:
    case 0x0800: case 0x0801: case 0x0900: case 0x0A00: case 0x0C00: case 0x0C01: case 0x0C04:
    case 0x0D00: case 0x0D01: case 0x0E00: case 0x0F00: case 0x1000: case 0x1100:
      return true;
    default:
      return false;
  }
}

// The largest a single send waits for the socket or a relay tunnel.
constexpr std::chrono::seconds kDatagramDeadline{5};

}  // namespace

uint32_t control_charge(uint16_t subprotocol, size_t payload_len) {
  if (!charged_subprotocol(subprotocol)) return 0;
  // The event's length prefix, the header and the tag.
  return uint32_t(std::min<uint64_t>(uint64_t(payload_len) + 88, std::numeric_limits<uint32_t>::max()));
}

std::optional<Outbound> NodeSessions::outbound_for(uint64_t peer_node_id) const {
  std::optional<Outbound> out;
  tables_.peers_.read_locked(peer_node_id, [&](const PeerEntry& e) {
    if (!e.session) return;
    Outbound o{e.session, e.path.endpoint, std::nullopt};
    if (!e.path.is_direct() && e.path.forwarded) {
      RouteHeader h;
      h.ttl = kSessionRoutedTtl;
      h.source = uint32_t(node_.node_id_);
      h.destination = peer_node_id;
      o.route = h;
    }
    out = std::move(o);
  });
  return out;
}

asio::awaitable<MeshResult<void>> NodeSessions::send_single(std::shared_ptr<wire::Transport> transport, Outbound out,
                                                        uint16_t subprotocol, wire::SharedBytes payload,
                                                        std::optional<std::chrono::nanoseconds> routed_deadline) {
  using R = MeshResult<void>;
  wire::MeshPeerSession& session = *out.session;
  // Receivers drop a packet over the single-packet limit: refuse it here.
  if (uint64_t(payload.size()) + 4 > kSinglePacketLimit)
    co_return R(fail(AdapterError::connection(oversize_text(uint64_t(payload.size()) + 4))));
  auto permit = session.streams().commit(subprotocol, control_charge(subprotocol, payload.size()));
  wire::SharedBytes datagram;
  {
    auto builder = session.pool().acquire();
    const wire::SharedBytes events[1] = {payload};
    datagram = builder.build_subprotocol(subprotocol, permit.sequence(), events, 0, subprotocol);
  }
  if (out.route) datagram = route_wrapped(*out.route, datagram);
  std::optional<std::string> failure;
  if (routed_deadline) {
    auto sent = co_await transport->send_routed(out.destination, std::move(datagram), *routed_deadline);
    if (!sent) failure = sent.error().message;
  } else {
    auto sent = co_await transport->send_to_peer(out.destination, std::move(datagram));
    if (!sent) failure = sent.error().message;
  }
  if (failure) {
    permit.release();
    co_return R(fail(AdapterError::connection(std::move(*failure))));
  }
  co_return R{};
}

void NodeSessions::spawn_org_announcement_relay(wire::SharedBytes announcement, uint64_t sender) {
  std::vector<Outbound> sessions;
  for (uint64_t id : tables_.peers_.keys()) {
    if (id == sender) continue;
    if (auto out = outbound_for(id)) sessions.push_back(std::move(*out));
  }
  if (sessions.empty()) return;
  // One session after another; a failure for one stops none of the others.
  // A peer cut off from this node by the time its turn comes gets no copy.
  spawn([](std::weak_ptr<MeshNode> weak, std::shared_ptr<wire::Transport> t, std::vector<Outbound> to,
           wire::SharedBytes bytes, std::chrono::seconds deadline) -> asio::awaitable<void> {
    for (auto& out : to) {
      if (auto node = weak.lock(); node && node->sessions().is_blocked(out.destination)) continue;
      (void)co_await send_single(t, std::move(out), kOrgAnnouncement, bytes, deadline);
    }
  }(node_.weak_from_this(), node_.transport_, std::move(sessions), std::move(announcement), kDatagramDeadline));
}

asio::awaitable<MeshResult<void>> NodeSessions::send_to_peer(uint64_t peer_node_id, uint16_t subprotocol,
                                                         wire::SharedBytes payload) {
  auto out = outbound_for(peer_node_id);
  if (!out) co_return MeshResult<void>(fail(AdapterError::connection("unknown peer")));
  // A blocked address is cut off: nothing goes there, and no sequence
  // number or credit is used.
  if (is_blocked(out->destination)) co_return MeshResult<void>{};
  auto transport = node_.transport_;
  co_return co_await send_single(std::move(transport), std::move(*out), subprotocol, std::move(payload),
                                 kDatagramDeadline);
}

asio::awaitable<MeshResult<void>> NodeSessions::send_to_peer_addr(const SocketAddr& address, uint16_t subprotocol,
                                                              wire::SharedBytes payload) {
  auto peer = peer_at(PeerEndpoint::direct(address));
  if (!peer) co_return MeshResult<void>(fail(AdapterError::connection("unknown peer")));
  co_return co_await send_to_peer(*peer, subprotocol, std::move(payload));
}

void NodeSessions::spawn_send(uint64_t peer_node_id, uint16_t subprotocol, wire::SharedBytes payload,
                              std::optional<uint8_t> hop_limit) {
  auto out = outbound_for(peer_node_id);
  if (!out) return;
  if (out->route && hop_limit) out->route->ttl = *hop_limit;
  // Nobody waits for this send, so it has no deadline of its own: it goes
  // when the socket or the relay tunnel has room.
  spawn([](std::shared_ptr<wire::Transport> t, Outbound o, uint16_t sub,
           wire::SharedBytes bytes) -> asio::awaitable<void> {
    co_await send_single(std::move(t), std::move(o), sub, std::move(bytes));
  }(node_.transport_, std::move(*out), subprotocol, std::move(payload)));
}

}  // namespace orv::mesh
