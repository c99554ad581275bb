// The pieces replica, standby and fork groups are built from: placing a
// member on a node that has the capabilities it needs while keeping members
// apart, the deterministic identity of each replica and of a fork, and the
// host of a fork member, whose chain continues the fork's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "behavior/capability_filter.h"
#include "behavior/capability_set.h"
#include "behavior/load_balancer.h"
#include "common/error.h"
#include "compute/causal.h"

namespace orv::mesh {
class MeshNode;
}

namespace orv::compute {

// What placement asks of the node it runs on: its id, its own capability
// set, and the nodes its capability index finds for a filter (in the
// index's order).
struct PlacementContext {
  uint64_t self_node = 0;
  behavior::CapabilitySet own;
  std::function<std::vector<uint64_t>(const behavior::CapabilityFilter&)> find_nodes;
};
PlacementContext placement_context(const std::shared_ptr<mesh::MeshNode>& node);

enum class PlacementKind : uint8_t { OnlyRemote = 0, Local = 1, ChosenRemote = 2 };
struct Placement {
  uint64_t node = 0;
  PlacementKind kind = PlacementKind::Local;
  friend bool operator==(const Placement&, const Placement&) = default;
};

inline constexpr std::string_view kNoMatchingNodes = "no nodes match capability requirements";
inline constexpr std::string_view kAllCandidatesExcluded = "all candidate nodes are excluded by spread constraint";

// This node when it matches, else the first node the index finds; a
// candidate in `excluded` gives way to the first matching node that is not.
Result<Placement, std::string> place_with_spread(const PlacementContext& context,
                                                 const behavior::CapabilityFilter& filter,
                                                 const std::set<uint64_t>& excluded);

// One member of a group: who it is, where it runs, its slot, its health.
struct GroupMember {
  identity::EntityId entity_id;
  uint64_t node = 0;
  uint8_t index = 0;
  bool healthy = true;
  uint64_t origin() const { return identity::derive_origin_hash(entity_id); }
  friend bool operator==(const GroupMember&, const GroupMember&) = default;
};

// A group's member slots and the balancer that routes to them, kept in
// step: a failed member stops being chosen, a replaced one is routed to
// under its new identity only.
class GroupMembership {
 public:
  explicit GroupMembership(std::shared_ptr<behavior::LoadBalancer> balancer) : balancer_(std::move(balancer)) {}
  // Takes the next slot; the member is routed to from now on.
  uint8_t add(const identity::EntityId& entity_id, uint64_t node);
  // Out-of-range indexes change nothing.
  void mark_failed(uint8_t index);
  // Routed to again.
  void mark_healthy(uint8_t index);
  void replace_member(uint8_t index, const identity::EntityId& entity_id, uint64_t node);
  // Drops the last slot and its route.
  std::optional<GroupMember> remove_last();
  std::vector<GroupMember> members() const;
  std::vector<uint8_t> members_on_node(uint64_t node) const;
  size_t size() const;
  bool has_member(const identity::EntityId& entity_id) const;
  // The origin of the member the balancer picks, nothing when none is
  // eligible. The pick holds no in-flight slot past this call: the caller
  // delivers on its own, and a slot held forever would stop the member
  // from being chosen once the balancer's limit is reached.
  std::optional<uint64_t> select(const behavior::RouteContext& context);
  const std::shared_ptr<behavior::LoadBalancer>& balancer() const { return balancer_; }

 private:
  mutable std::mutex mu_;
  std::vector<GroupMember> slots_;
  std::set<identity::EntityId> ids_;
  std::shared_ptr<behavior::LoadBalancer> balancer_;
};

// The same group seed and index give the same replica identity anywhere.
identity::EntityKeypair derive_replica_keypair(std::span<const uint8_t, 32> group_seed, uint8_t index);
// The origin every member of one fork shares.
uint64_t derive_fork_origin(uint64_t parent_origin, uint64_t fork_sequence);

// A fork member's host: its chain continues from `fork_head`, whose origin
// must be the keypair's.
Result<DaemonHost, std::string> fork_member_host(std::unique_ptr<MeshDaemon> daemon,
                                                 std::shared_ptr<const identity::EntityKeypair> keypair,
                                                 const CausalLink& fork_head, DaemonHostConfig config = {});

}  // namespace orv::compute
