/*
 * Turns the error records of compute hosting and migration into text. Each record has a kind that
 * decides which of its other fields carry meaning, and both renderings switch on it. The display
 * form is a sentence with origins and node ids in hexadecimal, whereas the debug form names the
 * kind and writes its numbers in decimal. Wrapping errors build their text from the display of the
 * error they hold.
 */
#include "compute/compute_error.h"

#include <array>
#include <cstdio>

#include "common/hex.h"

namespace orv::compute {

namespace {

// Indexed by the numeric value of MigrationPhase, so the order must follow the enum and a new
// phase needs its name here and a new count in phase_name.
constexpr std::array<std::string_view, 6> kPhases = {"Snapshot", "Transfer", "Restore", "Replay", "Cutover",
                                                     "Complete"};

std::string num(uint64_t v) { return std::to_string(v); }

}  // namespace

// The remainder keeps an out-of-range value inside the table: a phase of 7 would read entry 1,
// Transfer.
std::string_view phase_name(MigrationPhase p) noexcept { return kPhases[static_cast<uint8_t>(p) % 6]; }

std::string hex_u64(uint64_t v) { return hex::id(v); }

// A true result means the escape has been written and the caller must not add the byte itself.
bool append_common_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return true;
    case '\\': out += "\\\\"; return true;
    case '\n': out += "\\n"; return true;
    case '\r': out += "\\r"; return true;
    case '\t': out += "\\t"; return true;
    default: return false;
  }
}

