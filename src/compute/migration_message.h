// The ten messages of a live migration between the orchestrating, source and
// target nodes, their byte form, and how a snapshot is cut into chunks.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/error.h"
#include "compute/causal.h"
#include "compute/compute_error.h"

namespace orv::compute {

inline constexpr size_t kMaxSnapshotChunkSize = 7000;
inline constexpr uint32_t kMaxTotalChunks = 700000;
inline constexpr uint32_t kMaxBufferedEvents = 1000000;
inline constexpr size_t kMaxBufferedEventPayload = 7000;

struct TakeSnapshot {
  uint64_t daemon_origin = 0, target_node = 0;
};
struct SnapshotReady {
  uint64_t daemon_origin = 0;
  std::vector<uint8_t> snapshot_bytes;  // one chunk
  uint64_t seq_through = 0;
  uint32_t chunk_index = 0, total_chunks = 0;
};
struct RestoreComplete {
  uint64_t daemon_origin = 0, restored_seq = 0;
};
struct ReplayComplete {
  uint64_t daemon_origin = 0, replayed_seq = 0;
  CausalLink target_head;
};
struct CutoverNotify {
  uint64_t daemon_origin = 0, target_node = 0;
};
struct CleanupComplete {
  uint64_t daemon_origin = 0;
};
struct MigrationFailed {
  uint64_t daemon_origin = 0;
  MigrationFailureReason reason;
};
struct BufferedEvents {
  uint64_t daemon_origin = 0;
  std::vector<CausalEvent> events;
};
struct ActivateTarget {
  uint64_t daemon_origin = 0;
};
struct ActivateAck {
  uint64_t daemon_origin = 0, replayed_seq = 0;
};

// The variant index is the type byte on the wire.
using MigrationMessage = std::variant<TakeSnapshot, SnapshotReady, RestoreComplete, ReplayComplete, CutoverNotify,
                                      CleanupComplete, MigrationFailed, BufferedEvents, ActivateTarget, ActivateAck>;

// Fails (StateFailed) only when a length does not fit its field; the chunk
// and event limits are the producers' to keep.
Result<std::vector<uint8_t>, OrchestratorError> encode_migration_message(const MigrationMessage& m);
// Checks every length against the input before reading; never reads past it.
Result<MigrationMessage, OrchestratorError> decode_migration_message(std::span<const uint8_t> in);
// The record notation used inside error texts.
std::string debug_migration_message(const MigrationMessage& m);
uint64_t migration_message_origin(const MigrationMessage& m);

// One SnapshotReady per 7000 bytes (one, possibly empty, for small snapshots).
Result<std::vector<SnapshotReady>, OrchestratorError> chunk_snapshot_bytes(std::span<const uint8_t> snapshot,
                                                                           uint64_t daemon_origin,
                                                                           uint64_t seq_through);

}  // namespace orv::compute
