/*
 * Renders a snapshot as one JSON object and condenses it into counters. to_json appends to a
 * single string from start to end, handing each section to a helper that writes through its own
 * JsonOut on that same string, so the order of statements is the order of the document. Numeric
 * state codes become names through small tables, with a fallback for codes outside them. Both
 * to_json and the summary reach the shared rings through accessors that turn a null pointer into
 * an empty list.
 */
#include "dazade/snapshot.h"

#include <array>

#include "dazade/json_out.h"

namespace orv::dazade {

namespace {

// Indexed by the raw codes stored in the snapshot. Each lookup checks the range first, because a
// code past the end would read outside the array.
constexpr std::array<std::string_view, 4> kLifecycle = {"Stopped", "Starting", "Running", "Stopping"};
constexpr std::array<std::string_view, 3> kPeerHealth = {"Healthy", "Degraded", "Unreachable"};
constexpr std::array<std::string_view, 6> kMaintenance = {"Active",          "EnteringMaintenance",
                                                          "Maintenance",     "ExitingMaintenance",
                                                          "DrainFailed",     "Recovery"};

// These have static lifetime, so audit() and logs() can return a reference even when the snapshot
// holds no ring.
const std::vector<AdminAuditRecord> kNoAudit;
const std::vector<LogRecord> kNoLogs;

// Writes integer keys as quoted strings, since JSON keys must be strings. Entries follow the map's
// own order, which for the std::map members is numeric: 2 comes before 10. write_value must append
// exactly one JSON value to the same string.
template <class M, class F>
void write_map(std::string& out, const M& m, F&& write_value) {
  JsonOut j(out);
  out += "{";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ",";
    first = false;
    out += "\"";
    j.u64(k);
    out += "\":";
    write_value(v);
  }
  out += "}";
}

// Commas go before every element but the first, so an empty list gives [] and none trails.
template <class V, class F>
void write_list(std::string& out, const V& v, F&& write_one) {
  out += "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ",";
    write_one(v[i]);
  }
  out += "]";
}

// Keeps an absent value apart from zero: nullopt becomes null and a stored 0 becomes 0. Narrower
// types widen to 64 bits, so a uint8_t is written as digits and not as a character.
template <class T>
void opt_num(JsonOut& j, const std::optional<T>& v) {
  if (v) j.u64(*v);
  else j.null();
}

void write_daemon(std::string& out, const DaemonStatus& d) {
  JsonOut j(out);
  out += "{";
  // A lifecycle code above 3 is shown as Stopping, which matches the default case in
  // from_snapshot.
  j.key("name").str(d.name).comma().key("lifecycle").str(kLifecycle[d.lifecycle < 4 ? d.lifecycle : 3]);
  j.comma().key("health");
  if (!d.health) {
    j.null();
  } else if (d.health->kind == HealthKind::Degraded) {
    out += "{\"Degraded\":{";
    j.key("reason").str(d.health->reason);
    out += "}}";
  } else {
    j.str(d.health->kind == HealthKind::Healthy ? "Healthy" : "Unhealthy");
  }
  j.comma().key("saturation").f32(d.saturation).comma().key("restart_state");
  // Idle drops restart_until_ms, even if it is set. The two other states nest it under their name
  // as until_ms.
  if (d.restart == RestartKind::Idle) {
    j.str("Idle");
  } else {
    out += "{";
    j.key(d.restart == RestartKind::BackingOff ? "BackingOff" : "CrashLooping");
    out += "{";
    j.key("until_ms").u64(d.restart_until_ms);
    out += "}}";
  }
  j.comma().key("placement").u64(d.placement).comma().key("age_ms").u64(d.age_ms);
  out += "}";
}

