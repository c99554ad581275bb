/*
 * Compares the recorded state with the intents and returns a list of actions, changing neither.
 * reconcile goes through daemons, pending evictions and cutovers, replica roles and counts, slow
 * peers, the node's own maintenance and last the heat moves. Chain-wide requests come just from
 * the node that leads the chain, while daemon and role actions concern this node itself. The
 * phases share the set of chains that already have an eviction, so their order decides which
 * reason wins.
 */
#include "dazade/reconciler.h"

#include "dazade/text.h"
#include <set>

namespace orv::dazade {

namespace {

// Lifecycle 1 and 2 call for a stop; with any other value a stop request would be pointless, so
// none is emitted.
bool active(uint8_t lifecycle) { return lifecycle == 1 || lifecycle == 2; }

DazaDeAction stop(const DaemonRef& d, Instant deadline) {
  DazaDeAction a;
  a.kind = ActionKind::StopDaemon;
  a.daemon = d;
  a.reason = "desired-state intent: Stop";
  a.deadline = deadline;
  return a;
}

DazaDeAction with_daemon(ActionKind k, const DaemonRef& d) {
  DazaDeAction a;
  a.kind = k;
  a.daemon = d;
  return a;
}

DazaDeAction placement(uint64_t chain, std::optional<uint64_t> preferred, std::vector<uint64_t> holders) {
  DazaDeAction a;
  a.kind = ActionKind::RequestPlacement;
  a.chain = chain;
  a.preferred = preferred;
  a.holders = std::move(holders);
  return a;
}

DazaDeAction eviction(uint64_t chain, uint64_t victim) {
  DazaDeAction a;
  a.kind = ActionKind::RequestEviction;
  a.chain = chain;
  a.node = victim;
  return a;
}

// The number is that of the step, not the node's current maintenance code: code 1 leads to
// transition 1 or 3, and code 3 to transition 4.
DazaDeAction transition(uint8_t t, uint64_t node, std::string reason = {}) {
  DazaDeAction a;
  a.kind = ActionKind::CommitMaintenanceTransition;
  a.transition = t;
  a.node = node;
  a.reason = std::move(reason);
  return a;
}

// Phase 8: for each chain this node leads, whether its coldest holder
// should give it up; the (chain, holder) pairs in chain order.
std::vector<std::pair<uint64_t, uint64_t>> heat_candidates(const DazaDeState& state, uint64_t this_node,
                                                      const ReconcileTuning& tuning, Instant now,
                                                      const HeatInput& heat, const std::set<uint64_t>& handled) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  const HeatModel& model = *heat.model;
  for (const auto& [chain, holders] : state.replica_holders) {
    if (handled.contains(chain) || holders.empty()) continue;
    auto led = state.replica_leaders.find(chain);
    if (led == state.replica_leaders.end() || led->second != this_node) continue;
    // A recorded move later than now also counts as cooling down, which keeps the unsigned
    // subtraction from wrapping.
    if (auto moved = state.heat_moves.find(chain);
        moved != state.heat_moves.end() && (now < moved->second || now - moved->second < tuning.heat_cooldown_ns)) {
      continue;
    }
    std::optional<std::pair<uint64_t, float>> coldest;
    for (uint64_t node : holders) {
      auto row = heat.table.find(node);
      if (row == heat.table.end()) continue;
      auto h = row->second.find(chain);
      // Holders without a usable figure are passed over. The strict comparison below keeps the
      // first holder met when two are equally cold.
      if (h == row->second.end() || std::isnan(h->second)) continue;
      if (!coldest || h->second < coldest->second) coldest = std::pair{node, h->second};
    }
    if (!coldest || coldest->second >= tuning.heat_threshold) continue;
    // The table only picks the candidate. The model's own figure must be below the threshold too,
    // and the gain is measured from it.
    auto cur = model.chain_heat(chain, coldest->first);
    if (!cur || std::isnan(*cur) || *cur >= tuning.heat_threshold) continue;
    auto best = model.best_target(chain, std::vector<uint64_t>(holders.begin(), holders.end()));
    if (!best) continue;
    const float gain = best->second - *cur;
    // Written as a negation so that a NaN gain is refused as well.
    if (!(gain > tuning.heat_min_gain)) continue;
    if (auto cost = model.transfer_cost(chain, best->first)) {
      const double secs = double(cost->first.secs) + double(cost->first.nanos) / 1e9 + double(cost->second.secs) +
                          double(cost->second.nanos) / 1e9;
      // An unusable factor counts as 1. With weight 0.1 and factor 1, a gain of 0.3 survives a
      // transfer of 2 seconds (penalty 0.2) but not one of 4 seconds (penalty 0.4). Without a cost
      // from the model there is no penalty.
      const double f = std::isfinite(cost->factor) && cost->factor > 0 ? double(cost->factor) : 1.0;
      const double penalty = double(tuning.heat_cost_weight) * secs * f;
      if (!(double(gain) - penalty > 0)) continue;
    }
    out.emplace_back(chain, coldest->first);
  }
  return out;
}

}  // namespace

