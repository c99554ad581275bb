// Identity checks of daemon snapshots ("CDS1", version 2): the snapshot, the
// identity it carries and the daemon slot it lands in must all belong to the
// same entity. The snapshot record itself belongs to the daemon runtime; the
// reader here walks its framing and returns the identity parts together with
// where the state and bindings lie, so the runtime's decoder can sit on top.
//
//   0 "CDS1"  4 version 2  5 entity_id(32)  37 through_seq  45 origin_hash
//   53 horizon  61 head sequence  69 parent hash  77 created_at_ns
//   85 state_len u32, state, bindings_len u32, bindings,
//   envelope flag (0 | 1), then when 1: the 209-byte envelope.
// Bytes 45..77 are the envelope's context.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/error.h"
#include "common/secret.h"
#include "identity/entity_keypair.h"
#include "identity/identity_envelope.h"

namespace orv::identity {

struct SnapshotIdentity {
  EntityId entity_id;
  uint64_t origin_hash = 0;
  Context32 context{};
  std::optional<IdentityEnvelope> envelope;
  // Where the runtime's own fields lie in the bytes that were read.
  size_t state_offset = 0;
  size_t state_len = 0;
  size_t bindings_offset = 0;
  size_t bindings_len = 0;
};

// None unless the framing is exact, the head sequence equals through_seq,
// any envelope is version 0x01 with exactly 208 bytes after it and nothing
// trails, and origin_hash is derive_origin_hash(entity_id).
std::optional<SnapshotIdentity> read_snapshot_identity(std::span<const uint8_t> bytes);

// The target opens the envelope, if any, with the snapshot's context and
// entity: none without an envelope; the opened identity must be the
// snapshot's entity (OriginMismatch). The target secret is wiped after use.
Result<std::optional<EntityKeypair>, IdentityEnvelopeError> unseal_snapshot(SecretKey32 target_secret,
                                                                          const SnapshotIdentity& snapshot);

enum class SnapshotCheckErrorKind { SlotOccupied, AlreadyRunning, OriginMismatch, Runtime };
using SnapshotCheckError = AreaError<SnapshotCheckErrorKind>;

// "snapshot origin {:#x} does not match daemon {:#x}" when the snapshot's
// entity does not derive `expected_origin`.
Result<void, SnapshotCheckError> check_snapshot_origin(const EntityId& snapshot_entity, uint64_t expected_origin);

// A migration target's pending slot of one daemon, locked by the caller for
// the duration of install_migrated_snapshot. The texts are the runtime's.
template <class Slot, class Snapshot>
concept PendingSnapshotSlot = requires(Slot& slot, Snapshot snapshot, uint64_t now_ns) {
  { slot.filled() } -> std::convertible_to<bool>;
  { slot.occupied_error() } -> std::convertible_to<std::string>;
  slot.fill(std::move(snapshot), now_ns);
};

template <class Snapshot>
concept HasEntityId = requires(const Snapshot& s) {
  { s.entity_id } -> std::convertible_to<EntityId>;
};

// Refuses a filled slot (without touching it), then a snapshot of another
// entity; otherwise stores it with its monotonic arrival time.
template <class Snapshot, PendingSnapshotSlot<Snapshot> Slot>
  requires HasEntityId<Snapshot>
Result<void, SnapshotCheckError> install_migrated_snapshot(Slot& slot, Snapshot snapshot, uint64_t expected_origin,
                                                           uint64_t arrival_mono_ns) {
  if (slot.filled()) return fail(SnapshotCheckError{SnapshotCheckErrorKind::SlotOccupied, slot.occupied_error()});
  if (auto ok = check_snapshot_origin(snapshot.entity_id, expected_origin); !ok) return ok;
  slot.fill(std::move(snapshot), arrival_mono_ns);
  return {};
}

// The daemon runtime's table as the spawn checks see it. start() builds the
// daemon host with the identity, registers and starts it.
template <class Runtime, class Snapshot>
concept DaemonSpawnTable = requires(Runtime& rt, uint64_t origin, EntityKeypair identity, Snapshot snapshot) {
  { rt.is_running(origin) } -> std::convertible_to<bool>;
  { rt.already_running_error(origin) } -> std::convertible_to<std::string>;
  { rt.start(origin, std::move(identity), std::move(snapshot)) } -> std::same_as<Result<void, SnapshotCheckError>>;
};

// Refuses an origin that already runs, then a snapshot of another entity;
// otherwise hands the identity over (the caller's copy goes with it and is
// wiped when the runtime is done with it).
template <class Snapshot, DaemonSpawnTable<Snapshot> Runtime>
  requires HasEntityId<Snapshot>
Result<void, SnapshotCheckError> spawn_from_snapshot(Runtime& runtime, uint64_t origin, EntityKeypair identity,
                                                     Snapshot snapshot) {
  if (runtime.is_running(origin)) {
    return fail(SnapshotCheckError{SnapshotCheckErrorKind::AlreadyRunning, runtime.already_running_error(origin)});
  }
  if (auto ok = check_snapshot_origin(snapshot.entity_id, origin); !ok) return ok;
  return runtime.start(origin, std::move(identity), std::move(snapshot));
}

}  // namespace orv::identity