void write_peer(std::string& out, const PeerStatus& p) {
  JsonOut j(out);
  out += "{";
  j.key("rtt_ms");
  opt_num(j, p.rtt_ms);
  j.comma().key("health");
  // Three cases: no health is null, codes 0 to 2 take their name, and anything higher reads as
  // Unreachable, as the summary also counts it.
  if (p.health) j.str(kPeerHealth[*p.health < 3 ? *p.health : 2]);
  else j.null();
  j.comma().key("maintenance");
  // Unlike peer health, an unknown code falls back to the first entry, Active.
  if (p.maintenance) j.str(kMaintenance[*p.maintenance < 6 ? *p.maintenance : 0]);
  else j.null();
  j.comma().key("cpu_load_1m");
  if (p.cpu_load_1m) append_f64(out, *p.cpu_load_1m);
  else j.null();
  j.comma().key("mem_used_bytes");
  opt_num(j, p.mem_used_bytes);
  j.comma().key("mem_total_bytes");
  opt_num(j, p.mem_total_bytes);
  j.comma().key("disk_used_bytes");
  opt_num(j, p.disk_used_bytes);
  j.comma().key("disk_total_bytes");
  opt_num(j, p.disk_total_bytes);
  j.comma().key("saturation_trend");
  if (p.saturation_trend) j.f32(*p.saturation_trend);
  else j.null();
  j.comma().key("capability_set");
  out += "[";
  bool first = true;
  // The set is already sorted, so the output doesn't depend on the order in which capabilities
  // were added.
  for (const auto& c : p.capability_set) {
    if (!first) out += ",";
    first = false;
    j.str(c);
  }
  out += "]";
  j.comma().key("software_version");
  if (p.software_version) j.str(*p.software_version);
  else j.null();
  j.comma().key("forked_from");
  opt_num(j, p.forked_from);
  out += "}";
}

// Active is a bare string; each other state is an object holding since_ms. Code 1 adds the
// remaining deadline, null when there is none, and code 4 adds the reason. For example, code 4
// with since_ms 7 and reason boom gives {"DrainFailed":{"since_ms":7,"reason":"boom"}}.
void write_maintenance(std::string& out, const MaintenanceStatus& m) {
  JsonOut j(out);
  // Codes above 5 become 0 before the table is indexed below.
  const uint8_t code = m.code < 6 ? m.code : 0;
  if (code == 0) {
    j.str("Active");
    return;
  }
  out += "{";
  j.key(kMaintenance[code]);
  out += "{";
  j.key("since_ms").u64(m.since_ms);
  if (code == 1) {
    j.comma().key("deadline_remaining_ms");
    opt_num(j, m.deadline_remaining_ms);
  } else if (code == 4) {
    j.comma().key("reason").str(m.reason);
  }
  out += "}}";
}

void write_migration(std::string& out, const MigrationStatus& m) {
  JsonOut j(out);
  out += "{";
  j.key("daemon_origin").u64(m.daemon_origin).comma().key("phase").str(m.phase);
  j.comma().key("elapsed_ms").u64(m.elapsed_ms).comma().key("source_node").u64(m.source_node);
  j.comma().key("target_node").u64(m.target_node).comma().key("age_in_phase_ms").u64(m.age_in_phase_ms);
  j.comma().key("snapshot_bytes");
  opt_num(j, m.snapshot_bytes);
  j.comma().key("retries").u64(m.retries).comma().key("progress_pct");
  opt_num(j, m.progress_pct);
  j.comma().key("buffered_events").u64(m.buffered_events);
  out += "}";
}

}  // namespace

// The reference points into the shared ring, so it must not be used after the last owner of that
// ring is gone.
const std::vector<AdminAuditRecord>& DazaDeSnapshot::audit() const { return admin_audit ? *admin_audit : kNoAudit; }
const std::vector<LogRecord>& DazaDeSnapshot::logs() const { return log_ring ? *log_ring : kNoLogs; }

// Equal pointers settle a ring without walking it, which is cheap when two snapshots share one.
// Otherwise the contents are compared through the accessors, so a null ring equals an empty one. A
// new snapshot field has to be added here by hand, or a change in it goes unnoticed.
bool operator==(const DazaDeSnapshot& a, const DazaDeSnapshot& b) {
  return a.daemons == b.daemons && a.replicas == b.replicas && a.peers == b.peers && a.avoid_list == b.avoid_list &&
         a.local_maintenance == b.local_maintenance && a.recently_emitted == b.recently_emitted &&
         a.recent_failures == b.recent_failures && a.freeze_remaining_ms == b.freeze_remaining_ms &&
         (a.admin_audit == b.admin_audit || a.audit() == b.audit()) &&
         (a.log_ring == b.log_ring || a.logs() == b.logs()) && a.in_flight_migrations == b.in_flight_migrations &&
         a.runtime_epoch_id == b.runtime_epoch_id;
}

