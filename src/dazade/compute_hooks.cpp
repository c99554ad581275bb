#include "dazade/compute_hooks.h"

#include "compute/migration.h"

namespace orv::dazade {

MigrationStatus migration_status(const compute::MigrationStatus& s) {
  MigrationStatus m;
  m.daemon_origin = s.daemon_origin;
  m.phase = std::string(compute::phase_title(s.phase));
  m.elapsed_ms = s.elapsed_ms;
  m.source_node = s.source_node;
  m.target_node = s.target_node;
  m.age_in_phase_ms = s.age_in_phase_ms;
  m.snapshot_bytes = s.snapshot_bytes;
  m.retries = s.retries;
  m.progress_pct = s.progress_pct;
  m.buffered_events = s.buffered_events;
  return m;
}

void attach_compute_runtime(RuntimeHooks& hooks, std::weak_ptr<compute::DaemonRuntime> runtime) {
  hooks.migrations = [runtime] {
    std::vector<MigrationStatus> out;
    if (auto rt = runtime.lock()) {
      for (const auto& s : rt->in_flight_migrations()) out.push_back(migration_status(s));
    }
    return out;
  };
  hooks.migration_aborter = [runtime](uint64_t origin) -> std::optional<std::string> {
    auto rt = runtime.lock();
    if (!rt) return std::string("the daemon runtime is gone");
    return rt->abort_migration(origin);
  };
}

}  // namespace orv::dazade
