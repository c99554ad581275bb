// Org sensing on the node: the host the org sensing handles work through.
// It keeps the node's org-scoped sensing route table, sends the certified
// registrations a lease asks for and repeats them until the lease is given
// back, and finds a capability's grant holders in the node's admissions.
//
// Included by sensing and node sources only: it pulls the org headers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "sensing/grant_index.h"
#include "sensing/org_sensing.h"

namespace orv::mesh {

class MeshNode;

class NodeOrgSensing final : public sensing::OrgSensingHost, public sensing::RouteHooks {
 public:
  // How long a lease's registration stays filed at the target without a
  // refresh.
  static constexpr sensing::Duration kSensingLease = sensing::Duration::from_secs(30);

  NodeOrgSensing(std::weak_ptr<MeshNode> node, std::shared_ptr<const Clock> clock, uint64_t own_node_id);

  // A handle for one org client binding.
  std::expected<std::shared_ptr<sensing::OrgSensing>, sensing::OrgSensingError> open();

  // Repeats the registrations that are due, retries deferred withdrawals
  // and sends what handles asked for; answers when the next one is due.
  // Runs on the node's runtime.
  sensing::Instant refresh(sensing::Instant now);

  const sensing::OrgSensingCounters& counters() const { return counters_; }
  const sensing::SensingRouteTable& table() const { return table_; }
  size_t refreshing() const;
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
  struct Refresh {
    sensing::AudienceLease lease;
    sensing::Duration period;
    sensing::Instant due;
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
  void send_outbox();

  std::weak_ptr<MeshNode> node_;
  std::shared_ptr<const Clock> clock_;
  uint64_t self_;

  sensing::SensingRouteTable table_;
  sensing::RouteWithdrawals withdrawals_{table_, *this};
  sensing::OrgSensingCounters counters_;
  std::shared_ptr<sensing::OrgSensingFamily> family_ = std::make_shared<sensing::OrgSensingFamily>();
  std::shared_ptr<const sensing::OrgSensingNodeLink> link_;

  std::mutex grants_mu_;
  sensing::CapabilityGrantIndex grants_;

  mutable std::mutex mu_;
  std::map<std::pair<uint64_t, uint64_t>, Refresh> refreshes_;  // (registrant, creator)
  std::vector<Deferred> deferred_;
  std::vector<sensing::RouteAnnouncement> outbox_;
  std::atomic<uint64_t> registrations_sent_{0};
  std::atomic<uint64_t> withdrawals_sent_{0};
};

}  // namespace orv::mesh
