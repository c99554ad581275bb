// Discovery on the node: the announcement service and the source of the
// node's own announcement, the nodes heard of through pingwaves with the
// proximity graph they build, and the pingwave sequence, rate limit and
// spacing.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/atomic_shared_ptr.h"
#include "mesh/discovery/announcement_source.h"
#include "mesh/discovery/pingwave_throttle.h"
#include "mesh/discovery/proximity_graph.h"
#include "mesh/traversal/traversal.h"
#include "wire/sharded_map.h"

namespace orv::mesh {
class AnnouncementService;
}  // namespace orv::mesh

namespace orv::mesh {

struct DiscoveryState {
  std::shared_ptr<AnnouncementService> announcements_;  // announcements: set once at creation
  AtomicSharedPtr<AnnouncementSource> announcement_source_;
  wire::ShardedMap<uint64_t, uint64_t> discovered_;  // pingwave-discovered node -> last heard (monotonic)
  std::unique_ptr<ProximityGraph> graph_;
  std::atomic<uint64_t> pingwave_sequence_{0};
  PingwaveThrottle pingwave_throttle_;
};

}  // namespace orv::mesh
