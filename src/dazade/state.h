// The cluster state one DazaDE loop keeps, the messages that reach it, and
// the fold of one message into the state. Written only by the loop thread.
//
// Instants are monotonic nanoseconds of the loop's clock.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "dazade/snapshot.h"
#include "dazade/verifier.h"

namespace orv::dazade {

using Instant = uint64_t;  // monotonic ns

// Adds a span to an instant; saturates instead of wrapping.
Instant add_ns(Instant t, uint64_t ns) noexcept;
// The end of a hold that starts at t; one too long for the clock ends at t.
Instant hold_until(Instant t, uint64_t ns) noexcept;

struct MaintenanceState {
  uint8_t code = 0;  // 0 Active, 1 EnteringMaintenance, 2 Maintenance, 3 ExitingMaintenance, 4 DrainFailed, 5 Recovery
  Instant since = 0;
  std::optional<Instant> deadline;  // EnteringMaintenance
  std::string reason;               // DrainFailed
  friend bool operator==(const MaintenanceState&, const MaintenanceState&) = default;
};

struct DaemonHealth {
  HealthKind kind = HealthKind::Healthy;
  std::string reason;
  friend bool operator==(const DaemonHealth&, const DaemonHealth&) = default;
};

struct DaemonRecord {
  uint8_t lifecycle = 0;
  RestartKind restart = RestartKind::Idle;
  Instant restart_until = 0;
  std::deque<Instant> crash_history;  // room for the crash threshold
  uint64_t base_backoff_ns = 500'000'000;
  uint64_t max_backoff_ns = 60'000'000'000;
  uint64_t crash_window_ns = 60'000'000'000;
  uint64_t crash_loop_hold_ns = 300'000'000'000;
  uint64_t stable_run_ns = 60'000'000'000;
  float backoff_multiplier = 2.0f;
  uint32_t crash_threshold = 5;
  uint64_t current_backoff_ns = 500'000'000;
  std::optional<Instant> last_start, running_since, stopped_at, crashed_at;
  std::optional<DaemonHealth> health;
  uint32_t saturation = 0;

  // Records a crash at `t`: back-off that doubles up to the cap, or a crash
  // loop once the threshold of crashes falls within the window.
  void record_crash(Instant t);
};

// The messages of the loop's source queue, in variant order.
struct Tick {};
struct ReplicaHolderChanged { uint8_t change = 0; uint64_t chain = 0; uint64_t node = 0; };
struct DaemonReport {
  DaemonRef daemon;
  uint8_t report = 0;  // 0 started, 1 stopped, 2 crashed (at `at`), 3 health, 4+ saturation
  Instant at = 0;
  std::optional<DaemonHealth> health;
  uint32_t saturation = 0;
};
struct PeerRtt { uint64_t node = 0; Duration rtt; };
struct PeerHealthReport { uint64_t node = 0; uint8_t health = 0; };
struct AdminCommit { AdminEvent event; };
struct IceCommit {
  std::vector<OperatorSignature> signatures;
  IceAction action;
  uint64_t issued_at_ms = 0;
  BlastHash blast_hash{};
};
struct SignedAdminCommit { AdminEvent event; OperatorSignature signature; uint64_t issued_at_ms = 0; };
struct DaemonLog { std::optional<uint64_t> daemon_id; uint8_t level = 0; std::string message; };
struct MemberSetChanged { uint64_t key = 0; uint64_t member = 0; uint64_t tag = 0; bool added = false; };
struct ReplicaTarget { uint64_t chain = 0; uint32_t desired = 0; };
struct DaemonIntent { std::optional<uint64_t> placement; DaemonRef daemon; uint8_t intent = 0; };
struct ReplicaIntent { uint64_t chain = 0; uint8_t role = 0; };
struct ReplicaLeader { std::optional<uint64_t> leader; uint64_t chain = 0; };
struct ReplicaDropped { uint64_t chain = 0; uint64_t node = 0; };
struct ReplicaPromoted { uint64_t chain = 0; uint64_t node = 0; };
struct MaintenanceReport { MaintenanceState state; uint64_t node = 0; };
struct Shutdown {};

using DazaDeSource =
    std::variant<Tick, ReplicaHolderChanged, DaemonReport, PeerRtt, PeerHealthReport, AdminCommit, IceCommit,
                 SignedAdminCommit, DaemonLog, MemberSetChanged, ReplicaTarget, DaemonIntent, ReplicaIntent,
                 ReplicaLeader, ReplicaDropped, ReplicaPromoted, MaintenanceReport, Shutdown>;

struct PeerResources {
  std::optional<double> cpu_load_1m;
  std::optional<uint64_t> mem_used_bytes, mem_total_bytes, disk_used_bytes, disk_total_bytes;
  std::optional<float> saturation_trend;
  std::set<std::string> capability_set;
  std::optional<std::string> software_version;
  std::optional<uint64_t> forked_from;
};

struct DazaDeState {
  std::vector<std::pair<uint64_t, uint64_t>> pending_evictions;  // (chain, victim)
  std::vector<std::pair<uint64_t, uint64_t>> pending_cutovers;   // (chain, target)
  MaintenanceState local_maintenance;
  std::optional<Instant> loop_clock;
  std::optional<Instant> freeze_deadline;
  std::map<DaemonRef, DaemonRecord> daemons;
  std::map<uint64_t, std::set<uint64_t>> replica_holders;
  std::map<uint64_t, uint64_t> replica_leaders;
  std::map<uint64_t, Duration> peer_rtt;
  std::map<uint64_t, uint8_t> peer_health;
  std::map<uint64_t, uint8_t> node_maintenance;
  std::map<uint64_t, std::pair<uint64_t, std::vector<uint64_t>>> member_sets;
  std::map<uint64_t, std::pair<std::string, Instant>> avoid_list;
  std::map<DaemonRef, Instant> restart_gates;
  std::map<uint64_t, Instant> heat_moves;  // chain -> when it was last moved (written by the loop)
  std::map<uint64_t, PeerResources> peer_resources;  // node records of the observation sources
  std::unordered_map<uint64_t, std::pair<uint64_t, uint32_t>> node_samples;
  std::unordered_map<uint64_t, uint8_t> node_statuses;
  std::map<uint64_t, std::set<uint64_t>> daemon_data_keys;  // daemon id -> data keys for score sampling

  // `now` is the monotonic reading used when there is no loop clock yet and
  // the instant a Tick stores.
  void apply(const DazaDeSource& msg, uint64_t this_node, Instant now);
  // True while a freeze holds at the loop clock.
  bool frozen(Instant now) const;
  Instant clock_or(Instant now) const { return loop_clock.value_or(now); }

 private:
  void apply_admin(const AdminEvent& e, uint64_t this_node, Instant clock);
};

// Whether a MaintenanceReport may move the local state from `from` to `to`.
bool maintenance_transition_allowed(uint8_t from, uint8_t to) noexcept;

}  // namespace orv::dazade
