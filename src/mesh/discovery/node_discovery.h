// Discovery of one mesh node: its announcements (its own, through the
// announcement source, and the received ones, through the announcement
// service), the greeting a new peer gets, the pingwaves it sends and
// receives, the nodes it has heard of through them with the proximity graph
// they build, and the GC pass that ages those nodes out.
//
// Holdings and locks. The tables are those of DiscoveryState
// (discovery_state.h): the announcement service and the proximity graph are
// made once while the node is built and lock themselves; the source is
// swapped whole; the discovered nodes are a sharded map whose shard locks
// are held only for one entry's update; the pingwave sequence is an atomic
// and the throttle and rate limiter lock themselves. None of them is held
// while another lock is taken or across a suspension.
//
// Thread safety. Every method may be called from any thread at once.
// Pingwave receipt runs on the receiving task and never waits; sends go out
// from detached tasks, and the delayed and repeated ones hold only a weak
// reference to the node, so they end once it is gone or shut down.
#pragma once

#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>

#include "common/socket_addr.h"
#include "mesh/discovery/discovery_state.h"
#include "mesh/duration.h"
#include "wire/shared_bytes.h"

namespace orv::mesh {

class MeshNode;

class NodeDiscovery {
 public:
  // Builds nothing on the node: it is still being built.
  explicit NodeDiscovery(MeshNode& node) : node_(node) {}
  NodeDiscovery(const NodeDiscovery&) = delete;
  NodeDiscovery& operator=(const NodeDiscovery&) = delete;

  // ---- discovered nodes and the proximity graph ----
  uint64_t discovered_nodes() const { return state_.discovered_.size(); }
  // A discovered node not heard of for longer than this leaves at the next
  // GC pass.
  static constexpr Duration kDiscoveredNodeMaxAge = std::chrono::seconds(30);
  // Admitted announcement keys leave the duplicate cache at this age.
  static constexpr Duration kSeenAnnouncementMaxAge = std::chrono::seconds(600);
  // Forgets the discovered nodes last heard of before `cutoff` (monotonic).
  void forget_heard_before(uint64_t cutoff) {
    state_.discovered_.update_all([&](const uint64_t&, uint64_t& heard) { return heard < cutoff; });
  }
  const ProximityGraph& proximity() const { return *state_.graph_; }
  ProximityGraph& proximity() { return *state_.graph_; }

  // ---- pingwaves (pingwave_broadcast.cpp) ----
  // One 72-byte pingwave; every call takes a sequence number.
  wire::SharedBytes build_pingwave();
  // A broadcast to every peer, at once (two passes 50 ms apart when
  // `twice`) unless one started within the pingwave spacing, else one pass
  // at the spacing's end (at most one such is pending). Never fails.
  void trigger_pingwave(bool twice);
  const PingwaveThrottle& pingwave_throttle() const { return state_.pingwave_throttle_; }

  // ---- greeting (greeting.cpp) ----
  asio::awaitable<void> send_announcement_to_peer(uint64_t peer_node_id);
  void schedule_announcement_to_peer(uint64_t peer_node_id);
  void spawn_announcement_catch_up(uint64_t peer_node_id);
  void set_announcement_source(std::shared_ptr<AnnouncementSource> source);
  // Announcements: the node's own, the received ones and node search.
  AnnouncementService& announcements() const { return *state_.announcements_; }

 private:
  friend class MeshNode;        // construction and the loops
  friend class NodeHandshakes;  // a routed peer's greeting
  friend class NodeReceive;     // the pingwave branch of the receive path

  // pingwave.cpp
  void handle_pingwave(const wire::SharedBytes& datagram, const wire::PeerEndpoint& from);
  // greeting.cpp
  static asio::awaitable<void> announcement_catch_up(std::weak_ptr<MeshNode> node, uint64_t peer_node_id);
  // pingwave_broadcast.cpp
  static asio::awaitable<void> pingwave_delayed_task(std::weak_ptr<MeshNode> node, uint64_t delay_ns);
  static asio::awaitable<void> pingwave_broadcast_task(std::weak_ptr<MeshNode> node, int passes);
  // gc_loop.cpp
  static asio::awaitable<void> gc_loop(std::weak_ptr<MeshNode> node);
  void gc_pass();

  MeshNode& node_;
  DiscoveryState state_;
};

}  // namespace orv::mesh
