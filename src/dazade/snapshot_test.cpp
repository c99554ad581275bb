/*
 * Checks the rendered snapshot against literal JSON and the summary against expected counts. One
 * test compares a whole document, which fixes the order of all top-level fields; the others search
 * for fragments that cover nulls, escapes, large integers and nested states. Each test fills just
 * the fields it needs and relies on the defaults for the rest.
 */
#include "dazade/snapshot.h"

#include <gtest/gtest.h>

namespace orv::dazade {
namespace {

// Also covers the empty forms: maps as {}, lists and null rings as [], and an absent freeze as
// null.
TEST(SnapshotJson, DocumentExampleByteForByte) {
  DazaDeSnapshot s;
  DaemonStatus d;
  d.name = "indexer";
  d.lifecycle = 2;
  d.health = HealthStatus{HealthKind::Healthy, {}};
  d.saturation = 0.25f;
  d.age_ms = 1200;
  s.daemons[5] = d;
  s.runtime_epoch_id = 42;
  EXPECT_EQ(s.to_json(),
            R"({"daemons":{"5":{"name":"indexer","lifecycle":"Running","health":"Healthy","saturation":0.25,)"
            R"("restart_state":"Idle","placement":0,"age_ms":1200}},"replicas":{},"peers":{},"avoid_list":{},)"
            R"("local_maintenance":"Active","recently_emitted":[],"recent_failures":[],"freeze_remaining_ms":null,)"
            R"("admin_audit":[],"log_ring":[],"in_flight_migrations":[],"runtime_epoch_id":42})");
}

TEST(SnapshotJson, InFlightMigrationsKeyOrderNullsAndFullIntegers) {
  DazaDeSnapshot s;
  MigrationStatus restoring;
  // The expected text has this value in decimal, 18364758544493064720; going through a double
  // would lose its low digits.
  restoring.daemon_origin = 0xfedcba9876543210ULL;  // above 2^53: every digit must survive
  restoring.phase = "Restore";
  restoring.elapsed_ms = 1500;
  restoring.source_node = 1;
  restoring.target_node = 18446744073709551615ULL;
  restoring.age_in_phase_ms = 20;
  restoring.retries = 2;
  restoring.buffered_events = 7;
  // The copies change only the optional fields and the phase, so the three entries show absent as
  // null, a present 0 as 0, and 255 written in full without being capped at 100.
  MigrationStatus zero = restoring;
  zero.phase = "Transfer";
  zero.snapshot_bytes = 0;
  zero.progress_pct = 0;
  MigrationStatus full = zero;
  full.progress_pct = 255;
  s.in_flight_migrations = {restoring, zero, full};
  const std::string json = s.to_json();
  const std::string common =
      R"("elapsed_ms":1500,"source_node":1,"target_node":18446744073709551615,"age_in_phase_ms":20,)";
  const std::string want =
      R"("in_flight_migrations":[{"daemon_origin":18364758544493064720,"phase":"Restore",)" + common +
      R"("snapshot_bytes":null,"retries":2,"progress_pct":null,"buffered_events":7},)"
      R"({"daemon_origin":18364758544493064720,"phase":"Transfer",)" + common +
      R"("snapshot_bytes":0,"retries":2,"progress_pct":0,"buffered_events":7},)"
      R"({"daemon_origin":18364758544493064720,"phase":"Transfer",)" + common +
      R"("snapshot_bytes":0,"retries":2,"progress_pct":255,"buffered_events":7}])";
  EXPECT_NE(json.find(want), std::string::npos) << json;
}

TEST(SnapshotJson, EdgeForms) {
  DazaDeSnapshot s;
  DaemonStatus d;
  d.name = "x";
  // JSON has no NaN, so null is expected in its place.
  d.saturation = std::numeric_limits<float>::quiet_NaN();
  d.restart = RestartKind::BackingOff;
  d.restart_until_ms = 900;
  d.health = HealthStatus{HealthKind::Degraded, "slow"};
  s.daemons[10] = d;
  d.saturation = 1.0f;
  d.health = HealthStatus{HealthKind::Unhealthy, {}};
  d.restart = RestartKind::Idle;
  // Inserted after key 10 and reusing the same daemon variable, so the order check below depends
  // on the map and not on insertion. The leftover restart_until_ms of 900 must not show up,
  // because this daemon is Idle.
  s.daemons[2] = d;
  PeerStatus p;
  p.capability_set = {"b", "a"};
  s.peers[3] = p;
  s.local_maintenance = MaintenanceStatus{1, 5, std::nullopt, {}};
  auto logs = std::make_shared<std::vector<LogRecord>>();
  logs->push_back(LogRecord{1, 2, 3, std::nullopt, 9, std::string("q\"b\\n\nc\x01", 8), false});
  s.log_ring = logs;
  const std::string j = s.to_json();
  // As text, 10 would sort before 2; this holds because the keys are ordered as numbers.
  EXPECT_LT(j.find("\"2\":"), j.find("\"10\":"));
  EXPECT_NE(j.find(R"("health":{"Degraded":{"reason":"slow"}},"saturation":null,"restart_state":{"BackingOff":{"until_ms":900}})"),
            std::string::npos)
      << j;
  EXPECT_NE(j.find(R"("health":"Unhealthy","saturation":1.0,"restart_state":"Idle")"), std::string::npos);
  EXPECT_NE(j.find(R"("rtt_ms":null,"health":null,"maintenance":null,)"), std::string::npos);
  EXPECT_NE(j.find(R"("capability_set":["a","b"])"), std::string::npos);
  // Code 1 keeps the deadline key with null when no deadline is set, instead of leaving it out.
  EXPECT_NE(j.find(R"("local_maintenance":{"EnteringMaintenance":{"since_ms":5,"deadline_remaining_ms":null}})"),
            std::string::npos);
  EXPECT_NE(j.find(R"("level":"Warn","daemon_id":null,"node_id":9,"message":"q\"b\\n\nc\u0001")"), std::string::npos)
      << j;
}

TEST(SnapshotJson, DrainFailedWritesSinceBeforeReason) {
  DazaDeSnapshot s;
  // Code 4 has no deadline key at all, so the reason directly follows since_ms.
  s.local_maintenance = MaintenanceStatus{4, 7, std::nullopt, "boom"};
  EXPECT_NE(s.to_json().find(R"({"DrainFailed":{"since_ms":7,"reason":"boom"}})"), std::string::npos);
}

TEST(StatusSummary, CountsByHealthLifecycleAndRestart) {
  DazaDeSnapshot s;
  // An empty snapshot, with both ring pointers null, must give all-zero counters.
  EXPECT_EQ(StatusSummary::from_snapshot(s), StatusSummary{});
  DaemonStatus d;
  d.lifecycle = 2;
  d.restart = RestartKind::BackingOff;
  s.daemons[1] = d;
  PeerStatus p;
  // Maintenance is set but health is not, so the peer must still count as unknown.
  p.maintenance = 2;
  s.peers[1] = p;
  s.local_maintenance.code = 4;
  auto sum = StatusSummary::from_snapshot(s);
  EXPECT_EQ(sum.daemons_running, 1u);
  EXPECT_EQ(sum.daemons_backing_off, 1u);
  EXPECT_EQ(sum.peers_unknown, 1u);
  EXPECT_TRUE(sum.local_maintenance_active);
}

}  // namespace
}  // namespace orv::dazade
