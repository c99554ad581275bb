/*
 * Decides whether a signed admin or ICE envelope is accepted, and returns the first failure as a
 * kind plus a message. OperatorRegistry checks signatures against stored public keys;
 * AdminVerifier adds the time window and, for ICE, the simulation sentinel and a cooldown. The
 * cheap checks run before the cryptography, and a cooldown is stamped only once the bundle has
 * passed. Times are milliseconds supplied by the caller; no clock is read here.
 */
#include "dazade/verifier.h"

#include <array>
#include "dazade/text.h"
#include <limits>
#include <set>

#include "identity/entity_keypair.h"

namespace orv::dazade {

namespace {

// Indexed by the value of AdminVerifyErrorKind, so the order must match the enum; a new kind needs
// its text at the same position.
constexpr std::array<std::string_view, 7> kKindTexts = {
    "not_authorized",   "signature_invalid",   "insufficient_signatures", "envelope_expired",
    "envelope_from_future", "simulation_required", "ice_cooldown_active",
};

AdminVerifyError err(AdminVerifyErrorKind k, std::string msg) { return {k, std::move(msg)}; }

AdminVerifyError insufficient(uint64_t got, uint64_t required) {
  return err(AdminVerifyErrorKind::InsufficientSignatures,
             fill("insufficient signatures: got {}, required {}", got, required));
}

// Where an ICE action's cooldown applies: nullopt for the cluster-wide slot.
struct CooldownTarget {
  bool none = false;  // ThawCluster: never blocked, never stamps
  std::optional<uint64_t> node;
};

// Actions aimed at one node share that node's slot whatever their kind: a cutover to node 7 also
// blocks evicting a replica from node 7. Kinds not listed fall to the cluster-wide slot, which is
// separate from the node slots.
CooldownTarget target_of(const AdminEvent& e) {
  switch (e.kind) {
    case AdminEventKind::ThawCluster:
      return {true, std::nullopt};
    case AdminEventKind::FlushAvoidLists:
      if (e.scope.kind == FlushScopeKind::Global) return {};
      return {false, e.scope.id};
    case AdminEventKind::ForceEvictReplica:
      return {false, e.victim};
    case AdminEventKind::ForceCutover:
      return {false, e.target};
    default:
      return {};
  }
}

}  // namespace

std::string_view AdminVerifyError::kind_text() const noexcept { return kKindTexts[static_cast<size_t>(kind)]; }

Result<void, AdminVerifyError> OperatorRegistry::verify_signature(const OperatorSignature& sig,
                                                                  std::span<const uint8_t> payload) const {
  auto it = keys_.find(sig.operator_id);
  if (it == keys_.end()) {
    return fail(err(AdminVerifyErrorKind::NotRegistered,
                    fill("operator {} is not registered in the cluster's operator policy", sig.operator_id)));
  }
  auto invalid = [&](std::string reason) {
    return fail(err(AdminVerifyErrorKind::SignatureInvalid,
                    fill("operator {} signature invalid: {}", sig.operator_id, reason)));
  };
  // The copy below writes as many bytes as it is given, so the length has to be settled first.
  if (sig.signature.size() != 64) {
    return invalid(fill("signature is not 64 bytes (got {})", sig.signature.size()));
  }
  identity::Signature s;
  std::copy(sig.signature.begin(), sig.signature.end(), s.begin());
  if (!identity::verify_detached(identity::EntityId(it->second), payload, s)) {
    return invalid(std::string(kSignatureFailed));
  }
  return {};
}

Result<void, AdminVerifyError> OperatorRegistry::verify_bundle(std::span<const OperatorSignature> sigs,
                                                               std::span<const uint8_t> payload,
                                                               uint64_t threshold) const {
  // The cap bounds how many signatures get verified. Here `got` is the raw count, so it can exceed
  // `required`: 65 signatures against a threshold of 2 report got 65, required 2.
  if (sigs.size() > std::max<uint64_t>(threshold, 64)) return fail(insufficient(sigs.size(), threshold));
  std::set<uint64_t> distinct;
  for (const auto& s : sigs) {
    // One bad signature refuses the whole bundle, even if the others would reach the threshold.
    if (auto r = verify_signature(s, payload); !r) return r;
    distinct.insert(s.operator_id);
  }
  if (distinct.size() < threshold) return fail(insufficient(distinct.size(), threshold));
  return {};
}

// A threshold of 0 is raised to 1, since verify_bundle accepts an empty bundle at 0. The cooldown
// sits behind a shared pointer, so a stamp made through one copy blocks the others too.
AdminVerifier::AdminVerifier(OperatorRegistry registry, uint64_t threshold, uint64_t freshness_window_ms,
                             uint64_t future_skew_ms, uint64_t ice_cooldown_ms)
    : registry_(std::move(registry)),
      threshold_(std::max<uint64_t>(threshold, 1)),
      freshness_ms_(freshness_window_ms),
      skew_ms_(future_skew_ms),
      cooldown_ms_(ice_cooldown_ms),
      cooldown_(std::make_shared<Cooldown>()) {}

// Comparing first picks the direction, so neither unsigned subtraction can wrap. Both limits are
// inclusive: with 300000 ms allowed, an age of 300000 passes and 300001 fails.
Result<void, AdminVerifyError> AdminVerifier::check_freshness(uint64_t issued, uint64_t now) const {
  if (issued > now) {
    if (issued - now > skew_ms_) {
      return fail(err(AdminVerifyErrorKind::EnvelopeFromFuture,
                      fill("signed envelope is from the future — issued {} ms, verified at {} ms, "
                                  "future-skew tolerance {} ms",
                                  issued, now, skew_ms_)));
    }
  } else if (now - issued > freshness_ms_) {
    return fail(err(AdminVerifyErrorKind::EnvelopeExpired,
                    fill("signed envelope expired — issued {} ms, verified at {} ms, max age {} ms", issued,
                                now, freshness_ms_)));
  }
  return {};
}

Result<void, AdminVerifyError> AdminVerifier::check_admin(const AdminEvent& event, const OperatorSignature& sig,
                                                          uint64_t issued_at_ms, uint64_t now_ms) const {
  if (auto r = check_freshness(issued_at_ms, now_ms); !r) return r;
  // The payload is rebuilt with the same issue time that has just passed the freshness check.
  return registry_.verify_signature(sig, admin_signing_payload(event, issued_at_ms));
}

Result<void, AdminVerifyError> AdminVerifier::check_ice(std::span<const OperatorSignature> sigs,
                                                        const IceAction& action, uint64_t issued_at_ms,
                                                        const BlastHash& blast_hash, uint64_t now_ms) const {
  if (blast_hash == kSimulationRequired) {
    return fail(err(AdminVerifyErrorKind::SimulationRequired,
                    "ICE commit rejected: simulate() must precede commit() (blast-radius hash is the "
                    "simulation-required sentinel)"));
  }
  if (auto r = check_freshness(issued_at_ms, now_ms); !r) return r;
  const CooldownTarget target = target_of(action.event());
  if (!target.none) {
    std::lock_guard lock(cooldown_->mu);
    std::optional<uint64_t> until;
    if (!target.node) {
      // A slot is free again at the very instant it names: one blocked until 5300000 admits a call
      // at 5300000.
      if (cooldown_->cluster_until && *cooldown_->cluster_until > now_ms) until = cooldown_->cluster_until;
    } else if (auto it = cooldown_->nodes.find(*target.node); it != cooldown_->nodes.end() && it->second > now_ms) {
      until = it->second;
    }
    if (until) {
      std::string t = target.node ? fill("Some({})", *target.node) : std::string("None");
      return fail(err(AdminVerifyErrorKind::IceCooldownActive,
                      fill("ICE cooldown active: target {} blocked until {} ms (verifier observed {} ms)", t,
                                  *until, now_ms)));
    }
  }
  if (auto r = registry_.verify_bundle(sigs, ice_proposal_signing_payload(action, issued_at_ms, blast_hash),
                                       threshold_);
      !r) {
    return r;
  }
  // Reached only after the bundle has passed, so a refused call neither starts nor extends a
  // cooldown.
  std::lock_guard lock(cooldown_->mu);
  const uint64_t until =
      now_ms > std::numeric_limits<uint64_t>::max() - cooldown_ms_ ? std::numeric_limits<uint64_t>::max()
                                                                   : now_ms + cooldown_ms_;
  if (!target.none) {
    if (target.node) cooldown_->nodes[*target.node] = until;
    else cooldown_->cluster_until = until;
  }
  // Drops entries that no longer block, so the map does not keep nodes whose cooldown is over.
  // With a cooldown of 0 the stamp just made equals now_ms and goes at once.
  std::erase_if(cooldown_->nodes, [&](const auto& kv) { return kv.second <= now_ms; });
  if (cooldown_->cluster_until && *cooldown_->cluster_until <= now_ms) cooldown_->cluster_until.reset();
  return {};
}

}  // namespace orv::dazade
