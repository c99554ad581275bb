/*
 * Gives an operator a client on a running runtime: it previews the effect of ICE actions, submits
 * admin events and filters audit and log records. An ICE action goes through simulate, which
 * computes a blast radius from the current snapshot, then through signing by operators, then
 * through commit_ice, which checks the signatures and sends the action on. Ordinary admin events
 * skip the preview and the signatures. Both routes end in the runtime's source queue, and a
 * returned ChainCommit means that the event was handed over, not that it has taken effect.
 */
#include "dazade/deck.h"

#include <algorithm>
#include "dazade/text.h"
#include <set>

namespace orv::dazade {

namespace {

// The ids come out in ascending order, since peers is an ordered map.
std::vector<uint64_t> all_peers(const DazaDeSnapshot& s) {
  std::vector<uint64_t> out;
  for (const auto& [id, p] : s.peers) out.push_back(id);
  return out;
}

}  // namespace

// Works from the event and the given snapshot alone and changes nothing, so the same inputs give
// the same preview. Kinds without a case yield an empty radius. Warnings keep the order in which
// they are added, the general one for a kind before those that depend on the snapshot.
BlastRadius simulate_blast(const IceAction& action, const DazaDeSnapshot& s) {
  BlastRadius b;
  const AdminEvent& e = action.event();
  auto warn = [&](DeckWarningKind k, uint64_t a = 0, uint64_t bb = 0) { b.warnings.push_back({k, a, bb}); };
  switch (e.kind) {
    case AdminEventKind::FreezeCluster:
      b.affected_nodes = all_peers(s);
      b.estimated_drain_delay = e.ttl;
      warn(DeckWarningKind::ClusterFreezeBlocksOperatorActions);
      break;
    case AdminEventKind::ThawCluster:
      warn(s.freeze_remaining_ms ? DeckWarningKind::ThawResumesPendingReconciles
                                 : DeckWarningKind::ThawHasNoFreezeToCancel);
      break;
    case AdminEventKind::FlushAvoidLists:
      if (e.scope.kind == FlushScopeKind::Local) {
        b.affected_nodes = {e.scope.id};
        warn(DeckWarningKind::AvoidFlushLocalToTargetNodeOnly);
      } else if (e.scope.kind == FlushScopeKind::OnPeer) {
        b.affected_nodes = all_peers(s);
        b.placement_stability_delta = 0.05f;
        // All peers count as affected, since each may hold an entry about the target; the target
        // itself is named in the warning.
        warn(DeckWarningKind::AvoidFlushRecoversPeer, e.scope.id);
      } else {
        b.affected_nodes = all_peers(s);
        b.placement_stability_delta = 0.1f;
        warn(DeckWarningKind::GlobalAvoidFlushMayReEmit);
      }
      break;
    case AdminEventKind::ForceEvictReplica: {
      b.affected_nodes = {e.victim};
      b.affected_replicas = {e.chain};
      b.placement_stability_delta = 0.15f;
      warn(DeckWarningKind::ForcedEvictionBypassesCooldown, e.chain, e.victim);
      auto it = s.replicas.find(e.chain);
      // An unknown chain and a known chain without the victim are told apart: with holders 1 and
      // 2, evicting 3 gives the non-holder warning. The replica stays listed as affected in both
      // cases.
      if (it == s.replicas.end()) {
        warn(DeckWarningKind::ForcedEvictionTargetsUnknownChain, e.chain);
      } else if (std::find(it->second.holders.begin(), it->second.holders.end(), e.victim) ==
                 it->second.holders.end()) {
        warn(DeckWarningKind::ForcedEvictionTargetsNonHolder, e.chain, e.victim);
      }
      break;
    }
    case AdminEventKind::ForceRestartDaemon: {
      b.affected_daemons = {e.daemon};
      warn(DeckWarningKind::ForcedRestartBypassesBackoff, e.daemon.id);
      auto it = s.daemons.find(e.daemon.id);
      // An unknown daemon has no restart state to look at, so at most one of these two warnings is
      // added.
      if (it == s.daemons.end()) warn(DeckWarningKind::ForcedRestartTargetsUnknownDaemon, e.daemon.id);
      else if (it->second.restart == RestartKind::Idle) warn(DeckWarningKind::ForcedRestartDaemonNotInBackoff, e.daemon.id);
      break;
    }
    case AdminEventKind::ForceCutover: {
      b.affected_nodes = {e.target};
      b.affected_replicas = {e.chain};
      b.placement_stability_delta = 0.15f;
      warn(DeckWarningKind::ForcedCutoverBypassesPlacementScorer, e.chain, e.target);
      auto it = s.replicas.find(e.chain);
      if (it == s.replicas.end()) {
        warn(DeckWarningKind::ForcedCutoverTargetsUnknownChain, e.chain);
      } else if (std::find(it->second.holders.begin(), it->second.holders.end(), e.target) !=
                 it->second.holders.end()) {
        warn(DeckWarningKind::ForcedCutoverTargetAlreadyHolder, e.chain, e.target);
      }
      break;
    }
    case AdminEventKind::KillMigration:
      for (const auto& m : s.in_flight_migrations) {
        if (m.daemon_origin == e.migration) {
          b.affected_daemons = {DaemonRef{e.migration, ""}};
          // Leaves the loop, not the switch, so the warning below is added whether or not the
          // migration was found.
          break;
        }
      }
      warn(DeckWarningKind::KillMigrationDispatcherIntegrationPending, e.migration);
      break;
    default:
      break;
  }
  return b;
}

// Conditions that are set must all hold, and unset ones let the record through. The window
// includes both ends, while since is exclusive: with since = 10, record 10 is rejected and 11
// passes. A caller passes with_since = false to leave that cursor out.
bool AuditFilter::matches(const AdminAuditRecord& r, bool with_since) const {
  if (operator_id && std::find(r.operator_ids.begin(), r.operator_ids.end(), *operator_id) == r.operator_ids.end()) {
    return false;
  }
  if (window && (r.committed_at_ms < window->first || r.committed_at_ms > window->second)) return false;
  if (force_only && !r.event.is_ice()) return false;
  if (with_since && since && r.seq <= *since) return false;
  return true;
}

std::vector<AdminAuditRecord> collect_audit(const DazaDeSnapshot& snapshot, const AuditFilter& f) {
  std::vector<AdminAuditRecord> out;
  for (const auto& r : snapshot.audit()) {
    if (f.matches(r, true)) out.push_back(r);
  }
  // Reversed before the cut so that recent keeps the newest: of records 1 to 5 with recent = 2, 5
  // and 4 remain. The size test matters because resize would otherwise pad a short list with blank
  // records.
  std::reverse(out.begin(), out.end());
  if (f.recent && out.size() > *f.recent) out.resize(*f.recent);
  return out;
}

bool LogFilter::matches(const LogRecord& r) const {
  // The minimum is inclusive: a record at exactly min_level passes.
  if (min_level && r.level < *min_level) return false;
  if (daemon_id && r.daemon_id != daemon_id) return false;
  if (node_id && r.node_id != node_id) return false;
  return true;
}

DeckClient::DeckClient(std::shared_ptr<DazaDeRuntime> runtime, std::shared_ptr<const identity::EntityKeypair> identity,
                       DeckClientConfig config, std::shared_ptr<const OperatorRegistry> registry)
    : runtime_(std::move(runtime)),
      identity_(std::move(identity)),
      operator_id_(identity_->origin_hash()),
      config_(config),
      registry_(std::move(registry)) {}

Result<ChainCommit, DazaDeError> DeckClient::submit_admin(const AdminEvent& event, std::string_view event_kind) {
  if (auto r = runtime_->send_source(AdminCommit{event}); !r) return std::unexpected(r.error());
  return handed_over(event_kind);
}

std::optional<Result<ChainCommit, DazaDeError>> DeckClient::try_submit_admin(const AdminEvent& event,
                                                                             std::string_view event_kind) {
  if (auto r = runtime_->try_send_source(AdminCommit{event}); !r) {
    // A full queue is reported as an empty optional so that a caller can retry later; other errors
    // are final and returned as they are.
    if (r.error().kind == "queue_full") return std::nullopt;
    return Result<ChainCommit, DazaDeError>(std::unexpected(r.error()));
  }
  return handed_over(event_kind);
}

ChainCommit DeckClient::handed_over(std::string_view event_kind) {
  // fetch_add returns the old value, hence the + 1. Callers get here after the runtime has
  // accepted the event, so a refused one uses up no id.
  const uint64_t id = commit_counter_->fetch_add(1, std::memory_order_relaxed) + 1;
  return ChainCommit{std::string(event_kind), id, operator_id_, unix_now_ns() / 1'000'000};
}

SimulatedIceProposal DeckClient::simulate(const IceAction& action, uint64_t issued_at_ms) const {
  // The issue time comes from the caller and is stored in the proposal, because it becomes part of
  // what the operators sign.
  return SimulatedIceProposal{action, issued_at_ms, simulate_blast(action, *runtime_->snapshot())};
}

// Checks run from cheap to costly: the raw count, then the signatures against the registry if
// there is one, then the number of distinct operators. The first failure returns and nothing is
// sent.
Result<ChainCommit, DazaDeError> DeckClient::commit_ice(const SimulatedIceProposal& proposal,
                                                        const std::vector<OperatorSignature>& signatures) {
  const uint64_t threshold = config_.ice_signature_threshold;
  if (signatures.size() < threshold) {
    return fail(DazaDeError{"insufficient_signatures", fill("ICE commit requires {} operator signatures; got {}",
                                                                   threshold, signatures.size())});
  }
  const BlastHash signed_hash = proposal.blast_hash();
  if (registry_) {
    // The payload binds action, issue time and blast hash together, so a signature made for one
    // proposal does not verify for another that differs in any of them.
    const auto payload = ice_proposal_signing_payload(proposal.action, proposal.issued_at_ms, signed_hash);
    for (const auto& s : signatures) {
      if (auto r = registry_->verify_signature(s, payload); !r) {
        return fail(DazaDeError{std::string(r.error().kind_text()), r.error().message});
      }
    }
  }
  // One operator signing twice counts once: with a threshold of 2, two signatures from operator 5
  // pass the first count and fail here with 1 distinct.
  std::set<uint64_t> distinct;
  for (const auto& s : signatures) distinct.insert(s.operator_id);
  if (distinct.size() < threshold) {
    return fail(DazaDeError{"insufficient_signatures",
                            fill("ICE commit requires {} distinct operator signatures; got {} distinct",
                                        threshold, distinct.size())});
  }
  // The commit carries the preview the operators signed, even when the
  // cluster has moved since: the loop's own checks decide what it does.
  IceCommit msg{signatures, proposal.action, proposal.issued_at_ms, signed_hash};
  if (auto r = runtime_->send_source(std::move(msg)); !r) return std::unexpected(r.error());
  return handed_over(proposal.action.label());
}

}  // namespace orv::dazade
