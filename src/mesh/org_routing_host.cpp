/*
 * Wires one audience registry to a route table and runs the two threads that keep the table up to
 * date. Registry edits go through change() or apply(), which publish a moved version for the
 * router to pick up. The threads run from start() until stop(), and they work on state this object
 * owns.
 */
#include "mesh/org_routing_host.h"

namespace orv::mesh {

OrgRoutingHost::OrgRoutingHost(identity::EntityId self, org::OrgAuthoritySlots* slots,
                               std::shared_ptr<const Clock> clock)
    : clock_(std::move(clock)) {
  // The node state and the provider hold plain pointers into this object's own members, so the
  // host must stay at one address and outlive whatever uses them.
  node_state_.self = self;
  node_state_.slots = slots;
  node_state_.grant_audiences = &grants_;
  node_state_.apply_lock = &apply_lock_;
  node_state_.registry = &registry_;
  node_state_.stats = &apply_stats_;
  node_state_.clock = clock_.get();
  provider_ = std::make_shared<org::OrgAudienceProvider>(
      org::OrgAudienceSources{&registry_, slots, &grants_, changes_.get(), clock_.get()});
  table_ = std::make_shared<OrgRouteTable>(make_audience_resolver(provider_), changed_,
                                           std::make_shared<OrgRouteStats>());
  parts_.table = table_;
  parts_.changed = changed_;
  parts_.mailbox = std::make_shared<org::RegistryMailbox>(
      &registry_, [t = table_](const org::Digest32* c) { return c ? t->keys_with_capability(*c) : t->keys(); });
  parts_.changes = changes_;
  parts_.shutdown = shutdown_;
  parts_.stats = std::make_shared<org::OrgRouterStats>();
  parts_.status = status_;
  parts_.claim = std::make_shared<std::atomic<bool>>(false);
  parts_.clock = clock_;
}

// The expiry thread uses members through this, so both threads must be joined before any member is
// destroyed.
OrgRoutingHost::~OrgRoutingHost() { stop(); }

void OrgRoutingHost::start() {
  std::lock_guard lock(threads_mu_);
  // A second start() is a no-op, and so is one after stop(), because the shutdown signal is
  // already triggered.
  if (router_.joinable() || shutdown_->set()) return;
  router_ = std::thread([p = parts_] { org::run_org_router(p); });
  expiry_ = std::thread([this] { org::run_audience_expiry_loop(registry_, changes_, *shutdown_, *clock_); });
}

void OrgRoutingHost::stop() {
  std::lock_guard lock(threads_mu_);
  shutdown_->trigger();
  if (router_.joinable()) router_.join();
  if (expiry_.joinable()) expiry_.join();
}

void OrgRoutingHost::change(const std::function<void(org::OrgAudienceRegistry&)>& edit) {
  // Held from reading the old version to publishing, so another writer under this lock cannot move
  // the version in between.
  std::lock_guard publish(changes_->publish_lock());
  const uint64_t before = registry_.first_version();
  edit(registry_);
  org::publish_if_changed(*changes_, before, registry_.first_version());
}

void OrgRoutingHost::reexamine_all() {
  registry_.mark_all_first_changed();
  changed_->raise();
}

bool OrgRoutingHost::apply(const org::OrgScopedAnnouncement& record) {
  std::lock_guard publish(changes_->publish_lock());
  const uint64_t before = registry_.first_version();
  // apply_commit returns true when the record was not stored, so the result is inverted for the
  // caller.
  const bool not_stored = org::apply_commit(node_state_, record);
  org::publish_if_changed(*changes_, before, registry_.first_version());
  return !not_stored;
}

}  // namespace orv::mesh
