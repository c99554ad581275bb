#include "mesh/session/route_table.h"

#include <algorithm>
#include <limits>

namespace orv::mesh {

RouteTable::RouteTable(uint64_t lifetime_ns, std::shared_ptr<const Clock> clock)
    : lifetime_ns_(lifetime_ns), clock_(clock ? std::move(clock) : Clock::system()) {}

uint64_t RouteTable::next_sequence() {
  const uint64_t s = counter_.fetch_add(1, std::memory_order_relaxed);
  if (s == std::numeric_limits<uint64_t>::max()) wrapped_.store(true, std::memory_order_relaxed);
  return s;
}

bool RouteTable::settle(RouteEntry& e) {
  if (e.empty()) return true;
  e.sequence = next_sequence();
  return false;
}

bool RouteTable::usable(const RouteSlot& s, uint64_t now) const {
  if (!s.enabled) return false;
  const uint64_t age = now > s.set_ns ? now - s.set_ns : 0;
  return age <= lifetime_ns_;
}

std::optional<RouteSlot> RouteTable::best_slot(const RouteEntry& e, uint64_t now) const {
  const bool n = e.neighbour_route && usable(*e.neighbour_route, now);
  const bool x = e.explicit_route && usable(*e.explicit_route, now);
  if (n && x) return e.neighbour_route->metric <= e.explicit_route->metric ? e.neighbour_route : e.explicit_route;
  if (n) return e.neighbour_route;
  if (x) return e.explicit_route;
  return std::nullopt;
}

uint64_t RouteTable::set_slot(uint64_t destination, RouteSlot slot, bool neighbour) {
  return entries_.with_entry_locked(
      destination, [] { return RouteEntry{}; },
      [&](RouteEntry& e) {
        const bool was_empty = e.empty();
        auto& target = neighbour ? e.neighbour_route : e.explicit_route;
        const bool unchanged = target && target->same_route(slot);
        target = slot;
        if (!unchanged || was_empty) e.sequence = next_sequence();
        if (was_empty) reachable_.fetch_add(1, std::memory_order_relaxed);
        return e.sequence;
      });
}

uint64_t RouteTable::add_route(uint64_t destination, const PeerEndpoint& next_hop) {
  return set_slot(destination, RouteSlot{std::nullopt, clock_->monotonic_ns(), next_hop, 1, true}, false);
}

uint64_t RouteTable::set_neighbour_route(uint64_t destination, const PeerEndpoint& endpoint, uint64_t neighbour) {
  return set_slot(destination, RouteSlot{neighbour, clock_->monotonic_ns(), endpoint, 1, true}, true);
}

void RouteTable::learn_route(uint64_t destination, const PeerEndpoint& endpoint, uint16_t metric,
                             std::optional<uint64_t> via) {
  const uint64_t now = clock_->monotonic_ns();
  entries_.with_entry_locked(
      destination, [] { return RouteEntry{}; },
      [&](RouteEntry& e) {
        const bool was_empty = e.empty();
        auto& slot = via ? e.neighbour_route : e.explicit_route;
        if (!slot || metric < slot->metric) {
          slot = RouteSlot{via, now, endpoint, metric, true};
          e.sequence = next_sequence();
        } else if (!via || (slot->next_hop == endpoint && slot->via == via)) {
          slot->set_ns = now;
        }
        if (was_empty) reachable_.fetch_add(1, std::memory_order_relaxed);
      });
}

std::optional<RouteHop> RouteTable::best(uint64_t destination) const {
  std::optional<RouteHop> out;
  const uint64_t now = clock_->monotonic_ns();
  entries_.read_locked(destination, [&](const RouteEntry& e) {
    if (auto s = best_slot(e, now)) out = RouteHop{s->next_hop, s->via, e.sequence};
  });
  return out;
}

void RouteTable::rewrite_all(const std::function<bool(uint64_t, RouteEntry&)>& f) {
  size_t removed = 0;
  entries_.update_all([&](const uint64_t& dest, RouteEntry& e) {
    if (!f(dest, e) || !settle(e)) return false;
    ++removed;
    return true;
  });
  if (removed > 0) reachable_.fetch_sub(removed, std::memory_order_relaxed);
}

void RouteTable::move_peer_endpoint(uint64_t peer, const PeerEndpoint& from, const PeerEndpoint& to) {
  const uint64_t now = clock_->monotonic_ns();
  rewrite_all([&](uint64_t, RouteEntry& e) {
    bool changed = false;
    if (e.neighbour_route && e.neighbour_route->via == peer && e.neighbour_route->next_hop == from) {
      e.neighbour_route->next_hop = to;
      e.neighbour_route->set_ns = now;
      changed = true;
    }
    if (e.explicit_route && e.explicit_route->next_hop == from) {
      e.explicit_route->next_hop = to;
      e.explicit_route->set_ns = now;
      changed = true;
    }
    return changed;
  });
}

void RouteTable::clear_neighbour_slots(uint64_t peer) {
  rewrite_all([&](uint64_t, RouteEntry& e) {
    if (!e.neighbour_route || e.neighbour_route->via != peer) return false;
    e.neighbour_route.reset();
    return true;
  });
}

bool RouteTable::withdraw_peer(uint64_t peer, const std::optional<PeerEndpoint>& endpoint) {
  const uint64_t now = clock_->monotonic_ns();
  auto through = [&](const std::optional<RouteSlot>& s) {
    return s && ((s->via == peer) || (endpoint && s->next_hop == *endpoint));
  };
  bool changed_any = false;
  rewrite_all([&](uint64_t, RouteEntry& e) {
    auto best = best_slot(e, now);
    // A destination reached over another usable hop keeps even a stale
    // slot through the peer: only routes in use are withdrawn.
    if (!best || !through(best)) return false;
    bool changed = false;
    if (through(e.neighbour_route)) {
      e.neighbour_route.reset();
      changed = true;
    }
    if (through(e.explicit_route)) {
      e.explicit_route.reset();
      changed = true;
    }
    changed_any |= changed;
    return changed;
  });
  if (changed_any) withdrawals_.fetch_add(1, std::memory_order_relaxed);
  return changed_any;
}

RouteDrop RouteTable::drop_routes_via(uint64_t destination, uint64_t neighbour,
                                      const std::optional<PeerEndpoint>& endpoint) {
  const uint64_t now = clock_->monotonic_ns();
  RouteDrop out;
  bool emptied = false;
  entries_.remove_if(destination, [&](RouteEntry& e) {
    const auto before = best_slot(e, now);
    // A neighbour slot names its next hop: only one through the neighbour
    // itself goes, even when another peer's slot shares its address (that
    // peer is reached through it, and may still reach the destination).
    if (e.neighbour_route && e.neighbour_route->via == neighbour) {
      e.neighbour_route.reset();
      out.removed = true;
    }
    if (e.explicit_route && endpoint && e.explicit_route->next_hop == *endpoint) {
      e.explicit_route.reset();
      out.removed = true;
    }
    const auto after = best_slot(e, now);
    out.live_after = after.has_value();
    out.best_moved = before.has_value() != after.has_value() || (before && before->next_hop != after->next_hop);
    if (!out.removed) return false;
    emptied = settle(e);
    return emptied;
  });
  if (emptied) reachable_.fetch_sub(1, std::memory_order_relaxed);
  return out;
}

bool RouteTable::restore_peer(uint64_t peer, const PeerEndpoint& endpoint, bool via_session) {
  const uint64_t now = clock_->monotonic_ns();
  RouteSlot slot{via_session ? std::optional<uint64_t>(peer) : std::nullopt, now, endpoint, 1, true};
  if (auto b = best(peer); b && b->next_hop == endpoint && b->via == slot.via) return false;
  set_slot(peer, slot, via_session);
  restores_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

size_t RouteTable::expire(uint64_t age_ns) {
  const uint64_t now = clock_->monotonic_ns();
  size_t removed = 0;
  auto stale = [&](const std::optional<RouteSlot>& s) { return s && (now > s->set_ns ? now - s->set_ns : 0) > age_ns; };
  entries_.update_all([&](const uint64_t&, RouteEntry& e) {
    if (e.empty()) return true;  // never counted as reachable
    bool changed = false;
    if (stale(e.neighbour_route)) {
      e.neighbour_route.reset();
      changed = true;
    }
    if (stale(e.explicit_route)) {
      e.explicit_route.reset();
      changed = true;
    }
    if (!changed || !settle(e)) return false;
    ++removed;
    return true;
  });
  if (removed > 0) reachable_.fetch_sub(removed, std::memory_order_relaxed);
  return removed;
}

void RouteTable::remove_explicit_if(uint64_t destination, uint64_t sequence, const PeerEndpoint& next_hop) {
  bool emptied = false;
  entries_.remove_if(destination, [&](RouteEntry& e) {
    if (e.sequence != sequence || !e.explicit_route || e.explicit_route->next_hop != next_hop) return false;
    e.explicit_route.reset();
    emptied = settle(e);
    return emptied;
  });
  if (emptied) reachable_.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace orv::mesh
