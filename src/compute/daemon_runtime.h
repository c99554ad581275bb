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
using DeliveryObserver = std::function<void(const CausalEvent&)>;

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
  size_t daemon_count() const { return registry_->size(); }

  Result<void, DaemonRuntimeError> register_factory(const std::string& kind, DaemonFactory factory);
  Result<std::shared_ptr<const DaemonFactory>, DaemonRuntimeError> factory_for_kind(const std::string& kind) const;

  Result<DaemonHandle, DaemonRuntimeError> spawn(const std::string& kind, const identity::EntityKeypair& identity,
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
  // snapshot is taken only from `source_node` or `orchestrator_node`.
  Result<void, DaemonRuntimeError> expect_migration(const std::string& kind,
                                                    std::shared_ptr<const identity::EntityKeypair> identity,
                                                    uint64_t source_node,
                                                    std::optional<uint64_t> orchestrator_node = std::nullopt,
                                                    DaemonHostConfig config = {});
  // The same for a daemon whose keypair arrives sealed in its snapshot:
  // this node holds nothing of its identity beforehand.
  Result<void, DaemonRuntimeError> expect_migration(const std::string& kind, uint64_t origin, uint64_t source_node,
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

  const std::shared_ptr<DaemonRegistry>& registry() const { return registry_; }
  const std::shared_ptr<OriginFactoryTable>& origin_factories() const { return origin_factories_; }
  // Buffers snapshot chunks only for origins with a factory entry.
  SnapshotReassembler& reassembler() { return *reassembler_; }

 private:
  // Both forms of expect_migration: `identity` is null when the keypair
  // arrives sealed in the snapshot.
  Result<void, DaemonRuntimeError> expect_origin(const std::string& kind, uint64_t origin,
                                                 std::shared_ptr<const identity::EntityKeypair> identity,
                                                 uint64_t source_node, std::optional<uint64_t> orchestrator_node,
                                                 DaemonHostConfig config);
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
  std::atomic<RuntimeState> state_{RuntimeState::Idle};
};

}  // namespace orv::compute
