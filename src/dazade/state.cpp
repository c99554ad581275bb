/*
 * Folds one message at a time into the loop's state. apply picks a branch by message type, passing
 * admin events to apply_admin and crash reports to DaemonRecord::record_crash. Holds, freezes and
 * avoid entries are stored as end instants, and a Tick advances loop_clock and clears those that
 * have ended. Forced evictions and cutovers are only queued here.
 */
#include "dazade/state.h"

#include <cmath>
#include <limits>

namespace orv::dazade {

Instant add_ns(Instant t, uint64_t ns) noexcept {
  return t > std::numeric_limits<Instant>::max() - ns ? std::numeric_limits<Instant>::max() : t + ns;
}

Instant hold_until(Instant t, uint64_t ns) noexcept {
  // Saturating as add_ns does would hold the daemon for good, since Tick lifts a hold once
  // restart_until <= now; ending at t lets the next Tick free it.
  return t > std::numeric_limits<Instant>::max() - ns ? t : t + ns;
}

void DaemonRecord::record_crash(Instant t) {
  const Instant cutoff = t >= crash_window_ns ? t - crash_window_ns : t;
  while (!crash_history.empty() && crash_history.front() < cutoff) crash_history.pop_front();
  // Pushed after the pruning, so the count below includes this crash: with the default threshold
  // of 5, four earlier crashes in the window are enough for a loop hold.
  crash_history.push_back(t);
  crashed_at = t;
  if (crash_history.size() >= crash_threshold) {
    restart = RestartKind::CrashLooping;
    restart_until = hold_until(t, crash_loop_hold_ns);
    current_backoff_ns = base_backoff_ns;
    return;
  }
  restart = RestartKind::BackingOff;
  // The hold uses the back-off as it stood before this crash, and the growth below applies to the
  // next one: 500 ms, 1 s, 2 s, 4 s with the defaults.
  restart_until = hold_until(t, current_backoff_ns);
  const double grown = static_cast<double>(std::max(current_backoff_ns, base_backoff_ns)) * backoff_multiplier;
  // Compared before rounding, so a product at or over the cap is never converted: 32 s doubles to
  // 64 s and is stored as 60 s.
  current_backoff_ns = grown >= static_cast<double>(max_backoff_ns) ? max_backoff_ns
                                                                     : static_cast<uint64_t>(std::llround(grown));
}

// The usual round is 0, 1, 2, 3, 5, 0; code 4 branches off from 1 or 2 and rejoins at 3. Equal
// codes pass, so a repeated report can still update since, deadline and reason.
bool maintenance_transition_allowed(uint8_t from, uint8_t to) noexcept {
  if (from == to) return true;
  switch (from) {
    case 0: return to == 1;
    case 1: return to == 2 || to == 4;
    case 2: return to == 3 || to == 4;
    case 3: return to == 5;
    case 4: return to == 3;
    case 5: return to == 0;
    default: return false;
  }
}

bool DazaDeState::frozen(Instant now) const {
  // Strict, so the freeze is over at the deadline itself, the same edge at which Tick resets it.
  return freeze_deadline && clock_or(now) < *freeze_deadline;
}

void DazaDeState::apply_admin(const AdminEvent& e, uint64_t this_node, Instant clock) {
  switch (e.kind) {
    case AdminEventKind::EnterMaintenance:
      node_maintenance[e.node] = 1;
      if (e.node == this_node) {
        MaintenanceState m;
        m.code = 1;
        m.since = clock;
        if (e.drain_for) m.deadline = add_ns(clock, duration_ns(*e.drain_for));
        local_maintenance = m;
      }
      break;
    case AdminEventKind::ExitMaintenance:
      node_maintenance[e.node] = 3;
      if (e.node == this_node && (local_maintenance.code == 2 || local_maintenance.code == 4)) {
        local_maintenance = MaintenanceState{3, clock, std::nullopt, {}};
      }
      break;
    case AdminEventKind::ClearAvoidList:
      avoid_list.clear();
      break;
    case AdminEventKind::FreezeCluster:
      freeze_deadline = add_ns(clock, duration_ns(e.ttl));
      break;
    case AdminEventKind::ThawCluster:
      freeze_deadline.reset();
      break;
    case AdminEventKind::FlushAvoidLists:
      if (e.scope.kind == FlushScopeKind::Global) avoid_list.clear();
      else if (e.scope.kind == FlushScopeKind::Local) {
        if (e.scope.id == this_node) avoid_list.clear();
      } else {
        avoid_list.erase(e.scope.id);
      }
      break;
    case AdminEventKind::ForceEvictReplica:
      pending_evictions.emplace_back(e.chain, e.victim);
      break;
    case AdminEventKind::ForceCutover:
      pending_cutovers.emplace_back(e.chain, e.target);
      break;
    case AdminEventKind::ForceRestartDaemon:
      // Uses find, so an order for an unknown daemon creates no record. Idle lifts the hold at
      // once, and clearing the history keeps old crashes from counting towards a new loop.
      if (auto it = daemons.find(e.daemon); it != daemons.end()) {
        it->second.restart = RestartKind::Idle;
        it->second.current_backoff_ns = it->second.base_backoff_ns;
        it->second.crash_history.clear();
      }
      restart_gates.erase(e.daemon);
      break;
    default:
      break;
  }
}

void DazaDeState::apply(const DazaDeSource& msg, uint64_t this_node, Instant now) {
  // Admin deadlines run from the last Tick, not from `now`: after a Tick at 1000, a freeze of 500
  // ns applied at 1200 ends at 1500.
  const Instant clock = clock_or(now);
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, Tick>) {
          loop_clock = now;
          std::erase_if(avoid_list, [&](const auto& kv) { return kv.second.second <= now; });
          for (auto& [ref, d] : daemons) {
            if (d.restart != RestartKind::Idle && d.restart_until <= now) d.restart = RestartKind::Idle;
          }
          if (freeze_deadline && *freeze_deadline <= now) freeze_deadline.reset();
        } else if constexpr (std::is_same_v<M, ReplicaHolderChanged>) {
          if (m.change == 1 || m.change == 2) {
            if (auto it = replica_holders.find(m.chain); it != replica_holders.end()) it->second.erase(m.node);
          } else {
            replica_holders[m.chain].insert(m.node);
          }
        } else if constexpr (std::is_same_v<M, DaemonReport>) {
          DaemonRecord& d = daemons[m.daemon];
          auto stable_run_check = [&](Instant t) {
            // The order test comes before the subtraction because instants are unsigned: a report
            // older than last_start would wrap into a huge run and wipe the history.
            if (d.last_start && t >= *d.last_start && t - *d.last_start >= d.stable_run_ns) {
              d.current_backoff_ns = d.base_backoff_ns;
              d.crash_history.clear();
            }
          };
          switch (m.report) {
            case 0:
              d.lifecycle = 2;
              d.running_since = m.at;
              // Has to run before last_start is overwritten: it measures from the previous start,
              // and against the new one the run would be 0.
              stable_run_check(m.at);
              d.last_start = m.at;
              d.restart = RestartKind::Idle;
              break;
            case 1:
              d.lifecycle = 0;
              d.stopped_at = m.at;
              stable_run_check(m.at);
              d.restart = RestartKind::Idle;
              break;
            case 2:
              d.lifecycle = 0;
              d.record_crash(m.at);
              break;
            case 3:
              d.health = m.health;
              break;
            default:
              d.saturation = m.saturation;
              break;
          }
        } else if constexpr (std::is_same_v<M, PeerRtt>) {
          peer_rtt[m.node] = m.rtt;
        } else if constexpr (std::is_same_v<M, PeerHealthReport>) {
          peer_health[m.node] = m.health;
        } else if constexpr (std::is_same_v<M, AdminCommit>) {
          apply_admin(m.event, this_node, clock);
        } else if constexpr (std::is_same_v<M, MemberSetChanged>) {
          if (m.added) {
            // An add replaces the set's tag even when the member is already listed; the search
            // keeps members unique and in order of arrival.
            auto& [tag, members] = member_sets[m.key];
            tag = m.tag;
            if (std::find(members.begin(), members.end(), m.member) == members.end()) members.push_back(m.member);
          } else if (auto it = member_sets.find(m.key); it != member_sets.end()) {
            std::erase(it->second.second, m.member);
          }
        } else if constexpr (std::is_same_v<M, ReplicaLeader>) {
          if (m.leader) replica_leaders[m.chain] = *m.leader;
          else replica_leaders.erase(m.chain);
        } else if constexpr (std::is_same_v<M, ReplicaDropped>) {
          replica_leaders.erase(m.chain);
          if (auto it = replica_holders.find(m.chain); it != replica_holders.end()) it->second.erase(m.node);
        } else if constexpr (std::is_same_v<M, ReplicaPromoted>) {
          replica_holders[m.chain].insert(m.node);
          replica_leaders[m.chain] = m.node;
        } else if constexpr (std::is_same_v<M, MaintenanceReport>) {
          node_maintenance[m.node] = m.state.code;
          // The map takes whatever code a node reports, while the local record moves only along
          // allowed transitions, so the two can differ for this node.
          if (m.node == this_node && maintenance_transition_allowed(local_maintenance.code, m.state.code)) {
            local_maintenance = m.state;
          }
        }
      },
      msg);
}

}  // namespace orv::dazade
