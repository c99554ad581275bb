// Withdrawal of one registrant from a sensing route row, for the node's
// interest task (a lease ran out) and for org sensing (a lease is given back).
//
// An org-scoped row that peers hold under an org audience attestation and
// that survives the withdrawal with a longer interval must be re-announced
// under a fresh attestation; when none can be made the withdrawal is handed
// back as deferred, never applied in part.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "sensing/route_table.h"

namespace orv::sensing {

// Decline reasons shared by the route hook, lease taking and withdrawal.
enum class DeclineReason : uint8_t {
  kSensingDisabled = 0,
  kNoLifetime = 1,
  kPeriodOutOfRange = 2,
  kOwnerRootMismatch = 3,
  kTargetLimitReached = 4,
  kPeriodBelowMinimum = 5,
  kRegistryFull = 6,
  kRouteTableRefused = 7,
  kNoOrgAttestation = 8,
  kStaleAudienceProof = 8,
};

// The org audience attestation a re-announcement carries. The org audience
// checks build it; this layer only passes it along.
struct OrgAudienceAttestation;
using AttestationRef = std::shared_ptr<const OrgAudienceAttestation>;

// What the node's route left for its fan-out, in the node's own terms;
// this layer only hands it back.
struct RoutedMessage {
  virtual ~RoutedMessage() = default;
};

// One message the fan-out sends to one peer.
struct RouteAnnouncement {
  uint64_t peer = 0;
  std::vector<uint8_t> payload;
  std::shared_ptr<const RoutedMessage> routed{};
};

struct RouteDecline {
  std::optional<DeclineReason> reason;  // none: the decline carries only a bound
  std::optional<Duration> bound;
  bool local_delivery = false;
};

using RouteAnswer = std::variant<std::vector<RouteAnnouncement>, RouteDecline>;

// What the node provides: its route hook, local-delivery hook and fan-out,
// and the attempt to attest for an org audience now.
class RouteHooks {
 public:
  virtual ~RouteHooks() = default;
  virtual RouteAnswer route(bool org_scoped, uint64_t target, const RouteRowChange& change,
                            const AttestationRef& attestation, bool attested_path) = 0;
  virtual std::optional<std::vector<RouteAnnouncement>> local_delivery(
      const SensingRouteKey& key, const std::shared_ptr<const SensingInterest>& handle, Duration row_interval,
      const AttestationRef& attestation, bool attested_path) = 0;
  // Runs after the route lock is released.
  virtual void fanout(std::vector<RouteAnnouncement> announcements, const AttestationRef& attestation) = 0;
  // A fresh attestation for the org whose commitment is `audience_root`, or
  // none when any of the org checks fails.
  virtual AttestationRef attest(const Digest32& audience_root) = 0;
};

struct WithdrawOutcome {
  bool deferred = false;
  RouteRegistration registration;  // deferred: handed back unchanged
  std::optional<DeclineReason> reason;
};

// Takes the route lock and the org attestation lock of the node, in this
// nesting order: attestation lock, then route lock, then the table's mutex.
// Without the node's own locks it keeps a pair of its own.
class RouteWithdrawals {
 public:
  RouteWithdrawals(SensingRouteTable& table, RouteHooks& hooks) : table_(table), hooks_(hooks) {}
  RouteWithdrawals(SensingRouteTable& table, RouteHooks& hooks, std::mutex& route_lock, std::mutex& attestation_lock)
      : table_(table), hooks_(hooks), route_lock_(&route_lock), attestation_lock_(&attestation_lock) {}

  WithdrawOutcome withdraw_registrant(const RouteRegistration& registration);

  std::mutex& route_lock() noexcept { return *route_lock_; }
  std::mutex& attestation_lock() noexcept { return *attestation_lock_; }
  uint64_t unattested_declines() const noexcept { return unattested_declines_.load(); }
  uint64_t deferred_withdrawals() const noexcept { return deferred_withdrawals_.load(); }

 private:
  WithdrawOutcome withdraw_unattested(const RouteRegistration& registration, bool org_scoped);
  WithdrawOutcome withdraw_attested(const RouteRegistration& registration);

  SensingRouteTable& table_;
  RouteHooks& hooks_;
  std::mutex own_route_lock_;
  std::mutex own_attestation_lock_;
  std::mutex* route_lock_ = &own_route_lock_;
  std::mutex* attestation_lock_ = &own_attestation_lock_;
  std::atomic<uint64_t> unattested_declines_{0};
  std::atomic<uint64_t> deferred_withdrawals_{0};
};

}  // namespace orv::sensing
