// Hosts compute daemons on one node: factories by kind, the per-origin
// factory table a migration target consults, spawn, stop, snapshot and
// direct delivery with delivery observers.
#pragma once

#include <array>
#include <atomic>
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

namespace orv::compute {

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

class DaemonRuntime {
 public:
  explicit DaemonRuntime(std::shared_ptr<const Clock> clock = Clock::system());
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

  uint64_t add_delivery_observer(uint64_t origin, DeliveryObserver observer);
  void remove_delivery_observer(uint64_t origin, uint64_t id);

  const std::shared_ptr<DaemonRegistry>& registry() const { return registry_; }
  const std::shared_ptr<OriginFactoryTable>& origin_factories() const { return origin_factories_; }
  // Buffers snapshot chunks only for origins with a factory entry.
  SnapshotReassembler& reassembler() { return *reassembler_; }

 private:
  // NotReady in Idle, ShutDown while shutting down.
  Result<void, DaemonRuntimeError> require_ready() const;

  std::shared_ptr<DaemonRegistry> registry_ = std::make_shared<DaemonRegistry>();
  std::shared_ptr<OriginFactoryTable> origin_factories_ = std::make_shared<OriginFactoryTable>();
  std::unique_ptr<SnapshotReassembler> reassembler_;
  mutable std::shared_mutex factories_mu_;
  std::map<std::string, std::shared_ptr<const DaemonFactory>> factories_;
  std::mutex observers_mu_;
  std::unordered_map<uint64_t, std::vector<std::pair<uint64_t, std::shared_ptr<const DeliveryObserver>>>> observers_;
  std::atomic<uint64_t> next_observer_id_{1};
  std::atomic<RuntimeState> state_{RuntimeState::Idle};
};

}  // namespace orv::compute
