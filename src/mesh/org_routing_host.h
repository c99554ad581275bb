// Org routing for one node with an installed org: the audience registry
// that received org-scoped announcements are committed to, the provider
// and route table built on it, and the two background threads that keep
// them current (the router and the audience expiry loop).
#pragma once

#include <memory>
#include <thread>

#include "mesh/org_route_table.h"
#include "org/audience_expiry.h"
#include "org/org_router.h"

namespace orv::mesh {

class OrgRoutingHost {
 public:
  OrgRoutingHost(identity::EntityId self, org::OrgAuthoritySlots* slots, std::shared_ptr<const Clock> clock);
  ~OrgRoutingHost();
  OrgRoutingHost(const OrgRoutingHost&) = delete;
  OrgRoutingHost& operator=(const OrgRoutingHost&) = delete;

  void start();
  void stop();

  // Commits one verified record and publishes the change; false when the
  // org layer could not store it (full, or a poisoned revocation store).
  bool apply(const org::OrgScopedAnnouncement& record);

  // Any other change of the registry: made under the publish lock, and
  // published when it moved the registry's generation.
  void change(const std::function<void(org::OrgAudienceRegistry&)>& edit);

  // Every route must be resolved again (a revocation floor rose, a grant
  // audience came or went): the router's next pass covers every key.
  void reexamine_all();

  const OrgRouteTable& table() const { return *table_; }
  std::shared_ptr<const org::OrgRoutingStatus> status() const { return status_->load(); }

 private:
  std::shared_ptr<const Clock> clock_;
  org::OrgAudienceRegistry registry_;
  AtomicSharedPtr<const org::GrantAudienceMap> grants_;
  std::mutex apply_lock_;
  org::AudienceApplyStats apply_stats_;
  org::OrgAudienceNodeState node_state_;
  std::shared_ptr<org::WakeHub> hub_ = std::make_shared<org::WakeHub>();
  std::shared_ptr<org::AudienceChanges> changes_ = std::make_shared<org::AudienceChanges>(hub_);
  std::shared_ptr<org::ChangeSignal> changed_ = std::make_shared<org::ChangeSignal>(hub_);
  std::shared_ptr<org::ShutdownSignal> shutdown_ = std::make_shared<org::ShutdownSignal>(hub_);
  std::shared_ptr<org::OrgAudienceProvider> provider_;
  std::shared_ptr<OrgRouteTable> table_;
  std::shared_ptr<org::OrgRoutingStatusCell> status_ = std::make_shared<org::OrgRoutingStatusCell>();
  org::OrgRouterParts parts_;
  std::mutex threads_mu_;
  std::thread router_;
  std::thread expiry_;
};

}  // namespace orv::mesh
