/*
 * Decides whether one routed hop between two peers' subnets may pass, and builds the configuration
 * for that decision. gateway_config_of sorts the rules and boundaries because the lookups are
 * binary searches. admit_route_hop first rejects stale inputs, then climbs from both subnets to
 * their common one, needing a crossing rule at each boundary met. A hop that meets none needs a
 * tree rule at or above the common subnet.
 */
#include "mesh/relay/route_hop_gateway.h"

#include <algorithm>

#include "subnet/provisioning.h"

namespace orv::mesh {
namespace {

const SubnetRule* find_rule(const SubnetGatewayConfig& c, uint32_t subnet) {
  auto it = std::lower_bound(c.rules.begin(), c.rules.end(), subnet,
                             [](const SubnetRule& r, uint32_t s) { return r.subnet < s; });
  return it != c.rules.end() && it->subnet == subnet ? &*it : nullptr;
}

bool is_boundary(const SubnetBoundaryList& b, uint32_t subnet) {
  return std::binary_search(b.subnets.begin(), b.subnets.end(), subnet);
}

bool current(const std::array<uint8_t, 32>& authority, uint32_t epoch, uint64_t binding, uint64_t expires_at,
             const SubnetGatewayConfig& c, uint32_t node_epoch, uint64_t node_binding, uint64_t now) {
  // Expiry is exclusive: a record is already stale when now equals expires_at.
  return authority == c.authority && epoch == node_epoch && binding == node_binding && now < expires_at;
}

}  // namespace

uint32_t subnet_parent(uint32_t s) {
  for (int shift = 0; shift < 32; shift += 8) {
    // 0x0A0B0C00 becomes 0x0A0B0000; 0 is its own parent, so upward walks must stop there
    // themselves.
    if ((s >> shift) & 0xFF) return s & ~(uint32_t{0xFF} << shift);
  }
  return 0;
}

uint32_t subnet_depth(uint32_t s) {
  // The lowest non-zero byte sets the depth, so zero bytes above it still count: 0x0A000001 has
  // depth 4.
  if (s & 0xFF) return 4;
  if (s & 0xFF00) return 3;
  if (s & 0xFF0000) return 2;
  if (s & 0xFF000000) return 1;
  return 0;
}

uint32_t common_subnet(uint32_t a, uint32_t b) {
  const uint32_t levels = std::min(subnet_depth(a), subnet_depth(b));
  uint32_t f = 0;
  for (uint32_t i = 0; i < levels; ++i) {
    const int shift = 24 - int(i) * 8;
    const uint32_t mask = uint32_t{0xFF} << shift;
    if ((a & mask) != (b & mask)) break;
    f |= a & mask;
  }
  return f;
}

uint8_t admit_route_hop(const SubnetGatewayConfig& c, const PeerSubnetRecord& in, const PeerSubnetRecord& out,
                        const SubnetBoundaryList& boundaries, uint32_t epoch, uint64_t binding, uint64_t now) {
  if (boundaries.authority != c.authority || boundaries.epoch != epoch) return kHopStale;
  for (const PeerSubnetRecord* r : {&in, &out}) {
    if (!current(r->authority, r->epoch, r->binding, r->expires_at, c, epoch, binding, now)) return kHopStale;
    if (!r->admitted) return kHopNotAdmitted;
  }
  // An empty rule table skips this check because it can't allow a hop anyway; the refusal then
  // comes from the walks below.
  if (!c.rules.empty() && !current(c.authority, c.epoch, c.binding, c.expires_at, c, epoch, binding, now))
    return kHopStale;
  const uint32_t f = common_subnet(in.subnet, out.subnet);
  bool crossed = false;
  for (uint32_t start : {in.subnet, out.subnet}) {
    // f is excluded, since a hop inside it doesn't cross its boundary. From 0x0A010200 to
    // 0x0A020000, f is 0x0A000000 and the walks test 0x0A010200, 0x0A010000 and 0x0A020000.
    for (uint32_t s = start; s != f; s = subnet_parent(s)) {
      if (is_boundary(boundaries, s)) {
        const SubnetRule* rule = find_rule(c, s);
        if (!rule || !(rule->flags & kCrossBoundary)) return kHopBoundaryClosed;
        crossed = true;
      }
      if (s == 0) break;
    }
  }
  if (crossed) return kHopAllowed;
  // A tree rule covers everything beneath it, so ancestors count too, and 0 is tested before
  // giving up.
  for (uint32_t s = f;; s = subnet_parent(s)) {
    if (const SubnetRule* rule = find_rule(c, s); rule && (rule->flags & kRouteWithinTree)) return kHopAllowed;
    if (s == 0) return kHopNoTreeRule;
  }
}

std::optional<SubnetGatewayConfig> gateway_config_of(const subnet::GatewayCredentialState* credentials,
                                                     const subnet::BoundaryInventory* boundaries, uint64_t binding) {
  if (!credentials || !boundaries) return std::nullopt;
  SubnetGatewayConfig c;
  c.authority = credentials->authority;
  c.epoch = credentials->topology_epoch;
  c.binding = binding;
  c.expires_at = credentials->earliest_expiry;
  for (const subnet::GatewayContext& context : credentials->contexts)
    c.rules.push_back({context.path.value(), uint8_t(context.rights & (kRouteWithinTree | kCrossBoundary))});
  std::sort(c.rules.begin(), c.rules.end(), [](const SubnetRule& a, const SubnetRule& b) { return a.subnet < b.subnet; });
  SubnetBoundaryList list;
  list.authority = boundaries->authority;
  list.epoch = boundaries->topology_epoch;
  for (const subnet::SubnetId& path : boundaries->paths) list.subnets.push_back(path.value());
  std::sort(list.subnets.begin(), list.subnets.end());
  list.subnets.erase(std::unique(list.subnets.begin(), list.subnets.end()), list.subnets.end());
  // admit_route_hop reads its separate boundaries argument, not this field.
  c.boundaries = std::move(list);
  return c;
}

}  // namespace orv::mesh
