// The node's route table: per destination node id an explicit route (set by
// add_route and routed registrations) and a neighbour route (set for a
// directly registered peer), each a next-hop endpoint with its set-time,
// metric and enabled flag, and a sequence number taken from the table's
// insertion counter whenever the entry changes. A slot is usable while it is
// enabled and younger than the route lifetime; of two usable slots the lower
// metric wins, the neighbour slot on a tie.
//
// Thread-safe: entries live in a sharded map and every change happens under
// the destination's shard lock; counters are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/clock.h"
#include "wire/peer_endpoint.h"
#include "wire/sharded_map.h"

namespace orv::mesh {

using wire::PeerEndpoint;

struct RouteSlot {
  std::optional<uint64_t> via;  // the neighbour's node id (neighbour slot only)
  uint64_t set_ns = 0;          // monotonic
  PeerEndpoint next_hop;
  uint16_t metric = 1;
  bool enabled = true;
  bool same_route(const RouteSlot& o) const { return via == o.via && next_hop == o.next_hop && metric == o.metric && enabled == o.enabled; }
};

struct RouteEntry {
  std::optional<RouteSlot> explicit_route;
  std::optional<RouteSlot> neighbour_route;
  uint64_t sequence = 0;
  bool empty() const { return !explicit_route && !neighbour_route; }
};

// What dropping a destination's routes through one neighbour did.
struct RouteDrop {
  bool removed = false;     // a slot went
  bool live_after = false;  // a usable slot is left
  bool best_moved = false;  // the best usable route before and after differ (or only one exists)
};

struct RouteHop {
  PeerEndpoint next_hop;
  std::optional<uint64_t> via;
  uint64_t sequence = 0;
};

class RouteTable {
 public:
  RouteTable(uint64_t lifetime_ns, std::shared_ptr<const Clock> clock);

  // Sets the destination's explicit route (metric 1, enabled, now); the
  // entry's sequence number.
  uint64_t add_route(uint64_t destination, const PeerEndpoint& next_hop);
  // Sets the destination's neighbour route through `neighbour`.
  uint64_t set_neighbour_route(uint64_t destination, const PeerEndpoint& endpoint, uint64_t neighbour);

  // A route learned from a relayed announcement: the explicit slot (or,
  // with `via`, the neighbour slot through that peer) takes a candidate of
  // lower metric, or fills an empty slot; a candidate no better only
  // refreshes the slot's time (the neighbour slot only when it names the
  // same endpoint and peer).
  void learn_route(uint64_t destination, const PeerEndpoint& endpoint, uint16_t metric,
                   std::optional<uint64_t> via = std::nullopt);

  // The next hop of the best usable slot.
  std::optional<RouteHop> best(uint64_t destination) const;
  std::optional<RouteEntry> entry(uint64_t destination) const { return entries_.get(destination); }

  // Neighbour slots through `peer` with endpoint `from` move to `to` (and
  // explicit slots pointing at `from` too), each changed entry re-stamped.
  void move_peer_endpoint(uint64_t peer, const PeerEndpoint& from, const PeerEndpoint& to);
  // Clears every neighbour slot through `peer`; entries left empty go.
  void clear_neighbour_slots(uint64_t peer);

  // Removes every slot that leads through `peer` (a neighbour slot via it,
  // or any slot whose next hop is `endpoint`) from the destinations whose
  // best hop leads through it; entries left empty go. Whether anything
  // changed.
  bool withdraw_peer(uint64_t peer, const std::optional<PeerEndpoint>& endpoint);
  // Drops the destination's slots that lead through `neighbour`: its
  // neighbour slot via it (a neighbour slot via another peer stays, whatever
  // its address), and the explicit slot whose next hop is `endpoint` (given
  // for a directly reached neighbour). The entry is re-stamped when a slot
  // went and removed when left empty.
  RouteDrop drop_routes_via(uint64_t destination, uint64_t neighbour, const std::optional<PeerEndpoint>& endpoint);
  // Puts back a usable route to `peer` itself unless one is there.
  bool restore_peer(uint64_t peer, const PeerEndpoint& endpoint, bool via_session);
  // Clears slots older than `age_ns`; entries left empty go. Removed entries.
  size_t expire(uint64_t age_ns);
  // Removes the route added for `destination` when its explicit slot still
  // has this sequence number and next hop (a rolled-back registration).
  void remove_explicit_if(uint64_t destination, uint64_t sequence, const PeerEndpoint& next_hop);

  size_t reachable() const { return reachable_.load(std::memory_order_relaxed); }
  size_t size() const { return entries_.size(); }
  uint64_t lifetime_ns() const { return lifetime_ns_; }
  bool wrapped() const { return wrapped_.load(std::memory_order_relaxed); }
  uint64_t withdrawals() const { return withdrawals_.load(std::memory_order_relaxed); }
  uint64_t restores() const { return restores_.load(std::memory_order_relaxed); }

 private:
  uint64_t next_sequence();
  // After a slot of `e` went: re-stamps it, or returns true when it is left
  // empty and goes.
  bool settle(RouteEntry& e);
  bool usable(const RouteSlot& s, uint64_t now) const;
  std::optional<RouteSlot> best_slot(const RouteEntry& e, uint64_t now) const;
  uint64_t set_slot(uint64_t destination, RouteSlot slot, bool neighbour);
  // Calls f(entry) for every entry under its shard lock; f returns whether it
  // changed the entry. Changed entries are re-stamped, empty ones removed.
  void rewrite_all(const std::function<bool(uint64_t, RouteEntry&)>& f);

  const uint64_t lifetime_ns_;
  std::shared_ptr<const Clock> clock_;
  wire::ShardedMap<uint64_t, RouteEntry> entries_;
  std::atomic<uint64_t> counter_{0};
  std::atomic<bool> wrapped_{false};
  std::atomic<size_t> reachable_{0};
  std::atomic<uint64_t> withdrawals_{0};
  std::atomic<uint64_t> restores_{0};
};

}  // namespace orv::mesh
