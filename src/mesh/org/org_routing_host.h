// Org routing for one node with an installed org: the audience registry
// that received org-scoped announcements are committed to, the provider
// and route table built on it, and the two background tasks that keep them
// current (the router and the audience expiry loop). A node runs the tasks
// on its own runtime from start to shutdown; `start()` runs them on a
// private runtime instead, for use without a node.
#pragma once

#include <memory>
#include <mutex>

#include <asio/awaitable.hpp>

#include "common/async.h"
#include "mesh/org/org_route_table.h"
#include "org/audience_expiry.h"
#include "org/floor_notifications.h"
#include "org/org_router.h"

namespace orv {
class Runtime;
}  // namespace orv

namespace orv::mesh {

class OrgRoutingHost {
 public:
  OrgRoutingHost(identity::EntityId self, org::OrgAuthoritySlots* slots, std::shared_ptr<const Clock> clock);
  ~OrgRoutingHost();
  OrgRoutingHost(const OrgRoutingHost&) = delete;
  OrgRoutingHost& operator=(const OrgRoutingHost&) = delete;

  // The router as a task of the caller's runtime; ends after
  // `request_stop`, and a cancelled run stops the expiry loop too. `host`
  // stays alive while it runs.
  static asio::awaitable<void> run(std::shared_ptr<OrgRoutingHost> host);
  // The audience expiry loop, likewise, as a task of its own.
  static asio::awaitable<void> run_expiry(std::shared_ptr<OrgRoutingHost> host);
  // Tells both tasks to end at their next wake-up; never waits.
  void request_stop();

  // Without a node: the same tasks on a private runtime; `stop` ends them
  // and waits.
  void start();
  void stop();

  // Commits one verified record and publishes the change; false when the
  // org layer could not store it (full, or a poisoned revocation store).
  bool apply(const org::OrgScopedAnnouncement& record);

  // Any other change of the registry: made under the publish lock, and
  // published when it moved the registry's generation.
  void change(const std::function<void(org::OrgAudienceRegistry&)>& edit);

  // Removes the registry's rows due at `now_secs` (whole Unix seconds) and
  // publishes the change, as the expiry loop does; the node's garbage
  // collection runs it too, so a due row goes within one of its intervals
  // whatever the expiry loop does.
  void expire_due_audiences(uint64_t now_secs);

  // Every route must be resolved again (a revocation floor rose, a grant
  // audience came or went): the router's next pass covers every key.
  void reexamine_all();

  // Installs a grant audience (checked against its grant with the installed
  // owner state's skew; a refused secret is wiped) or removes one; either
  // way every route is resolved again. Errors: the secret's check,
  // NoInstalledAuthority-kind text when the node has no owner state, or
  // RegistryFull when a new grant id finds the registry full (as below).
  Result<void, org::OrgAudienceError> install_grant_audience(const org::OrgCapabilityGrant& grant,
                                                             org::GrantAudienceSecret secret, uint64_t value);
  bool remove_grant_audience(const org::Digest32& grant_id);
  // A provider's own grant audience, so that its granted services can seal
  // their records for the grantee: the checks above, then the grant must
  // be issued by the installed owner org and target `self` or every node of
  // that org. At most kGrantAudienceCapacity entries: when full, entries
  // whose grant ended kGrantAudienceGrace or longer ago make room. True when
  // the entry was inserted; false when the identical entry was there.
  static constexpr size_t kGrantAudienceCapacity = 256;
  static constexpr uint64_t kGrantAudienceGrace = 300;
  Result<bool, org::OrgAudienceError> install_provider_grant_audience(const org::OrgCapabilityGrant& grant,
                                                                      org::GrantAudienceSecret secret,
                                                                      const identity::EntityId& self);
  std::shared_ptr<const org::GrantAudienceMap> grant_audiences() const { return grants_.load(); }

  const OrgRouteTable& table() const { return *table_; }
  // How many times the audience registry's changes were published.
  uint64_t audience_changes_published() const { return changes_->version() / 2; }
  std::shared_ptr<const org::OrgRoutingStatus> status() const { return status_->load(); }
  const org::OrgRouterStats& router_stats() const { return *parts_.stats; }

 private:
  // Whether a new entry fits in `next`, after dropping the entries whose
  // grant ended kGrantAudienceGrace or longer before `now` when it is full.
  static bool make_room(org::GrantAudienceMap& next, uint64_t now);
  asio::awaitable<void> run_tasks(std::shared_ptr<void> keep, bool with_expiry);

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
  org::FloorSubscription floors_;  // first to go: no floor call outlives the host
  std::mutex private_mu_;
  std::unique_ptr<Runtime> private_runtime_;
  JoinHandle private_run_;
};

}  // namespace orv::mesh