std::vector<DazaDeAction> reconcile(const DazaDeState& state, const IntentTables& intents, uint64_t this_node,
                                    const ReconcileTuning& tuning, Instant now, const HeatInput* heat) {
  std::vector<DazaDeAction> out;
  // A freeze suppresses all phases, stops included, and ends as soon as now reaches the deadline.
  if (state.freeze_deadline && *state.freeze_deadline > now) return out;
  // Chains with an eviction in this call. Later phases check it, so one call never asks to evict
  // two holders of the same chain.
  std::set<uint64_t> handled;
  auto leader = [&](uint64_t chain) {
    auto it = state.replica_leaders.find(chain);
    return it != state.replica_leaders.end() && it->second == this_node;
  };
  auto holders_of = [&](uint64_t chain) -> const std::set<uint64_t>* {
    auto it = state.replica_holders.find(chain);
    return it == state.replica_holders.end() ? nullptr : &it->second;
  };
  // If the sum comes back as UINT64_MAX, the stop deadline becomes now instead of a time that is
  // never reached.
  const Instant deadline = add_ns(now, kStopDeadlineNs) == UINT64_MAX ? now : add_ns(now, kStopDeadlineNs);

  for (const auto& [d, intent] : intents.daemon_intents) {
    auto rec = state.daemons.find(d);
    const bool has = rec != state.daemons.end();
    auto pl = intents.daemon_placements.find(d);
    // Placement on another node outranks the intent: the daemon is stopped if active and never
    // started here. A daemon without a placement entry is treated as belonging to this node.
    if (pl != intents.daemon_placements.end() && pl->second != this_node) {
      if (has && active(rec->second.lifecycle)) out.push_back(stop(d, deadline));
      continue;
    }
    if (intent & 1) {
      if (has && active(rec->second.lifecycle)) out.push_back(stop(d, deadline));
      continue;
    }
    if (!has) {
      out.push_back(with_daemon(ActionKind::StartDaemon, d));
      continue;
    }
    const DaemonRecord& r = rec->second;
    if (r.lifecycle != 0) continue;
    // A start needs lifecycle 0 and no restart wait that is still running; a wait ending exactly
    // now is over.
    if (r.restart == RestartKind::Idle || r.restart_until <= now) {
      out.push_back(with_daemon(ActionKind::StartDaemon, d));
      continue;
    }
    auto gate = state.restart_gates.find(d);
    // A gate with the same end time means this wait is already applied, so the action is not
    // repeated. A new restart_until gets its own.
    if (gate != state.restart_gates.end() && gate->second == r.restart_until) continue;
    DazaDeAction a = with_daemon(ActionKind::ApplyBackoff, d);
    a.until = r.restart_until;
    out.push_back(std::move(a));
  }

  for (const auto& [chain, victim] : state.pending_evictions) {
    if (leader(chain) && !handled.contains(chain)) {
      out.push_back(eviction(chain, victim));
      handled.insert(chain);
    }
  }
  for (const auto& [chain, target] : state.pending_cutovers) {
    if (!leader(chain)) continue;
    std::vector<uint64_t> hs;
    if (auto h = holders_of(chain)) {
      for (uint64_t n : *h) {
        // The target is the preferred node of the request, so it is left out of the holders sent
        // along.
        if (n != target) hs.push_back(n);
      }
    }
    out.push_back(placement(chain, target, std::move(hs)));
  }

  for (const auto& [chain, role] : intents.replica_roles) {
    const auto* h = holders_of(chain);
    const bool holds = h && h->contains(this_node);
    if (holds && (role & 1)) {
      DazaDeAction a;
      a.kind = ActionKind::DropReplica;
      a.chain = chain;
      out.push_back(std::move(a));
    } else if (!holds && !(role & 1) && h) {
      // One source is enough, so the loop stops at the first other holder. A chain with no holder
      // entry has nowhere to pull from.
      for (uint64_t n : *h) {
        if (n == this_node) continue;
        DazaDeAction a;
        a.kind = ActionKind::PullReplica;
        a.chain = chain;
        a.node = n;
        out.push_back(std::move(a));
        break;
      }
    }
  }

  for (const auto& [chain, n] : intents.desired_counts) {
    if (!leader(chain)) continue;
    const auto* h = holders_of(chain);
    if (!h) {
      if (n > 0) out.push_back(placement(chain, std::nullopt, {}));
      continue;
    }
    if (n > h->size()) {
      out.push_back(placement(chain, std::nullopt, std::vector<uint64_t>(h->begin(), h->end())));
    } else if (n < h->size() && !handled.contains(chain)) {
      // The victim is the holder with the lowest id. One call removes one at most: with 5 holders
      // and a count of 3, the second eviction has to wait for a later call.
      out.push_back(eviction(chain, *h->begin()));
      handled.insert(chain);
    }
  }

  for (const auto& [node, rtt] : state.peer_rtt) {
    if (duration_ns(rtt) <= tuning.rtt_degradation_threshold_ns || state.avoid_list.contains(node)) continue;
    DazaDeAction a;
    a.kind = ActionKind::MarkAvoid;
    a.reason = fill("rtt-degradation: {} ms", duration_ms(rtt));
    a.ttl = tuning.avoid_ttl;
    a.node = node;
    out.push_back(std::move(a));
  }

  const MaintenanceState& m = state.local_maintenance;
  const uint64_t since_ms = now > m.since ? (now - m.since) / 1'000'000 : 0;
  if (m.code == 1) {
    bool holds_any = false;
    for (const auto& [chain, hs] : state.replica_holders) holds_any = holds_any || hs.contains(this_node);
    bool any_active = false;
    for (const auto& [d, r] : state.daemons) any_active = any_active || r.lifecycle != 0;
    // Completion is tested before the deadline, so a drain that is empty when time runs out still
    // gets transition 1. Here any lifecycle other than 0 blocks it, which is stricter than
    // active().
    if (!holds_any && !any_active) {
      out.push_back(transition(1, this_node));
    } else if (m.deadline && now >= *m.deadline) {
      out.push_back(transition(3, this_node, fill("drain deadline elapsed after {}ms", since_ms)));
    }
  } else if (m.code == 3) {
    bool all_good = true;
    for (const auto& [d, r] : state.daemons) {
      // A daemon without a health report passes, and a node with no daemons passes at once.
      all_good = all_good && r.lifecycle == 2 && (!r.health || r.health->kind == HealthKind::Healthy);
    }
    if (all_good) out.push_back(transition(4, this_node));
  } else if (m.code == 5) {
    if (now >= m.since && now - m.since >= tuning.recovery_hold_ns) out.push_back(transition(5, this_node));
  }

  // Runs last so that handled already contains the evictions from the other phases.
  if (heat && heat->model) {
    for (const auto& [chain, coldest] : heat_candidates(state, this_node, tuning, now, *heat, handled)) {
      out.push_back(eviction(chain, coldest));
    }
  }
  return out;
}

}  // namespace orv::dazade
