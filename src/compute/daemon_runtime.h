// Hosts compute daemons on one node: factories by kind, the per-origin
// factory table a migration target consults, spawn, stop, snapshot and
// direct delivery with delivery observers.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <variant>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "compute/causal.h"
#include "compute/compute_error.h"
#include "compute/group_members.h"
#include "compute/snapshot_reassembly.h"
#include "compute/state_snapshot.h"

namespace orv::mesh {
class MeshNode;
}

namespace orv::compute {

class MigrationSubprotocolHandler;
struct MigrationControl;
struct MigrationStatus;

using DaemonFactory = std::function<std::unique_ptr<MeshDaemon>()>;
// Called after a delivery succeeded, with the input event and how many
// events the daemon has processed with it.
using DeliveryObserver = std::function<void(const CausalEvent& input, uint64_t processed)>;

// What this node needs to build a daemon it hosts or expects to receive.
struct OriginFactoryEntry {
  std::shared_ptr<const DaemonFactory> factory;
  // Null: the keypair arrives sealed in the migration snapshot.
  std::shared_ptr<const identity::EntityKeypair> identity;
  DaemonHostConfig config;
};

class OriginFactoryTable {
 public:
  // Refuses an origin that already has an entry.
  Result<void, DaemonHostError> insert(uint64_t origin, OriginFactoryEntry entry);
  std::optional<OriginFactoryEntry> get(uint64_t origin) const;
  bool contains(uint64_t origin) const;
  void remove(uint64_t origin);

 private:
  static constexpr size_t kShards = 16;
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<uint64_t, OriginFactoryEntry> entries;
  };
  Shard& shard(uint64_t o) { return shards_[o % kShards]; }
  const Shard& shard(uint64_t o) const { return shards_[o % kShards]; }
  std::array<Shard, kShards> shards_;
};

struct DaemonHandle {
  identity::EntityId entity_id;
  uint64_t origin_hash = 0;
};

enum class RuntimeState : uint8_t { Idle = 0, Ready = 1, ShuttingDown = 2 };

struct MigrationOptions {
  // How long, from the start of a wait, a migration the target refused as
  // not ready is started again; none: never.
  std::optional<uint64_t> retry_not_ready_ms = 30'000;
  // A daemon hosted here travels with its keypair sealed to the target's
  // static key; without that key (or a keypair) the start fails.
  bool transport_identity = true;
};

// What a runtime on a mesh node lets others do with its daemons.
struct DaemonRuntimeOptions {
  // Remote nodes that may ask for a daemon's snapshot: none by default.
  uint8_t orchestrator_authorization = 0;  // 0 refuse all, 1 allow-list, 2 any node
  std::vector<uint64_t> orchestrator_allow_list;
  uint64_t max_buffered_events = 1'000'000;
  uint64_t max_buffered_bytes = 64ULL << 20;
};

class MigrationHandle;

// One wait on a migration, one step at a time, so that a thread or a task
// can do the sleeping between steps: step() gives the end of the wait, or
// how long to sleep before the next step. Restarts of a migration the target
// refused as not ready happen inside the steps.
class MigrationWait {
 public:
  using Step = std::variant<Result<void, DaemonRuntimeError>, std::chrono::milliseconds>;
  MigrationWait(const MigrationHandle& handle, std::optional<std::chrono::steady_clock::time_point> deadline);
  Step step();

 private:
  std::shared_ptr<MigrationControl> control_;
  MigrationOptions options_;
  uint64_t origin_, source_, target_;
  std::optional<std::chrono::steady_clock::time_point> deadline_, retry_deadline_;
  uint8_t attempts_ = 1;
  bool restart_due_ = false;
};

// A deadline `timeout_ms` from now; none when it cannot be represented.
std::optional<std::chrono::steady_clock::time_point> deadline_after_ms(uint64_t timeout_ms);