// Quotes and common controls take the short escapes, other control bytes a braced hexadecimal one.
// Bytes from 0x80 up pass unchanged, which keeps multi-byte UTF-8 text whole.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and fall
  // under the c < 0x20 test.
  for (unsigned char c : s) {
    if (append_common_escape(out, c)) continue;
    if (c < 0x20 || c == 0x7f) {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

// The fields a, b and c change meaning with the kind: for SnapshotTooLarge they are size and
// limit, for WrongPeer daemon, sender and recorded principal. Whoever fills in the error must keep
// to this order.
std::string OrchestratorError::display() const {
  switch (kind) {
    case Kind::DaemonNotFound: return "daemon " + hex_u64(a) + " not found";
    case Kind::TargetUnavailable: return "target node " + hex_u64(a) + " unavailable";
    case Kind::NoTargetAvailable: return "no candidate node satisfies the daemon's capability requirements";
    case Kind::StateFailed: return "state operation failed: " + text;
    case Kind::AlreadyMigrating: return "daemon " + hex_u64(a) + " already migrating";
    case Kind::WrongPhase:
      return "wrong migration phase: expected " + std::string(phase_name(expected)) + ", got " +
             std::string(phase_name(got));
    case Kind::SnapshotTooLarge: return "snapshot too large: " + num(a) + " bytes exceeds max " + num(b) + " bytes";
    case Kind::BufferFull: return "migration buffer full: " + num(a) + " events / " + num(b) + " bytes";
    case Kind::WrongPeer:
      return "migration " + hex_u64(a) + ": peer " + hex_u64(b) + " not the recorded principal " + hex_u64(c);
  }
  // Reached only when kind holds a value outside the enum. With no default label in the switch,
  // compilers can warn about a kind that was added without a text.
  return {};
}

// Reads the same fields in the same order as display(). Free text goes through debug_quoted, so
// quotes or newlines in it cannot break up the record.
std::string OrchestratorError::debug() const {
  switch (kind) {
    case Kind::DaemonNotFound: return "DaemonNotFound(" + num(a) + ")";
    case Kind::TargetUnavailable: return "TargetUnavailable(" + num(a) + ")";
    case Kind::NoTargetAvailable: return "NoTargetAvailable";
    case Kind::StateFailed: return "StateFailed(" + debug_quoted(text) + ")";
    case Kind::AlreadyMigrating: return "AlreadyMigrating(" + num(a) + ")";
    case Kind::WrongPhase:
      return "WrongPhase { expected: " + std::string(phase_name(expected)) + ", got: " + std::string(phase_name(got)) +
             " }";
    case Kind::SnapshotTooLarge: return "SnapshotTooLarge { size: " + num(a) + ", max: " + num(b) + " }";
    case Kind::BufferFull: return "BufferFull { events: " + num(a) + ", bytes: " + num(b) + " }";
    case Kind::WrongPeer:
      return "WrongPeer { daemon_origin: " + num(a) + ", from: " + num(b) + ", expected: " + num(c) + " }";
  }
  return {};
}

// Only StateFailed and IdentityTransportFailed use text, and only NotReadyTimeout uses attempts;
// for the other kinds these are ignored.
std::string MigrationFailureReason::display() const {
  switch (kind) {
    case Kind::NotReady: return "target runtime not ready yet";
    case Kind::FactoryNotFound: return "no factory registered on target for this daemon";
    case Kind::ComputeNotSupported: return "target does not run a compute runtime";
    case Kind::StateFailed: return "state failed: " + text;
    case Kind::AlreadyMigrating: return "daemon is already migrating";
    case Kind::IdentityTransportFailed: return "identity envelope transport failed: " + text;
    case Kind::NotReadyTimeout: return "source gave up after " + num(attempts) + " NotReady retries";
  }
  return {};
}

std::string MigrationFailureReason::debug() const {
  switch (kind) {
    case Kind::NotReady: return "NotReady";
    case Kind::FactoryNotFound: return "FactoryNotFound";
    case Kind::ComputeNotSupported: return "ComputeNotSupported";
    case Kind::StateFailed: return "StateFailed(" + debug_quoted(text) + ")";
    case Kind::AlreadyMigrating: return "AlreadyMigrating";
    case Kind::IdentityTransportFailed: return "IdentityTransportFailed(" + debug_quoted(text) + ")";
    case Kind::NotReadyTimeout: return "NotReadyTimeout { attempts: " + num(attempts) + " }";
  }
  return {};
}

std::string DaemonHostError::display() const {
  switch (kind) {
    case Kind::ProcessFailed: return "daemon process failed: " + text;
    case Kind::SnapshotFailed: return "snapshot failed: " + text;
    case Kind::RestoreFailed: return "restore failed: " + text;
    case Kind::NotFound: return "daemon not found: " + hex_u64(origin);
    // Both origin kinds read origin and ignore text, the three failure kinds do the reverse.
    case Kind::Stale:
      return "daemon " + hex_u64(origin) + " was swapped or unregistered concurrently; mutation did not land";
  }
  return {};
}

std::string DaemonHostError::debug() const {
  switch (kind) {
    case Kind::ProcessFailed: return "ProcessFailed(" + debug_quoted(text) + ")";
    case Kind::SnapshotFailed: return "SnapshotFailed(" + debug_quoted(text) + ")";
    case Kind::RestoreFailed: return "RestoreFailed(" + debug_quoted(text) + ")";
    case Kind::NotFound: return "NotFound(" + num(origin) + ")";
    case Kind::Stale: return "Stale(" + num(origin) + ")";
  }
  return {};
}

std::string DaemonRuntimeError::display() const {
  switch (kind) {
    case Kind::NotReady: return "daemon runtime is not ready — call DaemonRuntime::start() first";
    case Kind::ShutDown: return "daemon runtime has been shut down";
    case Kind::FactoryAlreadyRegistered: return "factory for kind '" + text + "' is already registered";
    case Kind::FactoryNotFound: return "no factory registered for kind '" + text + "'";
    case Kind::SnapshotIdentityMismatch:
      return "snapshot/identity mismatch: snapshot origin " + hex_u64(a) + " != identity origin " + hex_u64(b);
    // A host error is passed through without a prefix. Both migration kinds get the same one, so a
    // full buffer reads "migration failed: migration buffer full: 3 events / 10 bytes".
    case Kind::Host: return host.display();
    case Kind::Migration: return "migration failed: " + migration.display();
    case Kind::MigrationRefused: return "migration failed: " + refused.display();
  }
  return {};
}

// The first number is the offending value and the next the bound or value it was held against. The
// two pending-byte kinds use all three: bytes buffered, bytes arriving and the cap.
std::string SnapshotReassemblyError::debug() const {
  switch (kind) {
    case Kind::ZeroTotalChunks: return "ZeroTotalChunks";
    case Kind::ChunkIndexOutOfRange:
      return "ChunkIndexOutOfRange { chunk_index: " + num(a) + ", total_chunks: " + num(b) + " }";
    case Kind::TotalChunksTooLarge: return "TotalChunksTooLarge { total_chunks: " + num(a) + " }";
    case Kind::ChunkTooLarge: return "ChunkTooLarge { len: " + num(a) + " }";
    case Kind::TotalChunksMismatch: return "TotalChunksMismatch { got: " + num(a) + ", expected: " + num(b) + " }";
    case Kind::StaleSeqThrough: return "StaleSeqThrough { got: " + num(a) + ", latest: " + num(b) + " }";
    case Kind::TooManyPendingBytes:
      return "TooManyPendingBytes { buffered: " + num(a) + ", incoming: " + num(b) + ", cap: " + num(c) + " }";
    case Kind::UnexpectedOrigin: return "UnexpectedOrigin { daemon_origin: " + num(a) + " }";
    case Kind::TooManyPendingBytesTotal:
      return "TooManyPendingBytesTotal { buffered: " + num(a) + ", incoming: " + num(b) + ", cap: " + num(c) + " }";
  }
  return {};
}

std::string daemon_error_message(std::string_view detail) { return "daemon: " + std::string(detail); }
std::string migration_error_message(std::string_view detail) { return "daemon: migration: " + std::string(detail); }

}  // namespace orv::compute
