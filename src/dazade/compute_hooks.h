// A DazaDE loop in the process of a daemon runtime: its snapshots list the
// migrations the runtime orchestrates, and an operator's KillMigration
// aborts one through the runtime's orchestrator.
#pragma once

#include <memory>

#include "compute/daemon_runtime.h"
#include "dazade/runtime.h"

namespace orv::dazade {

// The runtime is held weakly: a loop that outlives it sees no migrations,
// and a kill then fails with a text.
void attach_compute_runtime(RuntimeHooks& hooks, std::weak_ptr<compute::DaemonRuntime> runtime);

// One record as the loop's snapshot carries it.
MigrationStatus migration_status(const compute::MigrationStatus& s);

}  // namespace orv::dazade