// A migration started on this node. Dropping it does not cancel it.
class MigrationHandle {
 public:
  uint64_t origin_hash() const { return origin_; }
  uint64_t source_node() const { return source_; }
  uint64_t target_node() const { return target_; }
  // The migration's end: nothing when it succeeded; every call reports the
  // same outcome.
  Result<void, DaemonRuntimeError> wait();
  Result<void, DaemonRuntimeError> wait_with_timeout(uint64_t timeout_ms);
  // Aborts a migration not yet at cutover; past it, nothing is undone.
  Result<void, DaemonRuntimeError> cancel();
  std::optional<MigrationPhase> phase() const;

 private:
  friend class DaemonRuntime;
  friend class MigrationWait;
  MigrationHandle(std::shared_ptr<MigrationControl> c, MigrationOptions o, uint64_t origin, uint64_t source,
                  uint64_t target)
      : control_(std::move(c)), options_(o), origin_(origin), source_(source), target_(target) {}
  Result<void, DaemonRuntimeError> wait_until(std::optional<std::chrono::steady_clock::time_point> deadline);

  std::shared_ptr<MigrationControl> control_;
  MigrationOptions options_;
  uint64_t origin_ = 0, source_ = 0, target_ = 0;
};

class DaemonRuntime {
 public:
  explicit DaemonRuntime(std::shared_ptr<const Clock> clock = Clock::system());
  // A runtime that hosts daemons on a mesh node and takes part in
  // migrations between nodes.
  explicit DaemonRuntime(std::shared_ptr<mesh::MeshNode> node, DaemonRuntimeOptions options = {},
                         std::shared_ptr<const Clock> clock = Clock::system());
  ~DaemonRuntime();
  DaemonRuntime(const DaemonRuntime&) = delete;
  DaemonRuntime& operator=(const DaemonRuntime&) = delete;

  Result<void, DaemonRuntimeError> start();
  // Unregisters every daemon and its factory entry; kinds stay registered.
  void shutdown();
  bool is_ready() const noexcept { return state_.load(std::memory_order_acquire) == RuntimeState::Ready; }
  RuntimeState state() const noexcept { return state_.load(std::memory_order_acquire); }
  size_t daemon_count() const { return registry_->size(); }

  Result<void, DaemonRuntimeError> register_factory(const std::string& kind, DaemonFactory factory);
  Result<std::shared_ptr<const DaemonFactory>, DaemonRuntimeError> factory_for_kind(const std::string& kind) const;

  Result<DaemonHandle, DaemonRuntimeError> spawn(const std::string& kind, const identity::EntityKeypair& identity,
                                                 DaemonHostConfig config = {});
  // Hosts a daemon the caller built; `factory` is kept for its origin (a
  // later migration target builds it again from there).
  Result<DaemonHandle, DaemonRuntimeError> spawn_daemon(std::unique_ptr<MeshDaemon> daemon,
                                                        std::shared_ptr<const DaemonFactory> factory,
                                                        const identity::EntityKeypair& identity,
                                                        DaemonHostConfig config = {});
  // The same, continuing from a snapshot of the same identity: the daemon's
  // restore gets its state, the chain goes on from its head.
  Result<DaemonHandle, DaemonRuntimeError> spawn_from_snapshot(std::unique_ptr<MeshDaemon> daemon,
                                                               std::shared_ptr<const DaemonFactory> factory,
                                                               const identity::EntityKeypair& identity,
                                                               const StateSnapshot& snapshot,
                                                               DaemonHostConfig config = {});
  Result<void, DaemonRuntimeError> stop(uint64_t origin);
  Result<std::optional<StateSnapshot>, DaemonRuntimeError> snapshot(uint64_t origin);
  Result<std::vector<CausalEvent>, DaemonRuntimeError> deliver(uint64_t origin, const CausalEvent& event);

