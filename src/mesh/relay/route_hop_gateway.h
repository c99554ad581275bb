// Subnet gateways: the configuration a gateway is given, the subnet record
// it holds for each peer session, the admission of one routed hop between
// two peers' subnets, and the gateway's counters. A gateway forwards
// traffic between subnets only inside route-hop envelopes (wire/route_hop.h)
// and never delivers an envelope locally.
//
// Subnet ids have up to four one-byte levels, the top byte first; a
// subnet's parent is the id with its lowest non-zero byte cleared.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

namespace orv::subnet {
struct BoundaryInventory;
struct GatewayCredentialState;
}  // namespace orv::subnet

namespace orv::mesh {

inline constexpr uint8_t kRouteWithinTree = 0x02;    // routing inside this subnet's tree allowed
inline constexpr uint8_t kCrossBoundary = 0x04;      // crossing this subnet's boundary allowed
inline constexpr uint8_t kHopAllowed = 0xFF;
inline constexpr uint8_t kHopStale = 0;              // a record, the boundary list or the configuration is stale, foreign or expired
inline constexpr uint8_t kHopNotAdmitted = 1;        // a session peer is not admitted to its subnet
inline constexpr uint8_t kHopBoundaryClosed = 2;     // a boundary is crossed that no rule opens
inline constexpr uint8_t kHopNoTreeRule = 3;         // no rule allows routing inside the common subtree

struct SubnetRule {
  uint32_t subnet = 0;
  uint8_t flags = 0;
};

struct SubnetBoundaryList {
  std::array<uint8_t, 32> authority{};
  uint32_t epoch = 0;
  std::vector<uint32_t> subnets;  // sorted
};

struct SubnetGatewayConfig {
  std::vector<SubnetRule> rules;  // sorted by subnet id
  std::optional<SubnetBoundaryList> boundaries;
  std::array<uint8_t, 32> authority{};
  uint32_t epoch = 0;
  uint64_t binding = 0;
  uint64_t expires_at = 0;  // Unix seconds
};

struct PeerSubnetRecord {
  std::array<uint8_t, 32> authority{};
  uint32_t epoch = 0;
  uint64_t binding = 0;
  uint64_t expires_at = 0;  // Unix seconds
  uint32_t subnet = 0;
  bool admitted = false;
};

struct RouteHopStats {
  std::atomic<uint64_t> forwarded{0};
  std::array<std::atomic<uint64_t>, 4> refused{};  // by verdict 0..3
};

uint32_t subnet_parent(uint32_t subnet);
uint32_t subnet_depth(uint32_t subnet);
// The deepest subnet holding both `a` and `b` (0 when they share no level).
uint32_t common_subnet(uint32_t a, uint32_t b);

// The verdict for one hop from the `ingress` peer's subnet to the `egress`
// peer's under `config`: kHopAllowed, or the refusal's number. `epoch` and
// `binding` are the node's current subnet epoch and binding value, `now`
// the wall clock in Unix seconds.
uint8_t admit_route_hop(const SubnetGatewayConfig& config, const PeerSubnetRecord& ingress,
                        const PeerSubnetRecord& egress, const SubnetBoundaryList& boundaries, uint32_t epoch,
                        uint64_t binding, uint64_t now);

// The configuration a node's subnet provisioning makes it a gateway with:
// its own gateway credentials give the authority, the epoch, the expiry
// (their earliest) and the rule table (one rule per credential context, its
// rights as the rule's flags: 0x02 routes inside the context's tree, 0x04
// crosses its boundary); the declared boundaries give the boundary list.
// `binding` is the binding value of the authority record the credentials
// were verified against. A node that holds no credentials or has declared
// no boundaries is no gateway: none.
std::optional<SubnetGatewayConfig> gateway_config_of(const subnet::GatewayCredentialState* credentials,
                                                     const subnet::BoundaryInventory* boundaries, uint64_t binding);

}  // namespace orv::mesh
