// The bytes operators sign, and the blast radius whose hash binds an ICE
// signature to the simulated impact of its action. Every node and deck must
// rebuild them byte for byte, so the layouts and labels never change.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dazade/admin_event.h"

namespace orv::dazade {

inline constexpr std::string_view kAdminSigningDomain = "orv.dazade.admin.v1";
inline constexpr std::string_view kIceSigningDomain = "orv.dazade.ice.v1";
static_assert(kAdminSigningDomain.size() == 19 && kIceSigningDomain.size() == 17);

using BlastHash = std::array<uint8_t, 32>;
// All zeros: no simulation was run; the verifier refuses it before anything else.
inline constexpr BlastHash kSimulationRequired{};

// Label, 0x00, issued_at_ms as 8 bytes little-endian, the encoded event.
std::vector<uint8_t> admin_signing_payload(const AdminEvent& event, uint64_t issued_at_ms);
// Label, 0x00, issued_at_ms (8 bytes LE), the blast hash, the encoded action.
std::vector<uint8_t> ice_proposal_signing_payload(const IceAction& action, uint64_t issued_at_ms,
                                                  const BlastHash& blast_hash);

enum class DeckWarningKind : uint8_t {
  ClusterFreezeBlocksOperatorActions = 0,
  ThawResumesPendingReconciles = 1,
  ThawHasNoFreezeToCancel = 2,
  GlobalAvoidFlushMayReEmit = 3,
  AvoidFlushLocalToTargetNodeOnly = 4,
  AvoidFlushRecoversPeer = 5,            // peer
  ForcedEvictionBypassesCooldown = 6,    // chain, victim
  ForcedEvictionTargetsUnknownChain = 7, // chain
  ForcedEvictionTargetsNonHolder = 8,    // chain, victim
  ForcedRestartBypassesBackoff = 9,      // daemon_id
  ForcedRestartTargetsUnknownDaemon = 10,
  ForcedRestartDaemonNotInBackoff = 11,
  ForcedCutoverBypassesPlacementScorer = 12,  // chain, target
  ForcedCutoverTargetsUnknownChain = 13,      // chain
  ForcedCutoverTargetAlreadyHolder = 14,      // chain, target
  KillMigrationDispatcherIntegrationPending = 15,  // migration
};

// A warning of an ICE preview. `a` and `b` are the variant's id fields in
// order; unused ones stay 0 and are neither encoded nor written.
struct DeckWarning {
  DeckWarningKind kind = DeckWarningKind::ClusterFreezeBlocksOperatorActions;
  uint64_t a = 0;
  uint64_t b = 0;
  friend bool operator==(const DeckWarning&, const DeckWarning&) = default;
};

struct BlastRadius {
  std::vector<uint64_t> affected_nodes;
  std::vector<uint64_t> affected_replicas;
  std::vector<DaemonRef> affected_daemons;
  std::optional<Duration> estimated_drain_delay;
  float placement_stability_delta = 0.0f;
  std::vector<DeckWarning> warnings;

  void encode(codec::Writer& w) const;
  std::vector<uint8_t> encode() const;
  // BLAKE3 of the compact binary encoding, nothing prepended.
  BlastHash blast_hash() const;
  std::string to_json() const;
  friend bool operator==(const BlastRadius&, const BlastRadius&) = default;
};

void write_warning_json(std::string& out, const DeckWarning& w);

}  // namespace orv::dazade
