/*
 * Takes one registrant out of a route row and passes on the messages that result. Plain rows and
 * rows without an attestation are changed first and the route hook is told afterwards, so the
 * removal stands whatever it answers. Attested rows are only previewed until the hook answers with
 * announcements; otherwise the registration goes back to the caller as deferred. Both paths call
 * the route hook under the route lock and the fan-out after releasing it.
 */
#include "sensing/withdrawal.h"

namespace orv::sensing {

WithdrawOutcome RouteWithdrawals::withdraw_registrant(const RouteRegistration& registration) {
  if (registration.key.kind == SensingRouteKey::Kind::kPlain) return withdraw_unattested(registration, false);
  auto row = table_.row(registration.key);
  if (row && row->attested) return withdraw_attested(registration);
  return withdraw_unattested(registration, true);
}

WithdrawOutcome RouteWithdrawals::withdraw_unattested(const RouteRegistration& registration, bool org_scoped) {
  std::vector<RouteAnnouncement> out;
  {
    std::lock_guard route(*route_lock_);
    RouteRowChange change = table_.remove_registrant(registration);
    RouteAnswer answer = hooks_.route(org_scoped, registration.key.target, change, nullptr, false);
    if (auto* announcements = std::get_if<std::vector<RouteAnnouncement>>(&answer)) {
      out = std::move(*announcements);
    } else if (org_scoped) {
      const auto& decline = std::get<RouteDecline>(answer);
      if (decline.local_delivery) {
        // The removal above may have taken the last registrant and the row with it, so the row is
        // looked up again.
        if (auto row = table_.row(registration.key)) {
          if (auto local = hooks_.local_delivery(registration.key, row->handle, row->row_interval, nullptr, false)) {
            out = std::move(*local);
          }
        }
      }
      unattested_declines_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  if (!out.empty()) hooks_.fanout(std::move(out), nullptr);
  return {};
}

WithdrawOutcome RouteWithdrawals::withdraw_attested(const RouteRegistration& registration) {
  std::lock_guard attestation_guard(*attestation_lock_);
  AttestationRef attestation;
  // Attesting comes before the route lock; a removal that keeps the interval or drops the row
  // needs no attestation.
  if (table_.preview_removal(registration).kind == RouteRowChange::Kind::kIntervalChanged) {
    attestation = hooks_.attest(registration.key.first);
    if (!attestation) {
      deferred_withdrawals_.fetch_add(1, std::memory_order_relaxed);
      return {true, registration, DeclineReason::kNoOrgAttestation};
    }
  }
  std::vector<RouteAnnouncement> out;
  WithdrawOutcome outcome;
  {
    std::unique_lock route(*route_lock_);
    // Previewed again because the row can change before the route lock is taken.
    RouteRowChange change = table_.preview_removal(registration);
    RouteAnswer answer = hooks_.route(true, registration.key.target, change, attestation, true);
    if (auto* announcements = std::get_if<std::vector<RouteAnnouncement>>(&answer)) {
      // The row changes only once the hook has answered with announcements; a decline leaves it
      // intact.
      table_.remove_registrant(registration);
      out = std::move(*announcements);
    } else {
      const auto& decline = std::get<RouteDecline>(answer);
      if (decline.local_delivery) {
        if (auto row = table_.row(registration.key)) {
          if (auto local = hooks_.local_delivery(registration.key, row->handle, row->row_interval, attestation, true)) {
            out = std::move(*local);
          }
        }
      }
      deferred_withdrawals_.fetch_add(1, std::memory_order_relaxed);
      outcome = {true, registration, decline.reason};
    }
  }
  // The attestation lock is still held here, so fanout must not lock it on this thread.
  if (!out.empty()) hooks_.fanout(std::move(out), attestation);
  return outcome;
}

}  // namespace orv::sensing
