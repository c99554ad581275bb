// Org sensing handles: an org client binding holds one handle, and per
// capability it calls a record of the member nodes that hold a grant for it
// (its targets) with one audience lease each. A lease is a registrant on
// the node's org-scoped route row for that target. Adoption settles the
// targets against a stable authority, keeps current leases, takes the
// missing ones and withdraws the rest after the new record is visible.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "identity/entity_id.h"
#include "org/installed_state.h"
#include "sensing/keys.h"
#include "sensing/org_audience.h"
#include "sensing/org_refresh.h"
#include "sensing/route_table.h"
#include "sensing/withdrawal.h"

namespace orv::sensing {

enum class OrgSensingError : uint8_t { kNoAuthority = 0, kFamilyAtCapacity = 1, kFamilyUnavailable = 2 };
std::string_view to_string(OrgSensingError e);

struct OrgSensingCounters {
  std::atomic<uint64_t> leases_started{0};
  std::atomic<uint64_t> leases_withdrawn{0};
  std::atomic<uint64_t> capacity_refusals{0};
  std::atomic<uint64_t> attestation_refusals{0};
  std::atomic<uint64_t> registrant_ids_exhausted{0};
  std::atomic<uint64_t> route_declines{0};
  std::atomic<uint64_t> adoptions_unsettled{0};
  std::atomic<uint64_t> targets_truncated{0};
  std::atomic<uint64_t> refresh_refusals{0};
  std::array<std::atomic<uint64_t>, 3> requeued{};
  std::atomic<uint64_t> leases_stale{0};
  std::atomic<uint64_t> leases_readdressed{0};
};

struct AudienceLease {
  SensingRowKey row_key;
  SensingRouteKey route_key;
  RouteRegistration registration;
  uint64_t target = 0;
  uint64_t creator = 0;
};

// What the mesh node provides to org sensing.
class OrgSensingHost {
 public:
  virtual ~OrgSensingHost() = default;
  virtual DeliveryVerdict verify_delivery(const Digest32& owner_root, const SensingInterest& interest,
                                          uint64_t target) = 0;
  virtual std::expected<AuthorityView, ViewUnavailable> load_authority_view() = 0;
  // None when no owner membership or no revocation store is installed.
  virtual std::optional<org::AuthorityFingerprint> current_fingerprint() = 0;
  // Entity ids of the holders of grants for the capability valid at `now`.
  virtual std::vector<identity::EntityId> grant_holders(const Digest32& capability_id, uint64_t now_secs) = 0;
  // A copy of the connected peers: node id and entity id.
  virtual std::vector<std::pair<uint64_t, identity::EntityId>> peer_identities() = 0;
  virtual uint64_t own_node_id() = 0;
  virtual identity::EntityId own_entity_id() = 0;
  virtual uint64_t wall_clock_secs() = 0;
  // Starts the periodic refresh of the lease's registration; false when the
  // node does not take it.
  virtual bool install_sensing_interest(const AudienceLease& lease, uint64_t creator, Duration refresh_period,
                                        bool attested_path) = 0;
  virtual void release_interest_refresh(const SensingRouteKey& key, uint64_t creator) = 0;
  // Hands a deferred withdrawal to the node's retry queue; answers 0, 1 or 2.
  virtual uint8_t requeue_withdrawal(const RouteRegistration& registration, uint64_t creator, uint64_t target,
                                     bool flag) = 0;
};

// The node's pieces org sensing works on; owned by the node, shared by
// every handle.
struct OrgSensingNodeLink {
  SensingRouteTable* table = nullptr;
  RouteWithdrawals* withdrawals = nullptr;  // holds the route and attestation locks
  RouteHooks* hooks = nullptr;
  OrgSensingHost* host = nullptr;
  OrgSensingCounters* counters = nullptr;
  Duration sensing_lease = Duration::from_secs(30);
};

struct OrgSensingFamily {
  static constexpr uint64_t kExhausted = UINT64_MAX;
  std::mutex mu;  // also the verified cache's
  uint64_t member_counter = 0;
  std::atomic<uint64_t> open_refusals{0};
  std::shared_ptr<std::atomic<uint64_t>> evictions = std::make_shared<std::atomic<uint64_t>>(0);
  VerifiedCache verified{evictions, &mu};
};

// Never changes once published.
struct CapabilitySensing {
  org::AuthorityFingerprint fingerprint;
  std::vector<AudienceLease> leases;
  std::shared_ptr<const OrgSensingNodeLink> node;
  std::shared_ptr<const std::vector<uint64_t>> targets;  // ascending, at most 32
  uint64_t generation = 0;
  Digest32 commitment{};
  std::string name;  // the capability tag it was adopted under
};

// A lease is current while the table still holds its registrant on a row
// created by the lease's creator.
bool lease_current(const SensingRouteTable& table, const AudienceLease& lease);

class OrgSensing {
 public:
  static constexpr size_t kMaxCapabilities = 64;
  static constexpr size_t kMaxTargets = 32;

  // FamilyUnavailable once the family's member counter is exhausted.
  static std::expected<std::shared_ptr<OrgSensing>, OrgSensingError> open(
      std::shared_ptr<OrgSensingFamily> family, std::shared_ptr<const OrgSensingNodeLink> node);
  // Withdraws every lease the handle holds, by capability id then list order.
  ~OrgSensing();
  OrgSensing(const OrgSensing&) = delete;
  OrgSensing& operator=(const OrgSensing&) = delete;

  // `name` is the capability tag ("orvrpc:" and the service name).
  std::expected<std::shared_ptr<const CapabilitySensing>, OrgSensingError> adopt_capability(std::string_view name);
  std::optional<AudienceLease> take_lease(const SensingInterest& interest, uint64_t target, const Digest32& commitment);
  static void withdraw_lease(const OrgSensingNodeLink& node, const AudienceLease& lease);

  std::shared_ptr<const CapabilitySensing> record(const Digest32& capability_id) const;
  size_t record_count() const;
  // The capability tags adopted so far, in capability id order.
  std::vector<std::string> adopted_names() const;
  uint64_t member_id() const { return member_id_; }

  static Duration requested_interval(Duration sensing_lease);
  static Duration refresh_period(Duration sensing_lease);
  static Digest32 capability_id_of(std::string_view name);

 private:
  OrgSensing(std::shared_ptr<OrgSensingFamily> family, std::shared_ptr<const OrgSensingNodeLink> node, uint64_t id)
      : family_(std::move(family)), member_id_(id), node_(std::move(node)) {}
  void count_refusal(std::optional<DeclineReason> reason, std::optional<RouteTableRefusal> detail);

  mutable std::mutex registrations_mu_;
  std::map<Digest32, std::shared_ptr<const CapabilitySensing>> registrations_;
  std::shared_ptr<OrgSensingFamily> family_;
  uint64_t member_id_ = 0;
  std::shared_ptr<const OrgSensingNodeLink> node_;
  Duration interval_ = Duration::from_secs(2);
  std::mutex adoption_mu_;
};

}  // namespace orv::sensing
