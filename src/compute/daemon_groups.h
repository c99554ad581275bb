// Groups of daemons of one kind hosted by one runtime: replicas with
// identities that follow from a group seed and are routed to by a load
// balancer, standbys kept warm from an active member and promoted when it
// fails, and forks of a parent daemon whose lineage can be checked.
//
// Members run on this runtime; each records the node placement chose for it
// (apart from the other members the same call creates), and node failure
// and recovery act on that record alone: the group watches neither nodes
// nor the registry, so a member stopped behind its back stays healthy and
// routed to. A re-created member is a fresh daemon of the kind, placed
// anywhere but the failed node. A spawn or growth that fails part-way keeps
// the members it registered before the failure.
//
// Concurrency: each group's state sits behind one mutex, held while daemons
// are built, restored, replayed into and snapshotted; the daemon host locks
// of the registry are taken inside it, never the other way round. A
// standby group's delivery observer takes the group lock on the delivering
// thread, after the runtime has let go of the daemon's lock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "behavior/load_balancer.h"
#include "common/error.h"
#include "compute/causal.h"
#include "compute/compute_error.h"
#include "compute/daemon_runtime.h"
#include "compute/group_members.h"

namespace orv::compute {

struct GroupFailure {
  enum class Kind : uint8_t {
    NotReady, FactoryNotFound, NoHealthyMember, PlacementFailed, RegistryFailed, InvalidConfig, Daemon,
  };
  Kind kind = Kind::NotReady;
  std::string text;  // the kind name, or the placement, registry or configuration text
  DaemonRuntimeError daemon;
  // "not-ready", "factory-not-found: <kind>", "placement-failed: <text>", ...
  std::string display() const;
  static GroupFailure of(Kind k, std::string text = {}) { return GroupFailure{k, std::move(text), {}}; }
};

enum class GroupStatus : uint8_t { Healthy, Degraded, Dead };
struct GroupHealth {
  GroupStatus status = GroupStatus::Dead;
  uint8_t healthy = 0, total = 0;  // saturating at 255
};
GroupHealth group_health(const std::vector<GroupMember>& members);

// The low 32 bits of XXH3-64 of the seed.
uint32_t group_id_of(std::span<const uint8_t, 32> seed);

using GroupSeed = std::array<uint8_t, 32>;

// What every group shares: its kind, runtime, member slots and host
// settings, and the making, replacing and removing of members.
class DaemonGroup {
 public:
  DaemonGroup(const DaemonGroup&) = delete;
  DaemonGroup& operator=(const DaemonGroup&) = delete;
  virtual ~DaemonGroup() = default;

  const std::string& kind() const { return kind_; }
  // Members on `node` that failed and whose daemons are still registered
  // are routed to again.
  void on_node_recovery(uint64_t node);
  GroupHealth health() const;
  std::vector<GroupMember> members() const;
  uint8_t healthy_count() const;

 protected:
  DaemonGroup(std::shared_ptr<DaemonRuntime> runtime, std::string kind, behavior::LoadBalanceStrategy strategy,
              DaemonHostConfig host);

  Result<std::shared_ptr<const DaemonFactory>, GroupFailure> factory() const;
  // The placement filter of a fresh daemon of the kind, which is dropped.
  behavior::CapabilityFilter probe(const DaemonFactory& factory) const;
  Result<uint64_t, GroupFailure> place(const behavior::CapabilityFilter& filter,
                                       const std::set<uint64_t>& excluded) const;
  // Registers a new host and takes the next member slot for it.
  Result<void, GroupFailure> admit(DaemonHost host, uint64_t node);
  // Unregisters the last members until `count` are left.
  void shrink_to(size_t count);
  // Hosts a fresh daemon in place of member `index`'s, on `node`.
  void replace(uint8_t index, DaemonHost host, uint64_t node);
  std::set<uint64_t> member_nodes() const;
  Result<uint64_t, GroupFailure> select(const behavior::RouteContext& context);

