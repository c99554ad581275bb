// The portable state of one hosted daemon: its own state bytes, identity,
// chain head, subscription bindings and, when the identity travels with it,
// a sealed identity envelope. Written as one self-describing "CDS1" string.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "compute/causal.h"
#include "identity/entity_id.h"
#include "identity/identity_envelope.h"

namespace orv::compute {

inline constexpr uint8_t kSnapshotVersion = 2;
// The same layout followed by the chain head's last output payload (u32
// length, at least one byte): the first output after a restore hashes that
// payload into its parent, exactly as the source would have. Written only
// when that payload is not empty, so every other snapshot stays version 2.
inline constexpr uint8_t kSnapshotVersionWithHeadPayload = 3;
inline constexpr size_t kSnapshotHeaderSize = 89;   // everything before the state
inline constexpr size_t kSnapshotMinSize = 94;      // empty state, no bindings, no envelope
inline constexpr size_t kSnapshotEnvelopeSize = identity::kEnvelopeWireSize;  // format byte + 208 bytes

struct SnapshotExceedsWireFormat {
  uint64_t state_len = 0, bindings_len = 0;
  std::string display() const;
  std::string debug() const;
};

struct StateSnapshot {
  std::vector<uint8_t> bindings_bytes;
  std::shared_ptr<const std::vector<uint8_t>> state = std::make_shared<const std::vector<uint8_t>>();
  // Taken with the snapshot for local use; never written, empty after decoding.
  std::unordered_map<uint64_t, uint64_t> observed;
  identity::EntityId entity_id;
  uint64_t through_seq = 0;
  CausalLink head_link;
  uint64_t created_at_ns = 0;
  std::optional<identity::IdentityEnvelope> envelope;
  // The payload of the output at `head_link`; empty for a fresh chain.
  std::vector<uint8_t> head_payload;
  uint8_t version = kSnapshotVersion;

  size_t state_size() const noexcept { return state ? state->size() : 0; }

  Result<std::vector<uint8_t>, SnapshotExceedsWireFormat> try_to_bytes() const;
  // Any defect (length, magic, version, trailing bytes, a head that is not
  // `through_seq`, an entity that does not hash to the head's origin) gives
  // nullopt; nothing is partially read.
  static std::optional<StateSnapshot> from_bytes(std::span<const uint8_t> bytes);
};

// Snapshots one hosted daemon under its host lock, so no event lands between
// reading its state and its chain head. nullopt: the daemon is stateless.
// `under_lock`, when given, runs with the snapshot before the lock is let go
// (and not for a stateless daemon).
Result<std::optional<StateSnapshot>, DaemonHostError> take_snapshot(
    const DaemonRegistry& registry, uint64_t origin,
    const std::function<void(const DaemonHost&, const StateSnapshot&)>& under_lock = nullptr);

}  // namespace orv::compute
