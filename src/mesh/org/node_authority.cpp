// Installing an org authority into a running node. A node created without
// one gets its org routing (grant audiences, org routes, org-scoped
// companions of its announcements) the first time an authority is
// installed; a node that already runs starts the routing tasks at once.
#include <mutex>
#include <shared_mutex>

#include "mesh/discovery/announce.h"
#include "mesh/mesh_node.h"
#include "mesh/org/node_org.h"
#include "mesh/org/org_routing_host.h"
#include "mesh/org/org_scoped_branch.h"
#include "mesh/org/owner_floors.h"
#include "sensing/org_authority.h"
#include "sensing/org_refresh.h"

namespace orv::mesh {

struct NodeOrg::AuthorityInstall {
  std::mutex mu;  // one install at a time
  sensing::AuthorityGeneration generation;
  // What rising floors move besides the capability fold; the node's org
  // sensing works on the same ones.
  std::shared_ptr<sensing::OrgSensingFamily> family = std::make_shared<sensing::OrgSensingFamily>();
  std::shared_ptr<sensing::OrgAdmissions> admissions = std::make_shared<sensing::OrgAdmissions>();
  // The installed store's floor watcher; it goes before the generation.
  sensing::FloorWatchSlot floor_watch;
};

std::shared_ptr<NodeOrg::AuthorityInstall> NodeOrg::make_authority_install() {
  return std::make_shared<AuthorityInstall>();
}

namespace {

// Raised floors (all of them, for an empty list) applied to the owners the
// node's capability fold holds.
sensing::FloorApplier owner_floor_applier(std::weak_ptr<MeshNode> weak) {
  return [weak = std::move(weak)](std::span<const org::FloorRaise> raises) {
    auto self = weak.lock();
    if (!self) return;
    const auto floors = installed_floors(self->org().org_slots());
    behavior::Fold capability = self->islands().folds().capability;
    apply_owner_floors(capability, raises, floors.get());
  };
}

}  // namespace

void NodeOrg::watch_installed_floors() {
  auto view = state_.org_slots_.revocation_view.load();
  if (!view || !view->core) return;
  auto watcher = sensing::watch_floors(
      view->core, {&state_.org_slots_, &authority_install_->generation, owner_floor_applier(node_.weak_from_this()),
                   authority_install_->family, authority_install_->admissions});
  std::lock_guard lock(authority_install_->floor_watch.mu);
  authority_install_->floor_watch.subscription = std::move(watcher);
}

void NodeOrg::attach_org_routing(OrgScopedBranch& branch) {
  auto routing = std::make_shared<OrgRoutingHost>(node_.identity().entity_id(), &state_.org_slots_, node_.clock_);
  branch.host_routing(routing);
  routing_attached_->cancel();
  // Each announcement of the node carries its org-scoped companions.
  node_.discovery().announcements().set_companion_source(
      [weak = node_.weak_from_this(), routing = std::weak_ptr<OrgRoutingHost>(routing)](
          uint64_t version, uint64_t now_secs, uint64_t ttl_secs) -> AnnounceCompanions {
        auto self = weak.lock();
        if (!self) return {};
        auto host = routing.lock();
        return org_scoped_companions(*self, self->org().org_slots(), host.get(), version, now_secs, ttl_secs);
      });
}

Result<void, org::OrgAdoptionError> NodeOrg::install_org_authority(
    std::shared_ptr<const org::OrgOwnerState> owner_state) {
  if (!owner_state) return fail(org::OrgAdoptionError::no_installed_authority());
  std::lock_guard install(authority_install_->mu);

  sensing::AuthorityInstallTarget target;
  target.slots = &state_.org_slots_;
  target.registry = node_.sessions().call_registry().get();
  target.generation = &authority_install_->generation;
  target.family = authority_install_->family;
  // Only a root the node was configured with can collide with an org's
  // canonical sensing commitment; the default one is the node's own id.
  target.sensing_owner_root = node_.config().sensing_owner_root;
  target.own_id = node_.identity().entity_id();
  // A member whose floor rises above its certificate's generation is no
  // longer taken as the org's in what the node has indexed; a newly
  // installed store's floors are applied the same way.
  target.floor_watch = &authority_install_->floor_watch;
  target.apply_floors = owner_floor_applier(node_.weak_from_this());
  // The grant index drops the grants those floors revoke at once.
  target.admissions = authority_install_->admissions;
  const uint64_t now_secs = node_.clock_->wall_ns() / 1'000'000'000ULL;
  auto installed = sensing::install_node_authority(target, std::move(owner_state), now_secs);
  if (!installed) return fail(std::move(installed.error()));
  if (!state_.org_slots_.owner_state.load()) return fail(org::OrgAdoptionError::no_installed_authority());

  // The first authority of a node created without one: org routing.
  std::shared_ptr<OrgScopedBranch> branch = scoped_branch();
  if (branch && !branch->routing()) {
    std::lock_guard lifecycle(node_.lifecycle_mu_);
    attach_org_routing(*branch);
    // Started nodes run the routing tasks from now on; a node not yet
    // started runs them when it starts, and a shut-down one never.
    Runtime* runtime = node_.started_runtime();
    if (runtime != nullptr && !node_.background_.empty() && !node_.is_shut_down() && !node_.org_routing_slot_) {
      std::vector<MeshNode::BackgroundTask> org;
      node_.spawn_kept(*runtime, org, OrgRoutingHost::run(branch->routing()));
      node_.org_routing_slot_ = std::move(org.front());
    }
  }
  // Peers hear of the authority at once rather than at the next periodic
  // announcement when the install runs on the started node's own runtime.
  // A host thread's install is left to its caller (a face announces itself)
  // or to the next announcement; a stopping node announces no more.
  if (Runtime* runtime = node_.started_runtime();
      runtime != nullptr && Runtime::current() == runtime && !node_.is_shut_down()) {
    AnnouncementService::spawn_reannounce_task(*runtime, node_.weak_from_this());
  }
  return {};
}

asio::awaitable<void> NodeOrg::audience_expiry_loop(std::weak_ptr<MeshNode> weak) {
  ShutdownWatch watch;
  CancellationToken attached;
  {
    auto node = weak.lock();
    if (!node) co_return;
    watch = node->shutdown_watch();
    attached = node->org().routing_attached_->token();
  }
  for (;;) {
    if (watch.raised()) co_return;
    std::shared_ptr<OrgRoutingHost> host;
    {
      auto node = weak.lock();
      if (!node) co_return;
      host = node->org().org_routing();
    }
    // Shutdown stops the host's loop through the host.
    if (host) co_return co_await OrgRoutingHost::run_expiry(std::move(host));
    // No registry to serve until an authority brings org routing.
    if (!co_await with_cancel(watch.token, cancelled(attached))) co_return;
  }
}

const std::shared_ptr<sensing::OrgSensingFamily>& NodeOrg::org_sensing_family() const {
  return authority_install_->family;
}

const std::shared_ptr<sensing::OrgAdmissions>& NodeOrg::org_admissions() const {
  return authority_install_->admissions;
}

uint64_t NodeOrg::authority_generation() const {
  std::lock_guard lock(authority_install_->generation.mutex());
  return authority_install_->generation.value();
}

Result<void, org::OrgAdoptionError> NodeOrg::enable_owner_cert_emission() {
  std::lock_guard install(authority_install_->mu);
  if (!state_.org_slots_.owner_state.load()) return fail(org::OrgAdoptionError::no_installed_authority());
  if (state_.org_slots_.emit_owner_cert.exchange(true)) return {};
  const uint64_t g = state_.emission_generation_.load();
  if (g != UINT64_MAX) state_.emission_generation_.store(g + 1);
  return {};
}

std::shared_ptr<OrgScopedBranch> NodeOrg::scoped_branch() const {
  return std::dynamic_pointer_cast<OrgScopedBranch>(node_.receive().subprotocol_handler(kOrgAnnouncement));
}

std::shared_ptr<OrgRoutingHost> NodeOrg::org_routing() const {
  auto branch = scoped_branch();
  return branch ? branch->routing() : nullptr;
}

}  // namespace orv::mesh
