// What a daemon runtime on a mesh node shares with its migration handles:
// the handler installed in the node, the node, and the final outcome of
// each migration started here.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "compute/daemon_runtime.h"
#include "compute/migration.h"

namespace orv::compute {

struct MigrationControl {
  std::weak_ptr<mesh::MeshNode> node;
  std::shared_ptr<MigrationSubprotocolHandler> handler;
  std::atomic<bool> force_not_ready{false};
  std::atomic<bool> runtime_ready{false};
  std::mutex outcomes_mu;
  std::unordered_map<uint64_t, MigrationOutcome> outcomes;

  void set_outcome(uint64_t origin, const MigrationOutcome& o) {
    std::lock_guard lock(outcomes_mu);
    outcomes[origin] = o;
  }
  std::optional<MigrationOutcome> outcome(uint64_t origin) {
    std::lock_guard lock(outcomes_mu);
    auto it = outcomes.find(origin);
    if (it == outcomes.end()) return std::nullopt;
    return it->second;
  }
  void clear_outcome(uint64_t origin) {
    std::lock_guard lock(outcomes_mu);
    outcomes.erase(origin);
  }
  // Sends the first messages of a migration to their destinations.
  Result<void, DaemonRuntimeError> send(mesh::MigrationOutgoing messages);
};

// Ends every migration this node orchestrates, so that no wait on one of
// them outlives the runtime; the other nodes of one not yet at cutover hear
// of it (the source serves on, the target drops its copy).
void end_orchestrated_migrations(MigrationControl& control, const std::string& why);

std::shared_ptr<MigrationControl> make_migration_control(const std::shared_ptr<mesh::MeshNode>& node,
                                                         std::shared_ptr<DaemonRegistry> registry,
                                                         std::shared_ptr<OriginFactoryTable> factories,
                                                         std::shared_ptr<SnapshotReassembler> reassembler,
                                                         const DaemonRuntimeOptions& options);

}  // namespace orv::compute
