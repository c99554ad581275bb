// Relays and route hops of one mesh node: the relay servers the node is a
// client of, the subnet gateway that forwards route-hop envelopes between
// its peers' subnets, and the route withdrawals the node floods when it
// loses a peer and passes on when a peer loses one.
//
// Holdings and locks. The tables are those of RelayNodeState
// (relay_node_state.h): the gateway configuration and binding value are
// swapped whole, the counters are atomics, and the relay links and the
// withdrawal tables are sharded maps whose shard locks are held only for
// one entry's update. None of them is held while another lock is taken or
// across a suspension.
//
// Thread safety. Every method may be called from any thread at once. The
// receive path's branches (route-hop envelopes, withdrawals) run on the
// receiving task and never wait; what they send goes out from detached
// tasks that keep the node alive while they run.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/socket_addr.h"
#include "mesh/relay/relay_node_state.h"
#include "wire/peer_endpoint.h"
#include "wire/shared_bytes.h"

namespace orv::wire {
class MeshPeerSession;
}  // namespace orv::wire

namespace orv::mesh {

class MeshNode;
struct RouteHeader;

class NodeRelays {
 public:
  // Builds nothing on the node: it is still being built.
  explicit NodeRelays(MeshNode& node) : node_(node) {}
  NodeRelays(const NodeRelays&) = delete;
  NodeRelays& operator=(const NodeRelays&) = delete;

  // ---- relay servers (relay_path.cpp) ----
  // Relay servers this node is a client of: datagrams from a registered
  // server are unwrapped before the triage.
  std::shared_ptr<RelayLink> add_relay_link(const SocketAddr& server, size_t queue_capacity = 256);
  void remove_relay_link(const SocketAddr& server);
  std::shared_ptr<RelayLink> relay_link(const SocketAddr& server) const;

  // ---- subnet gateway (relay_path.cpp) ----
  // With a configuration installed this node forwards route-hop envelopes
  // between its peers' subnets and no longer forwards bare routed packets
  // for others. Installing gateway credentials and declaring boundaries
  // makes the node a gateway with the configuration they give
  // (route_hop_gateway.h); clearing either makes it an ordinary node again.
  // The setters below replace that configuration or the binding value
  // outright, until the next provisioning change.
  void set_subnet_gateway_config(std::shared_ptr<const SubnetGatewayConfig> config);
  std::shared_ptr<const SubnetGatewayConfig> subnet_gateway_config() const { return state_.gateway_config_.load(); }
  void set_subnet_binding_value(uint64_t binding) { state_.subnet_binding_.store(binding, std::memory_order_release); }
  const RouteHopStats& route_hop_stats() const { return state_.route_hop_stats_; }
  // The subnet record of a peer's session: its admission record, while that
  // admission was made on `session_id`. Withdrawals, newer admissions and
  // floor sweeps change what a gateway admits with no copy to keep in step.
  std::optional<PeerSubnetRecord> peer_subnet_record(uint64_t peer_node_id, uint64_t session_id) const;

  // ---- route withdrawals (route_withdrawal.cpp) ----
  // Tells every peer but the lost node and `sender` that the lost node is
  // not reachable through this node, at most once a second per (lost node,
  // sender); never fails.
  void spawn_route_withdrawal(uint64_t lost_node);
  asio::awaitable<void> flood_route_withdrawal(uint64_t lost_node, std::optional<uint64_t> sender);
  // The sequence the next withdrawal flood will carry.
  uint64_t next_withdrawal_sequence() const { return state_.withdrawal_counter_.load(std::memory_order_acquire); }

 private:
  friend class NodeReceive;  // the receive path's branches below

  // What the receive path reads for every datagram.
  bool has_relay_links() const { return state_.relay_link_count_.load(std::memory_order_acquire) != 0; }
  const RelayLinks& relay_links() const { return state_.relay_links_; }

  // relay_path.cpp
  void handle_route_hop_envelope(const wire::SharedBytes& datagram, const SubnetGatewayConfig& config);
  void forward_route_hop(const RouteHeader& header, std::span<const uint8_t> inner,
                         const std::shared_ptr<wire::MeshPeerSession>& egress, const wire::PeerEndpoint& to);
  // route_withdrawal.cpp
  void receive_route_withdrawals(uint64_t sender, const std::vector<wire::SharedBytes>& events);
  // Whether `candidate` is a usable way to reach `node` directly: not the
  // excluded (sender's) endpoint, the endpoint the node itself is known at,
  // and the node neither suspect nor failed.
  bool direct_path_usable(uint64_t node, const wire::PeerEndpoint& candidate,
                          const wire::PeerEndpoint& excluded) const;
  // Whether the node has a session of its own that it is known at, and is
  // neither suspect nor failed.
  bool has_usable_session(uint64_t node) const;
  // The node is neither suspect nor failed in the liveness table.
  bool heard_enough(uint64_t node) const;
  // Learns a route to `lost` over the proximity graph's shortest path that
  // does not start at the sender; false when there is none.
  bool repair_through_graph(uint64_t lost, uint64_t sender, const wire::PeerEndpoint& sender_endpoint);

  MeshNode& node_;
  RelayNodeState state_;
};

}  // namespace orv::mesh
