// The error types of compute hosting and migration, with their display texts
// and their record notation (used where one error is embedded in another).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orv::compute {

enum class MigrationPhase : uint8_t { Snapshot = 0, Transfer = 1, Restore = 2, Replay = 3, Cutover = 4, Complete = 5 };
std::string_view phase_name(MigrationPhase p) noexcept;

// "0x" and lower-case hex digits without leading zeros.
std::string hex_u64(uint64_t v);
// A text in double quotes with backslash escapes, as record notation writes it.
std::string debug_quoted(std::string_view s);
// Appends the escape of a quote, backslash, newline, return or tab; false
// for any other byte (each notation escapes the rest its own way).
bool append_common_escape(std::string& out, unsigned char c);

struct OrchestratorError {
  enum class Kind : uint8_t {
    DaemonNotFound, TargetUnavailable, NoTargetAvailable, StateFailed, AlreadyMigrating, WrongPhase,
    SnapshotTooLarge, BufferFull, WrongPeer,
  };
  Kind kind{};
  uint64_t a = 0, b = 0, c = 0;  // the numeric fields in declaration order
  MigrationPhase expected{}, got{};
  std::string text;
  std::string display() const;
  std::string debug() const;
};

struct MigrationFailureReason {
  enum class Kind : uint8_t {
    NotReady, FactoryNotFound, ComputeNotSupported, StateFailed, AlreadyMigrating, IdentityTransportFailed,
    NotReadyTimeout,
  };
  Kind kind{};
  std::string text;      // StateFailed, IdentityTransportFailed
  uint8_t attempts = 0;  // NotReadyTimeout
  std::string display() const;
  std::string debug() const;
};

struct DaemonHostError {
  enum class Kind : uint8_t { ProcessFailed, SnapshotFailed, RestoreFailed, NotFound, Stale };
  Kind kind{};
  std::string text;
  uint64_t origin = 0;
  static DaemonHostError process_failed(std::string t) { return {Kind::ProcessFailed, std::move(t), 0}; }
  static DaemonHostError not_found(uint64_t o) { return {Kind::NotFound, {}, o}; }
  static DaemonHostError stale(uint64_t o) { return {Kind::Stale, {}, o}; }
  std::string display() const;
  std::string debug() const;
};

struct DaemonRuntimeError {
  enum class Kind : uint8_t {
    NotReady, ShutDown, FactoryAlreadyRegistered, FactoryNotFound, SnapshotIdentityMismatch, Host, Migration,
    MigrationRefused,
  };
  Kind kind{};
  std::string text;  // factory kind
  uint64_t a = 0, b = 0;
  DaemonHostError host;
  OrchestratorError migration;
  MigrationFailureReason refused;
  std::string display() const;
};

struct SnapshotReassemblyError {
  enum class Kind : uint8_t {
    ZeroTotalChunks, ChunkIndexOutOfRange, TotalChunksTooLarge, ChunkTooLarge, TotalChunksMismatch,
    StaleSeqThrough, TooManyPendingBytes, UnexpectedOrigin, TooManyPendingBytesTotal,
  };
  Kind kind{};
  uint64_t a = 0, b = 0, c = 0;
  std::string debug() const;
};

// The Python face's messages: "daemon: <detail>", "daemon: migration: <detail>".
std::string daemon_error_message(std::string_view detail);
std::string migration_error_message(std::string_view detail);

}  // namespace orv::compute