  // ---- migration (a runtime on a mesh node) ----
  Result<MigrationHandle, DaemonRuntimeError> start_migration(uint64_t origin, uint64_t source_node,
                                                              uint64_t target_node, MigrationOptions options = {});
  std::optional<MigrationPhase> migration_phase(uint64_t origin) const;
  // Declares a daemon this node will receive: its kind's factory builds it,
  // it runs under `identity` (whose origin is the daemon's), and its
  // snapshot is taken only from `source_node` or `orchestrator_node`
  // (without a source, only a sealed snapshot, from whoever sends it).
  Result<void, DaemonRuntimeError> expect_migration(const std::string& kind,
                                                    std::shared_ptr<const identity::EntityKeypair> identity,
                                                    std::optional<uint64_t> source_node,
                                                    std::optional<uint64_t> orchestrator_node = std::nullopt,
                                                    DaemonHostConfig config = {});
  // The same for a daemon whose keypair arrives sealed in its snapshot:
  // this node holds nothing of its identity beforehand.
  Result<void, DaemonRuntimeError> expect_migration(const std::string& kind, uint64_t origin,
                                                    std::optional<uint64_t> source_node,
                                                    std::optional<uint64_t> orchestrator_node = std::nullopt,
                                                    DaemonHostConfig config = {});
  // What this node orchestrates now, for a status display.
  std::vector<MigrationStatus> in_flight_migrations() const;
  // Aborts a migration this node orchestrates, before its cutover: the
  // source serves on, the target drops its copy. An error text otherwise.
  std::optional<std::string> abort_migration(uint64_t origin);
  // Test setting: the target answers every snapshot with NotReady.
  void set_force_not_ready(bool on);
  std::shared_ptr<MigrationSubprotocolHandler> migration_handler() const;

  uint64_t add_delivery_observer(uint64_t origin, DeliveryObserver observer);
  void remove_delivery_observer(uint64_t origin, uint64_t id);

  // Where group members may go: this node and, on a mesh node, the nodes
  // its capability index finds. Replaced for hosts that place otherwise.
  PlacementContext placement() const;
  void set_placement(std::function<PlacementContext()> source);
  const std::shared_ptr<mesh::MeshNode>& node() const { return node_; }

  const std::shared_ptr<DaemonRegistry>& registry() const { return registry_; }
  const std::shared_ptr<OriginFactoryTable>& origin_factories() const { return origin_factories_; }
  // Buffers snapshot chunks only for origins with a factory entry.
  SnapshotReassembler& reassembler() { return *reassembler_; }

 private:
  // Both forms of expect_migration: `identity` is null when the keypair
  // arrives sealed in the snapshot.
  Result<void, DaemonRuntimeError> expect_origin(const std::string& kind, uint64_t origin,
                                                 std::shared_ptr<const identity::EntityKeypair> identity,
                                                 std::optional<uint64_t> source_node,
                                                 std::optional<uint64_t> orchestrator_node, DaemonHostConfig config);
  // Reserves the origin and registers the host `build` makes; undoes both
  // when a step fails or a shutdown ran meanwhile.
  Result<DaemonHandle, DaemonRuntimeError> host_new(
      std::shared_ptr<const DaemonFactory> factory, const identity::EntityKeypair& identity, DaemonHostConfig config,
      const std::function<Result<DaemonHost, DaemonHostError>(std::shared_ptr<const identity::EntityKeypair>)>& build);
  // NotReady in Idle, ShutDown while shutting down.
  Result<void, DaemonRuntimeError> require_ready() const;

  std::shared_ptr<DaemonRegistry> registry_ = std::make_shared<DaemonRegistry>();
  std::shared_ptr<OriginFactoryTable> origin_factories_ = std::make_shared<OriginFactoryTable>();
  std::shared_ptr<SnapshotReassembler> reassembler_;
  std::shared_ptr<mesh::MeshNode> node_;
  DaemonRuntimeOptions options_;
  std::shared_ptr<MigrationControl> control_;
  mutable std::shared_mutex factories_mu_;
  std::map<std::string, std::shared_ptr<const DaemonFactory>> factories_;
  std::mutex observers_mu_;
  std::unordered_map<uint64_t, std::vector<std::pair<uint64_t, std::shared_ptr<const DeliveryObserver>>>> observers_;
  std::atomic<uint64_t> next_observer_id_{1};
  mutable std::mutex placement_mu_;
  std::function<PlacementContext()> placement_;
  std::atomic<RuntimeState> state_{RuntimeState::Idle};
};

}  // namespace orv::compute
