// Derives the actions that move this node towards what the operators and
// placement ask for. A pure function of the state and intents.
#pragma once

#include <cmath>
#include <map>
#include <memory>
#include <optional>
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
  // Heat moves: at most one per chain per cooldown; a chain moves off its
  // coldest holder only when that holder is below the threshold and the
  // best target gains more than the minimum after the weighted cost.
  uint64_t heat_cooldown_ns = 300'000'000'000;
  float heat_threshold = 0.5f;
  float heat_min_gain = 0.2f;
  float heat_cost_weight = 0.1f;
};

// The scorer of a heat model. Called on the loop's thread during a
// reconcile; it must answer at once.
class HeatModel {
 public:
  virtual ~HeatModel() = default;
  virtual std::optional<float> chain_heat(uint64_t chain, uint64_t node) const = 0;
  // The node a chain should move to among (or beside) its holders, with
  // its heat there.
  virtual std::optional<std::pair<uint64_t, float>> best_target(uint64_t chain,
                                                                const std::vector<uint64_t>& holders) const = 0;
  struct TransferCost {
    Duration first, second;
    float factor = 1.0f;
  };
  virtual std::optional<TransferCost> transfer_cost(uint64_t chain, uint64_t node) const = 0;
};

// What the reconciler's heat phase reads: node -> (chain -> heat), and the
// scorer.
struct HeatInput {
  std::map<uint64_t, std::map<uint64_t, float>> table;
  std::shared_ptr<const HeatModel> model;
};

inline constexpr uint64_t kStopDeadlineNs = 30'000'000'000;

// Without a heat model the heat phase is skipped.
std::vector<DazaDeAction> reconcile(const DazaDeState& state, const IntentTables& intents, uint64_t this_node,
                                    const ReconcileTuning& tuning, Instant now, const HeatInput* heat = nullptr);

}  // namespace orv::dazade