  std::shared_ptr<DaemonRuntime> runtime_;
  const std::string kind_;
  const DaemonHostConfig host_;
  mutable std::mutex mu_;  // the group lock
  GroupMembership members_;
};

class ReplicaGroup : public DaemonGroup {
 public:
  static Result<std::shared_ptr<ReplicaGroup>, GroupFailure> spawn(std::shared_ptr<DaemonRuntime> runtime,
                                                                   std::string kind, uint8_t count,
                                                                   const GroupSeed& seed,
                                                                   behavior::LoadBalanceStrategy strategy,
                                                                   DaemonHostConfig host = {});
  // Grows by new replicas or shrinks from the highest index.
  Result<void, GroupFailure> scale_to(uint8_t n);
  Result<uint64_t, GroupFailure> route_event(const behavior::RouteContext& context);
  // Re-creates the replicas placed on `node` elsewhere, under the same
  // identities and from fresh daemons (the state of the one replaced is
  // not carried over); the indexes re-created, in order. One that cannot
  // be placed stays failed on its old node and is left out of the result.
  Result<std::vector<uint8_t>, GroupFailure> on_node_failure(uint64_t node);
  uint32_t group_id() const { return group_id_; }

 private:
  ReplicaGroup(std::shared_ptr<DaemonRuntime> runtime, std::string kind, const GroupSeed& seed,
               behavior::LoadBalanceStrategy strategy, DaemonHostConfig host);
  Result<void, GroupFailure> grow(uint8_t from, uint8_t to, const DaemonFactory& factory,
                                  const behavior::CapabilityFilter& filter, std::set<uint64_t> excluded);

  const GroupSeed seed_;
  const uint32_t group_id_;
};

class StandbyGroup : public DaemonGroup {
 public:
  enum class Role : uint8_t { Active, Standby };

  static Result<std::shared_ptr<StandbyGroup>, GroupFailure> spawn(std::shared_ptr<DaemonRuntime> runtime,
                                                                   std::string kind, uint8_t count,
                                                                   const GroupSeed& seed, DaemonHostConfig host = {});
  ~StandbyGroup() override;

  // Restores the active member's snapshot into every standby; the chain
  // sequence they now hold.
  Result<uint64_t, GroupFailure> sync_standbys();
  // Makes the best healthy standby active and replays into it what the
  // active members took since that standby's restore; its origin. The
  // buffer keeps what another standby still lacks, so a later promotion
  // before the next sync replays that too.
  Result<uint64_t, GroupFailure> promote();
  // The new active member's origin when the active one was on `node`.
  Result<std::optional<uint64_t>, GroupFailure> on_node_failure(uint64_t node);

  std::optional<Role> member_role(uint8_t index) const;
  std::optional<uint64_t> synced_through(uint8_t index) const;
  uint8_t active_index() const;
  uint64_t active_origin() const;
  bool active_healthy() const;
  size_t buffered_event_count() const;
  uint32_t group_id() const { return group_id_; }

 private:
  struct MemberState {
    std::optional<std::chrono::steady_clock::time_point> last_sync;
    uint64_t synced_through = 0;
    std::shared_ptr<const identity::EntityKeypair> keypair;
    Role role = Role::Standby;
    // The buffer position this member's state reaches: buffered events up
    // to it are already in it. The active member holds, besides, what was
    // delivered to it after that.
    uint64_t covers = 0;
    // The active member and its count that this member's last restore
    // held: an event of that member's up to the count is in it, even when
    // its observer filed it in the buffer only after the restore.
    uint64_t covers_origin = 0;
    uint64_t covers_incarnation = 0;
    uint64_t covers_processed = 0;
  };
  struct Buffered {
    CausalEvent event;
    uint64_t origin = 0;     // the active member it was delivered to
    uint64_t processed = 0;  // that member's count with this event
    uint64_t pos = 0;        // its place in the buffer, counting from 1 across promotions
    // Which life of that member: a respawned one counts from 0 again.
    uint64_t incarnation = 0;
    // The former active member (and its life) that took the event first
    // while a promotion passed it by; it holds it already. 0 for none.
    uint64_t taken_by = 0;
    uint64_t taken_incarnation = 0;
  };
  // A stretch of a member's count during which it was the active member:
  // the events it took after `from`, up to `until` once it was demoted.
  struct Stint {
    uint64_t from = 0;
    std::optional<uint64_t> until;
  };
  enum class Taken : uint8_t { AsActive, AsStandby, BeforeADemotion };
  // What the delivery observers reach: they may outlive the group for a
  // moment, so they hold their own lock (taken after the group lock).
  struct Shared {
    std::mutex mu;
    std::vector<Buffered> buffered;
    uint64_t last_pos = 0;
    // The last position taken out of the buffer: a member whose state
    // reaches less can no longer be brought up by replay alone.
    uint64_t trimmed = 0;
    // Respawns of each member, by origin.
    std::unordered_map<uint64_t, uint64_t> incarnations;
    // The active member, and each member's stints as such in its current
    // life, the latest last.
    uint64_t active = 0;
    std::unordered_map<uint64_t, std::vector<Stint>> stints;
    // Held by a promotion from its switch to the end of its replay, and by
    // each hand-over of an event the former active member finished after
    // the switch, so those reach the new one after what was replayed.
    std::mutex hand_over_mu;
    std::weak_ptr<DaemonRegistry> registry;

