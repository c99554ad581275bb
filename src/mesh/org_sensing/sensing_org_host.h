// Org sensing on the node: the host the org sensing handles work through.
// It keeps the node's org-scoped sensing route table, hands each change of
// a lease to the node's sensing route and fan-out (the node proves, routes
// and sends the certified registration, and its interest schedule repeats
// it until the lease is given back), and finds a capability's grant holders
// in the node's admissions.
// It also keeps the org side of the node's sensing state: the org's rows per
// key (its leases, and members served through this node), which the node's
// audience rows follow, and routes what those rows asked for to them.
//
// Included by sensing and node sources only: it pulls the org headers.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <tuple>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "sensing/attestation.h"
#include "sensing/grant_index.h"
#include "sensing/org_authority.h"
#include "sensing/org_audience_sensing.h"
#include "org/audience_registry.h"
#include "org/floor_notifications.h"
#include "sensing/org_sensing.h"
#include "sensing/refresh_debounce.h"

namespace orv::mesh {

class MeshNode;

class NodeOrgSensing final : public sensing::OrgSensingHost, public sensing::RouteHooks {
 public:
  // How long a lease's registration stays filed at the target without a
  // refresh, unless the node says otherwise.
  static constexpr sensing::Duration kSensingLease = sensing::Duration::from_secs(30);

  // `sensing_lease`: the node's sensing refresh period.
  // `route_lock` and `attestation_lock`: the node's sensing route lock and
  // audience lock, which the leases' changes take as every route of the
  // node does (a pair of the host's own without them).
  NodeOrgSensing(std::weak_ptr<MeshNode> node, std::shared_ptr<const Clock> clock, uint64_t own_node_id,
                 sensing::Duration sensing_lease = kSensingLease, std::mutex* route_lock = nullptr,
                 std::mutex* attestation_lock = nullptr);
  sensing::Duration sensing_lease() const { return sensing_lease_; }

  // A handle for one org client binding.
  std::expected<std::shared_ptr<sensing::OrgSensing>, sensing::OrgSensingError> open();
  // Tests only: the family handles are opened from.
  const std::shared_ptr<sensing::OrgSensingFamily>& family_for_testing() const { return family_; }

  // Keeps the org's rows of the leases and retries deferred withdrawals;
  // answers when the next pass is due. Runs on the node's runtime.
  sensing::Instant refresh(sensing::Instant now);
  // The heartbeat's sensing pass over the org's rows: lapsed rows go with
  // their delivery entries, silent producers' streams turn broken, and the
  // node's audience rows follow. Never waits.
  void heartbeat_pass(sensing::Instant now);

  // The node's view of who may serve an adopted capability moved (an
  // announcement was indexed, a grant admitted, a peer's entity proven):
  // every open handle settles its adopted capabilities again, at most once
  // per name per debounce window; a request inside the window runs once at
  // its end. Runs on the node's runtime; sends nothing itself.
  void refresh_org_sensing();
  // One settling of `name` on every handle that adopted it; true when a
  // handle's leases changed.
  bool refresh_org_sensing_target(const std::string& name);

  // A producer's withdrawal (its received bytes) removed an org audience
  // row of `key` from the node's sensing table: the org's rows of the key
  // below `period` go (the peers among them get the bytes as received,
  // leases asking for less are given up and the floor holds against later
  // ones until the producer restarts), and when rows are left the node's
  // audience row takes their smallest interval and the org's interest is
  // registered again at the producer. Nothing without an installed org.
  void withdraw_organisation_rows(const sensing::SensingRowKey& key, sensing::Duration period,
                                  std::span<const uint8_t> raw_bytes, sensing::Instant now);
  // The org side of the node's sensing state; reads for tests and diagnostics.
  const sensing::OrgAudienceSensing& audience() const { return audience_; }
  // Files a peer's org-certified registration for another producer under
  // the org's audience (this node then registers once at the producer, under
  // its own membership, for every member behind it). False when it was not
  // filed (no authority, below the key's floor, quotas).
  sensing::UpsertOutcome install_audience_peer(const sensing::SensingRowKey& key,
                                               const sensing::SensingInterest& interest, uint64_t peer,
                                               sensing::Duration interval, sensing::Duration lease,
                                               sensing::Instant now);
  // A member's 0x0C02 withdrawal, or its failure as a peer, takes its org
  // rows down; a key left without rows is withdrawn at its producer. True
  // when a row went.
  bool remove_audience_peer(const sensing::Digest32& subject, std::optional<uint64_t> origin, uint64_t peer,
                            sensing::Instant now);
  void audience_peer_lost(uint64_t peer, sensing::Instant now);
  // This node's org-certified registration of `interest` at `target`.
  std::optional<std::vector<uint8_t>> org_registration(uint64_t target, const sensing::SensingInterest& interest,
                                                       sensing::Duration interval) {
    return registration_for(target, interest, interval);
  }
  // The installed org's commitment, brought into the org audience state.
  std::optional<sensing::Digest32> refresh_authority();
  // The node's audience row of `key` follows the org's rows of the key:
  // their smallest interval while any is live, gone once none is.
  void settle_audience_row(const sensing::SensingRowKey& key, sensing::Instant now, bool tell_producer = false,
                           bool forward_changed = true);
  // Whether an org lease's row asks `producer` for the interest, or the
  // producer's floor still holds against one.
  bool holds_row(uint64_t producer, const sensing::Digest32& owner_root, const sensing::Digest32& interest_digest) const;
  // A producer's larger epoch: the floors it set no longer hold, and the
  // readings kept from it no longer continue its stream.
  void producer_restarted(uint64_t producer);

