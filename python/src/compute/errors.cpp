// The compute face's exceptions: DaemonError "daemon: <text>", its
// MigrationError "daemon: migration: <kind>[: <detail>]" and GroupError
// "daemon: group: <kind>[: <detail>]".
#include "compute/compute_family.h"

namespace orv::py::compute {

namespace {

using core::hex_u64;

// What a, b and c hold depends on the kind. For BufferFull they are counts, so a=10 and b=4096
// give "buffer-full: 10 events / 4096 bytes"; for WrongPeer all three are printed as hex ids.
std::string orchestrator_body(const core::OrchestratorError& e) {
  using K = core::OrchestratorError::Kind;
  switch (e.kind) {
    case K::DaemonNotFound: return "daemon-not-found: " + hex_u64(e.a);
    case K::TargetUnavailable: return "target-unavailable: " + hex_u64(e.a);
    case K::NoTargetAvailable: return "no-target-available";
    case K::StateFailed: return "state-failed: " + e.text;
    case K::AlreadyMigrating: return "already-migrating: " + hex_u64(e.a);
    case K::WrongPhase:
      // The expected phase comes first, then the one found.
      return "wrong-phase: " + std::string(core::phase_name(e.expected)) + ": " + std::string(core::phase_name(e.got));
    case K::SnapshotTooLarge: return "snapshot-too-large: " + std::to_string(e.a) + ": " + std::to_string(e.b);
    case K::BufferFull: return "buffer-full: " + std::to_string(e.a) + " events / " + std::to_string(e.b) + " bytes";
    case K::WrongPeer:
      return "wrong-peer: " + hex_u64(e.a) + ": from=" + hex_u64(e.b) + " expected=" + hex_u64(e.c);
  }
  // Reached when kind holds a value that no case names; the switch has no default, so compilers
  // can warn about an enumerator left out.
  return "state-failed: " + e.text;
}

// Bodies for a refused migration. They share prefixes with orchestrator_body but carry less:
// already-migrating has no id here.
std::string reason_body(const core::MigrationFailureReason& r) {
  using K = core::MigrationFailureReason::Kind;
  switch (r.kind) {
    case K::NotReady: return "not-ready";
    case K::FactoryNotFound: return "factory-not-found";
    case K::ComputeNotSupported: return "compute-not-supported";
    case K::StateFailed: return "state-failed: " + r.text;
    case K::AlreadyMigrating: return "already-migrating";
    case K::IdentityTransportFailed: return "identity-transport-failed: " + r.text;
    // With attempts at 3 the body is "not-ready-timeout: 3".
    case K::NotReadyTimeout: return "not-ready-timeout: " + std::to_string(r.attempts);
  }
  return "state-failed: " + r.text;
}

}  // namespace

Error daemon_error(std::string_view text) { return error(Exc::DaemonError, "daemon: " + std::string(text)); }

Error daemon_error_to_python(const core::DaemonRuntimeError& e) {
  using K = core::DaemonRuntimeError::Kind;
  // The two migration kinds keep their details in different fields, migration and refused, so each
  // needs its own formatter. Other kinds become a DaemonError with the core's text.
  if (e.kind == K::Migration) return error(Exc::MigrationError, "daemon: migration: " + orchestrator_body(e.migration));
  if (e.kind == K::MigrationRefused) return error(Exc::MigrationError, "daemon: migration: " + reason_body(e.refused));
  return daemon_error(e.display());
}

Error group_error_to_python(const core::GroupFailure& f) {
  // All group failures share one exception class; a caller tells them apart by the text after the
  // prefix.
  return error(Exc::GroupError, "daemon: group: " + f.display());
}

}  // namespace orv::py::compute