    // Under `mu`.
    Taken taken_as(uint64_t origin, uint64_t processed) const;
    void file(Buffered b);
    // Without `mu`: gives an event `origin` took before it was demoted to
    // the active member now, and files it as that member's.
    void hand_over(const CausalEvent& e, uint64_t origin, uint64_t processed);
  };
  // The active member's snapshot, and the buffer positions it holds.
  struct ActiveState {
    StateSnapshot snapshot;
    uint64_t origin = 0;     // the active member's
    uint64_t incarnation = 0;
    uint64_t processed = 0;  // its count under the snapshot
    uint64_t covers = 0;     // the last buffer position in the snapshot
  };

  StandbyGroup(std::shared_ptr<DaemonRuntime> runtime, std::string kind, const GroupSeed& seed,
               DaemonHostConfig host);
  // The best healthy standby `eligible` accepts.
  std::optional<uint8_t> promotion_target(const std::function<bool(uint8_t)>& eligible) const;
  // The best healthy standby still registered. A member stopped behind the
  // group's back is passed over; when no other is left the choice fails
  // with its origin.
  Result<uint8_t, GroupFailure> choose_target() const;
  // Under the group lock; none for a stateless kind.
  Result<std::optional<ActiveState>, DaemonHostError> active_state() const;
  Result<void, DaemonHostError> restore_into(MemberState& member, const ActiveState& active) const;
  // Under the group lock. Fails, changing nothing, when the target's
  // daemon is no longer registered, or when it needs the active member's
  // state and cannot get it.
  Result<void, GroupFailure> promote_to(uint8_t target);
  // Every member is watched for the group's life: which of its deliveries
  // count is decided by its stints, so none is missed while the active
  // member changes.
  void observe(uint64_t origin);
  size_t buffered_size() const;

  const uint32_t group_id_;
  std::vector<MemberState> states_;
  uint8_t active_ = 0;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::mutex observer_mu_;  // after the group lock, never before
  std::vector<std::pair<uint64_t, uint64_t>> observers_;  // origin, registration
};

class ForkGroup : public DaemonGroup {
 public:
  struct ForkRecord {
    uint64_t original_origin = 0;
    uint64_t forked_origin = 0;
    uint64_t fork_seq = 0;
    std::optional<uint64_t> from_snapshot_seq;
    CausalLink genesis_link;
    std::shared_ptr<const identity::EntityKeypair> keypair;
    uint8_t index = 0;
  };

  static Result<std::shared_ptr<ForkGroup>, GroupFailure> fork(std::shared_ptr<DaemonRuntime> runtime,
                                                               std::string kind, uint64_t parent_origin,
                                                               uint64_t fork_seq, uint8_t count,
                                                               behavior::LoadBalanceStrategy strategy,
                                                               DaemonHostConfig host = {});
  Result<void, GroupFailure> scale_to(uint8_t n);
  Result<uint64_t, GroupFailure> route_event(const behavior::RouteContext& context);
  Result<std::vector<uint8_t>, GroupFailure> on_node_failure(uint64_t node);
  // Every record's genesis continues the fork of its parent at fork_seq.
  // The records only are checked: the parent is never looked up, and the
  // members are fresh daemons with none of its state.
  bool verify_lineage() const;
  std::vector<ForkRecord> fork_records() const;
  uint64_t parent_origin() const { return parent_; }
  uint64_t fork_seq() const { return fork_seq_; }

 private:
  ForkGroup(std::shared_ptr<DaemonRuntime> runtime, std::string kind, uint64_t parent, uint64_t fork_seq,
            behavior::LoadBalanceStrategy strategy, DaemonHostConfig host);
  Result<void, GroupFailure> grow(uint8_t from, uint8_t to, const DaemonFactory& factory,
                                  const behavior::CapabilityFilter& filter, std::set<uint64_t> excluded);

  const uint64_t parent_, fork_seq_;
  std::vector<ForkRecord> records_;
};

}  // namespace orv::compute