// Each section starts with a comma before its key, except the first. A new section must keep that
// pattern and its place, as readers get the fields in this order.
std::string DazaDeSnapshot::to_json() const {
  std::string out;
  out.reserve(128);
  JsonOut j(out);
  out += "{";
  j.key("daemons");
  write_map(out, daemons, [&](const DaemonStatus& d) { write_daemon(out, d); });
  j.comma().key("replicas");
  write_map(out, replicas, [&](const ReplicaChainStatus& r) {
    out += "{";
    j.key("holders").u64_list(r.holders).comma().key("desired_count");
    opt_num(j, r.desired_count);
    j.comma().key("leader");
    opt_num(j, r.leader);
    out += "}";
  });
  j.comma().key("peers");
  write_map(out, peers, [&](const PeerStatus& p) { write_peer(out, p); });
  j.comma().key("avoid_list");
  write_map(out, avoid_list, [&](const AvoidEntry& a) {
    out += "{";
    j.key("reason").str(a.reason).comma().key("ttl_ms").u64(a.ttl_ms);
    out += "}";
  });
  j.comma().key("local_maintenance");
  write_maintenance(out, local_maintenance);
  j.comma().key("recently_emitted");
  write_list(out, recently_emitted, [&](const EmittedRecord& e) {
    out += "{";
    j.key("id").u64(e.id).comma().key("kind").str(e.kind).comma().key("age_ms").u64(e.age_ms);
    out += "}";
  });
  j.comma().key("recent_failures");
  write_list(out, recent_failures, [&](const FailureRecord& f) { f.write_json(out); });
  j.comma().key("freeze_remaining_ms").opt_u64(freeze_remaining_ms);
  j.comma().key("admin_audit");
  write_list(out, audit(), [&](const AdminAuditRecord& r) { r.write_json(out); });
  j.comma().key("log_ring");
  write_list(out, logs(), [&](const LogRecord& r) { r.write_json(out); });
  j.comma().key("in_flight_migrations");
  write_list(out, in_flight_migrations, [&](const MigrationStatus& m) { write_migration(out, m); });
  j.comma().key("runtime_epoch_id").u64(runtime_epoch_id);
  out += "}";
  return out;
}

// Each peer falls into exactly one of four health counters and each daemon into exactly one of
// four lifecycle counters, so each group adds up to the size of its map.
StatusSummary StatusSummary::from_snapshot(const DazaDeSnapshot& s) {
  StatusSummary r;
  for (const auto& [id, p] : s.peers) {
    // Absent health must be tested before the value is read; such a peer is unknown, not
    // unreachable.
    if (!p.health) ++r.peers_unknown;
    else if (*p.health == 0) ++r.peers_healthy;
    else if (*p.health == 1) ++r.peers_degraded;
    else ++r.peers_unreachable;
  }
  for (const auto& [id, d] : s.daemons) {
    switch (d.lifecycle) {
      case 0: ++r.daemons_stopped; break;
      case 1: ++r.daemons_starting; break;
      case 2: ++r.daemons_running; break;
      default: ++r.daemons_stopping; break;
    }
    // Counted on top of the lifecycle: a Running daemon that is backing off raises both
    // daemons_running and daemons_backing_off. Idle raises neither restart counter.
    if (d.restart == RestartKind::BackingOff) ++r.daemons_backing_off;
    else if (d.restart == RestartKind::CrashLooping) ++r.daemons_crash_looping;
  }
  r.replica_chains = s.replicas.size();
  r.avoid_list_entries = s.avoid_list.size();
  r.recently_emitted_count = s.recently_emitted.size();
  r.recent_failure_count = s.recent_failures.size();
  // Goes through audit() because the ring pointer may be null, which counts as depth 0.
  r.admin_audit_ring_depth = s.audit().size();
  r.freeze_remaining_ms = s.freeze_remaining_ms;
  r.local_maintenance_active = s.local_maintenance.code != 0;
  return r;
}

}  // namespace orv::dazade
