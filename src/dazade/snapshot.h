// The status document of a DazaDE runtime: one immutable value published by
// the loop and rendered as one compact JSON object whose field order, names
// and variant spellings are the interface.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dazade/records.h"

namespace orv::dazade {

enum class HealthKind : uint8_t { Healthy = 0, Degraded = 1, Unhealthy = 2 };
struct HealthStatus {
  HealthKind kind = HealthKind::Healthy;
  std::string reason;  // Degraded only
  friend bool operator==(const HealthStatus&, const HealthStatus&) = default;
};

enum class RestartKind : uint8_t { Idle = 0, BackingOff = 1, CrashLooping = 2 };

struct DaemonStatus {
  std::string name;
  uint8_t lifecycle = 0;  // 0 Stopped, 1 Starting, 2 Running, 3 Stopping
  std::optional<HealthStatus> health;
  float saturation = 0;
  RestartKind restart = RestartKind::Idle;
  uint64_t restart_until_ms = 0;
  uint64_t placement = 0;
  uint64_t age_ms = 0;
  friend bool operator==(const DaemonStatus&, const DaemonStatus&) = default;
};

struct ReplicaChainStatus {
  std::vector<uint64_t> holders;
  std::optional<uint32_t> desired_count;
  std::optional<uint64_t> leader;
  friend bool operator==(const ReplicaChainStatus&, const ReplicaChainStatus&) = default;
};

struct PeerStatus {
  std::optional<uint64_t> rtt_ms;
  std::optional<uint8_t> health;       // 0 Healthy, 1 Degraded, 2 Unreachable
  std::optional<uint8_t> maintenance;  // maintenance code 0..5
  std::optional<double> cpu_load_1m;
  std::optional<uint64_t> mem_used_bytes, mem_total_bytes, disk_used_bytes, disk_total_bytes;
  std::optional<float> saturation_trend;
  std::set<std::string> capability_set;
  std::optional<std::string> software_version;
  std::optional<uint64_t> forked_from;
  friend bool operator==(const PeerStatus&, const PeerStatus&) = default;
};

struct AvoidEntry {
  std::string reason;
  uint64_t ttl_ms = 0;
  friend bool operator==(const AvoidEntry&, const AvoidEntry&) = default;
};

// The local maintenance state with times relative to the capture instant.
struct MaintenanceStatus {
  uint8_t code = 0;  // 0 Active .. 5 Recovery
  uint64_t since_ms = 0;
  std::optional<uint64_t> deadline_remaining_ms;  // EnteringMaintenance
  std::string reason;                             // DrainFailed
  friend bool operator==(const MaintenanceStatus&, const MaintenanceStatus&) = default;
};

struct EmittedRecord {
  uint64_t id = 0;
  std::string kind;
  uint64_t age_ms = 0;
  friend bool operator==(const EmittedRecord&, const EmittedRecord&) = default;
};

struct MigrationStatus {
  uint64_t daemon_origin = 0;
  std::string phase;
  uint64_t elapsed_ms = 0;
  uint64_t source_node = 0;
  uint64_t target_node = 0;
  uint64_t age_in_phase_ms = 0;
  std::optional<uint64_t> snapshot_bytes;
  uint32_t retries = 0;
  std::optional<uint8_t> progress_pct;  // absent: written as null
  uint32_t buffered_events = 0;
  friend bool operator==(const MigrationStatus&, const MigrationStatus&) = default;
};

struct DazaDeSnapshot {
  std::map<uint64_t, DaemonStatus> daemons;
  std::map<uint64_t, ReplicaChainStatus> replicas;
  std::map<uint64_t, PeerStatus> peers;
  std::map<uint64_t, AvoidEntry> avoid_list;
  MaintenanceStatus local_maintenance;
  std::vector<EmittedRecord> recently_emitted;
  std::vector<FailureRecord> recent_failures;
  std::optional<uint64_t> freeze_remaining_ms;
  // The rings are shared, immutable copies: publishing or copying a snapshot
  // never copies them again.
  std::shared_ptr<const std::vector<AdminAuditRecord>> admin_audit;
  std::shared_ptr<const std::vector<LogRecord>> log_ring;
  std::vector<MigrationStatus> in_flight_migrations;
  uint64_t runtime_epoch_id = 0;

  std::string to_json() const;
  const std::vector<AdminAuditRecord>& audit() const;
  const std::vector<LogRecord>& logs() const;
  // Field by field; the rings by content.
  friend bool operator==(const DazaDeSnapshot& a, const DazaDeSnapshot& b);
};

// The rolled-up view of one snapshot.
struct StatusSummary {
  uint64_t peers_healthy = 0, peers_degraded = 0, peers_unreachable = 0, peers_unknown = 0;
  uint64_t daemons_running = 0, daemons_starting = 0, daemons_stopping = 0, daemons_stopped = 0;
  uint64_t daemons_backing_off = 0, daemons_crash_looping = 0;
  uint64_t replica_chains = 0, avoid_list_entries = 0, recently_emitted_count = 0;
  uint64_t recent_failure_count = 0, admin_audit_ring_depth = 0;
  std::optional<uint64_t> freeze_remaining_ms;
  bool local_maintenance_active = false;

  static StatusSummary from_snapshot(const DazaDeSnapshot& s);
  friend bool operator==(const StatusSummary&, const StatusSummary&) = default;
};

}  // namespace orv::dazade