  uint64_t refreshes_run() const { return refreshes_run_.load(std::memory_order_relaxed); }
  uint64_t refreshes_deferred() const { return refreshes_deferred_.load(std::memory_order_relaxed); }
  // Deferred refreshes that woke to find a later one had run.
  uint64_t refreshes_overtaken() const { return refreshes_overtaken_.load(std::memory_order_relaxed); }
  uint64_t leases_floored() const { return leases_floored_.load(std::memory_order_relaxed); }
  // The grant index's capability generation, published when a floor rise
  // revoked grants in it; each publication settles the adopted capabilities
  // again at the next pass.
  const org::VersionWatch& admissions_version() const { return admissions_->version; }
  // Whether the grant index holds a grant of `holder` for `capability`.
  bool grant_indexed(const sensing::Digest32& capability, const identity::EntityId& holder);

  // ---- the org audience's readings ----
  // How many producer intervals (and at least lease intervals) a reading
  // stays usable without a newer one.
  static constexpr uint32_t kReadingWindowIntervals = 3;
  static constexpr size_t kMaxReadings = 4096;
  // The interval the row of an org lease of this node asks `producer` for;
  // none when no lease holds the row.
  std::optional<sensing::Duration> audience_interval(uint64_t producer, const sensing::Digest32& owner_root,
                                                     const sensing::Digest32& interest_digest) const;
  // An asserted attestation for a key whose audience row pacing let
  // through, with its bytes as received: while an org authority is
  // installed, routed through the org's rows of the key, each paced by its
  // own interval. The peers routed to get the bytes; when the leases of
  // this node are routed to, it is kept (with the continuity flag) as the
  // lease row's latest reading for their planners. True when it was kept.
  bool serve_audience(const sensing::SensingAttestation& attestation, std::span<const uint8_t> bytes, bool continuous,
                      sensing::Instant now);
  // The row's latest reading, while it is within its window; none before
  // the first, after the window or once the row is gone.
  std::optional<sensing::SensingAttestation> audience_reading(const sensing::SensingRouteKey& key,
                                                              sensing::Instant now) const;
  // Whether the row's latest reading came while the producer's stream was
  // continuous; none without a reading.
  std::optional<bool> audience_reading_continuous(const sensing::SensingRouteKey& key) const;
  // Readings kept, and readings dropped because the table was full.
  size_t readings() const;
  // The monotonic instant readings are stamped and judged by.
  sensing::Instant monotonic_now() const { return now(); }
  uint64_t readings_dropped() const { return readings_dropped_.load(std::memory_order_relaxed); }
  uint64_t readings_served() const { return readings_served_.load(std::memory_order_relaxed); }
  // The current fingerprint of the installed authority (none when nothing
  // usable is installed).
  std::optional<org::AuthorityFingerprint> fingerprint() { return current_fingerprint(); }

  const sensing::OrgSensingCounters& counters() const { return counters_; }
  const sensing::SensingRouteTable& table() const { return table_; }
  size_t refreshing() const;
  // Certified registrations and withdrawals the leases' changes handed to
  // the node's fan-out, and registrations the node sent again after a
  // producer's withdrawal.
  uint64_t registrations_sent() const { return registrations_sent_.load(std::memory_order_relaxed); }
  uint64_t withdrawals_sent() const { return withdrawals_sent_.load(std::memory_order_relaxed); }

  // ---- OrgSensingHost ----
  sensing::DeliveryVerdict verify_delivery(const sensing::Digest32& owner_root, const sensing::SensingInterest& interest,
                                           uint64_t target) override;
  std::expected<sensing::AuthorityView, sensing::ViewUnavailable> load_authority_view() override;
  std::optional<org::AuthorityFingerprint> current_fingerprint() override;
  std::vector<identity::EntityId> grant_holders(const sensing::Digest32& capability_id, uint64_t now_secs) override;
  std::vector<std::pair<uint64_t, identity::EntityId>> peer_identities() override;
  uint64_t own_node_id() override { return self_; }
  identity::EntityId own_entity_id() override;
  uint64_t wall_clock_secs() override;
  bool install_sensing_interest(const sensing::AudienceLease& lease, uint64_t creator, sensing::Duration refresh_period,
                                bool attested_path) override;
  void release_interest_refresh(const sensing::SensingRouteKey& key, uint64_t creator) override;
  uint8_t requeue_withdrawal(const sensing::RouteRegistration& registration, uint64_t creator, uint64_t target,
                             bool flag) override;

