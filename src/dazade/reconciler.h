// Derives the actions that move this node towards what the operators and
// placement ask for. A pure function of the state and intents.
#pragma once

#include <map>
#include <vector>

#include "dazade/action.h"

namespace orv::dazade {

// The loop's intent tables.
struct IntentTables {
  std::map<uint64_t, uint32_t> desired_counts;  // chain -> count
  std::map<uint64_t, uint8_t> replica_roles;    // chain -> role byte (bit 0: do not hold)
  std::map<DaemonRef, uint8_t> daemon_intents;  // bit 0: stop
  std::map<DaemonRef, uint64_t> daemon_placements;
};

struct ReconcileTuning {
  uint64_t rtt_degradation_threshold_ns = 250'000'000;
  Duration avoid_ttl{300, 0};
  uint64_t recovery_hold_ns = 300'000'000'000;
};

inline constexpr uint64_t kStopDeadlineNs = 30'000'000'000;

std::vector<DazaDeAction> reconcile(const DazaDeState& state, const IntentTables& intents, uint64_t this_node,
                                    const ReconcileTuning& tuning, Instant now);

}  // namespace orv::dazade
