// Relays and route hops on the node: the subnet gateway configuration and
// binding value (swapped whole), route-hop counters, the relay servers this
// node is a client of, and the route withdrawals it has seen, passed on
// and is passing on.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/atomic_shared_ptr.h"
#include "mesh/relay/relay_links.h"
#include "mesh/relay/route_hop_gateway.h"
#include "mesh/relay/route_withdrawal.h"

namespace orv::mesh {

struct RelayNodeState {
  AtomicSharedPtr<const SubnetGatewayConfig> gateway_config_;
  std::atomic<uint64_t> subnet_binding_{0};
  RouteHopStats route_hop_stats_;
  RelayLinks relay_links_;
  std::atomic<size_t> relay_link_count_{0};
  std::atomic<uint64_t> withdrawal_counter_{0};
  WithdrawalForwardTimes withdrawal_times_;
  WithdrawalSeenTable withdrawals_seen_;
  std::atomic<uint32_t> withdrawal_tasks_{0};  // running pass-on floods
};

}  // namespace orv::mesh
