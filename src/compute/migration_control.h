// What a daemon runtime on a mesh node shares with its migration handles:
// the handler installed in the node, the node, and the final outcome of
// each migration started here.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>
#include <unordered_map>

#include "compute/daemon_runtime.h"
#include "compute/migration.h"

namespace orv::compute {

struct MigrationControl : std::enable_shared_from_this<MigrationControl> {
  ~MigrationControl();
  std::weak_ptr<mesh::MeshNode> node;
  std::shared_ptr<MigrationSubprotocolHandler> handler;
  std::atomic<bool> force_not_ready{false};
  std::atomic<bool> runtime_ready{false};
  std::atomic<bool> shut_down{false};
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
  void clear_outcomes() {
    std::lock_guard lock(outcomes_mu);
    outcomes.clear();
  }
  // Encodes the first messages of a migration of `origin` and sends them,
  // in order, to one destination: the first one before returning, the rest
  // from a thread of their own, so that a destination that stops taking
  // them holds up no caller. Those end once the migration does; one that
  // cannot be sent ends the migration.
  Result<void, DaemonRuntimeError> send_all(uint64_t origin, uint64_t to, std::vector<MigrationMessage> messages);
  // Ends the sending threads (the runtime is going).
  void stop_sending();

 private:
  struct Sender {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::atomic<bool> stop_sends_{false};
  std::mutex senders_mu_;
  std::vector<Sender> senders_;
};

// Where the first messages of a migration go, decided by the first of them:
// a TakeSnapshot to the source, a SnapshotReady to the target. Any other is
// refused with "orchestrator returned unexpected initial migration message:
// {debug form}" ("unexpected retry initial message: {}" on a retry); the
// record's abort reason is then "unexpected initial message" ("unexpected
// retry message"), the error's text when `messages` is empty.
Result<uint64_t, std::string> initial_destination(const std::vector<MigrationMessage>& messages, uint64_t source,
                                                  uint64_t target, bool retry);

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