  // ---- RouteHooks ----
  sensing::RouteAnswer route(bool org_scoped, uint64_t target, const sensing::RouteRowChange& change,
                             const sensing::AttestationRef& attestation, bool attested_path) override;
  std::optional<std::vector<sensing::RouteAnnouncement>> local_delivery(
      const sensing::SensingRouteKey& key, const std::shared_ptr<const sensing::SensingInterest>& handle,
      sensing::Duration row_interval, const sensing::AttestationRef& attestation, bool attested_path) override;
  void fanout(std::vector<sensing::RouteAnnouncement> announcements, const sensing::AttestationRef& attestation) override;
  sensing::AttestationRef attest(const sensing::Digest32& audience_root) override;

 private:
  // Raises the node's capability-change notification.
  static void notify_capability_change(MeshNode& node);
  // A lease this node keeps. Its registration, at another node or at this
  // one, is sent again by the node's interest schedule.
  struct Lease {
    sensing::AudienceLease lease;
    std::shared_ptr<const sensing::SensingInterest> interest;
  };
  struct Deferred {
    sensing::RouteRegistration registration;
    uint64_t creator = 0;
    uint64_t target = 0;
  };
  static constexpr size_t kMaxDeferred = 1024;

  sensing::Instant now() const;
  // The certified registration of `interest` for `target` at `interval`;
  // none without an owner certificate or when it cannot be encoded.
  std::optional<std::vector<uint8_t>> registration_for(uint64_t target, const sensing::SensingInterest& interest,
                                                       sensing::Duration interval);
  // Brings the grant index's entries for one capability in line with the
  // node's org admissions.
  void sync_grants(MeshNode& node, const sensing::Digest32& capability_id);
  // The org's rows of every lease of `key` go, and the node's audience row
  // follows them (no message: the route that gave the last lease up tells
  // the producer).
  void release_lease_rows(const sensing::SensingRowKey& key, sensing::Instant now);
  // The org's rows for this node's leases follow the leases being refreshed
  // (`only`: just that lease's key); the node's audience rows follow them.
  // Takes the route lock, so the caller must not hold it.
  void sync_audiences(sensing::Instant now, const std::optional<sensing::SensingRowKey>& only = std::nullopt);
  // The node stops keeping the registrations at other nodes that no lease
  // of `leases` asks for any more (their holders were told by whoever gave
  // the leases up). No lock of this host held.
  void release_registrations(const std::vector<Lease>& released);
  std::vector<std::shared_ptr<sensing::OrgSensing>> live_handles();

  std::weak_ptr<MeshNode> node_;
  std::shared_ptr<const Clock> clock_;
  uint64_t self_;
  sensing::Duration sensing_lease_;

  sensing::SensingRouteTable table_;
  std::mutex own_route_lock_;
  std::mutex own_attestation_lock_;
  sensing::RouteWithdrawals withdrawals_;
  sensing::OrgSensingCounters counters_;
  // The node's, which its floor watcher keeps in step with rising floors.
  std::shared_ptr<sensing::OrgSensingFamily> family_;
  std::shared_ptr<sensing::OrgAdmissions> admissions_;
  std::shared_ptr<const sensing::OrgSensingNodeLink> link_;

  // The org side of the node's sensing state (its own mutex, never held
  // with any other sensing lock).
  static constexpr uint32_t kContinuityMultiplier = 3;
  sensing::OrgAudienceSensing audience_{kContinuityMultiplier};

  // Held from reading the org's rows of a key to filing or dropping the
  // node's audience row of it, and by a producer's withdrawal of those
  // rows: a settling that read them just before they went would file the
  // row again after the withdrawal, and the key stayed held with nothing
  // of the org behind it. Taken before the node's sensing locks, and never
  // with the route lock.
  std::mutex settle_mu_;
  mutable std::mutex mu_;
  std::map<std::pair<uint64_t, uint64_t>, Lease> leases_;  // (registrant, creator)
  // The local rows filed in the org's table for leases: (key, registrant).
  std::set<std::tuple<std::string, sensing::Digest32, uint64_t, uint64_t>> installed_local_;
  std::vector<Deferred> deferred_;
  std::atomic<uint64_t> registrations_sent_{0};
  std::atomic<uint64_t> withdrawals_sent_{0};

  sensing::OrgSensingRefreshTable debounce_;
  std::vector<std::weak_ptr<sensing::OrgSensing>> handles_;  // under mu_
  std::atomic<uint64_t> refreshes_run_{0};
  std::atomic<uint64_t> refreshes_deferred_{0};
  std::atomic<uint64_t> refreshes_overtaken_{0};
  std::atomic<uint64_t> leases_floored_{0};
  // Publications of the grant index's generation already settled for.
  std::atomic<uint64_t> admissions_seen_{0};
  struct Reading {
    sensing::SensingAttestation attestation;
    sensing::Instant received;
    bool continuous = true;
  };
  mutable std::mutex readings_mu_;  // taken before the route table's own lock, never after
  std::unordered_map<sensing::SensingRouteKey, Reading, sensing::RouteKeyHash> readings_;
  std::atomic<uint64_t> readings_dropped_{0};
  std::atomic<uint64_t> readings_served_{0};
};

}  // namespace orv::mesh
