/*
 * Wires one audience registry to a route table and runs the router task that keeps the table
 * current. Records come in through `apply` and other edits through `change`; both hold the publish
 * lock and publish only when the registry's version moved. Grant audiences live apart, in a map
 * that is copied, edited and swapped under `apply_lock_`, after which `reexamine_all` marks the
 * registry and signals the router. Stopping is final, since nothing here resets the shutdown
 * signal.
 */
#include "mesh/org/org_routing_host.h"

#include "common/runtime.h"
#include "org/audience_expiry.h"
#include "org/owner_state.h"

#include <algorithm>

namespace orv::mesh {

OrgRoutingHost::OrgRoutingHost(identity::EntityId self, org::OrgAuthoritySlots* slots,
                               std::shared_ptr<const Clock> clock)
    : clock_(std::move(clock)) {
  // `node_state_` points at this object's own members, so the host must stay at one address.
  // `slots` is borrowed and may be null, which the installs report as NoNodeAuthority.
  node_state_.self = self;
  node_state_.slots = slots;
  node_state_.grant_audiences = &grants_;
  node_state_.apply_lock = &apply_lock_;
  node_state_.registry = &registry_;
  node_state_.stats = &apply_stats_;
  node_state_.clock = clock_.get();
  // The provider gets raw pointers, some of them to members of this host, so it must not be used
  // once the host is gone.
  provider_ = std::make_shared<org::OrgAudienceProvider>(
      org::OrgAudienceSources{&registry_, slots, &grants_, changes_.get(), clock_.get()});
  table_ = std::make_shared<OrgRouteTable>(make_audience_resolver(provider_), changed_,
                                           std::make_shared<OrgRouteStats>());
  parts_.table = table_;
  parts_.changed = changed_;
  // The callback lists route keys: a null capability asks for all keys of the table, otherwise
  // only those with that capability.
  parts_.mailbox = std::make_shared<org::RegistryMailbox>(
      &registry_, [t = table_](const org::Digest32* c) { return c ? t->keys_with_capability(*c) : t->keys(); });
  parts_.changes = changes_;
  parts_.shutdown = shutdown_;
  parts_.stats = std::make_shared<org::OrgRouterStats>();
  // Stopped until a router runs, so the cell reads stopped also when the
  // task never got to start one (started after shutdown, or never spawned).
  status_->store(std::make_shared<const org::OrgRoutingStatus>());
  parts_.status = status_;
  parts_.claim = std::make_shared<std::atomic<bool>>(false);
  parts_.clock = clock_;
  // A risen floor can take members out of any route.
  if (auto owner = slots ? slots->owner_state.load() : nullptr; owner && owner->revocation) {
    floors_ = org::subscribe(owner->revocation, [this](std::span<const org::FloorRaise>) { reexamine_all(); });
  }
}

OrgRoutingHost::~OrgRoutingHost() { stop(); }

asio::awaitable<void> OrgRoutingHost::run(std::shared_ptr<OrgRoutingHost> host) {
  OrgRoutingHost& h = *host;
  // `h` is bound before `host` is moved from, and stays valid because the moved pointer lives on
  // as `keep` in the frame of `run_tasks`.
  co_await h.run_tasks(std::move(host), false);
}

asio::awaitable<void> OrgRoutingHost::run_expiry(std::shared_ptr<OrgRoutingHost> host) {
  OrgRoutingHost& h = *host;
  if (h.shutdown_->set()) co_return;
  co_await org::audience_expiry_task(h.registry_, h.changes_, *h.shutdown_, *h.clock_);
}

asio::awaitable<void> OrgRoutingHost::run_tasks(std::shared_ptr<void> keep, bool with_expiry) {
  // A run that ends early (cancelled) stops the expiry task too.
  struct StopOnExit {
    org::ShutdownSignal* shutdown;
    bool armed = true;
    ~StopOnExit() {
      if (armed) shutdown->trigger();
    }
  } stop_on_exit{shutdown_.get()};
  if (shutdown_->set()) co_return;
  JoinHandle expiry_run;
  if (with_expiry) {
    // The host pointer and `keep` are parameters, not captures: a coroutine's frame holds its own
    // copies of parameters, while captures would die with this temporary lambda before the spawned
    // task is done.
    auto expiry = [](OrgRoutingHost* h, [[maybe_unused]] std::shared_ptr<void> keep) -> asio::awaitable<void> {
      co_await org::audience_expiry_task(h->registry_, h->changes_, *h->shutdown_, *h->clock_);
    }(this, keep);
    expiry_run = spawn(std::move(expiry));
  }
  co_await org::org_router_task(parts_);
  // The router can end for good before shutdown (too many restarts); the
  // expiry loop still keeps the registry current until then.
  if (expiry_run.valid()) (void)co_await expiry_run.join();
  // Reached only when the awaits above end normally. In a run without the expiry loop, a router
  // that ended for good leaves the signal alone, so a separate `run_expiry` can go on.
  stop_on_exit.armed = false;
}

void OrgRoutingHost::request_stop() { shutdown_->trigger(); }

void OrgRoutingHost::expire_due_audiences(uint64_t now_secs) { org::expire_audiences(registry_, *changes_, now_secs); }

void OrgRoutingHost::start() {
  std::lock_guard lock(private_mu_);
  if (private_runtime_ || shutdown_->set()) return;
  RuntimeOptions options;
  options.thread_name = "orv-org-routing";
  options.worker_threads = 1;
  auto runtime = Runtime::create(std::move(options));
  if (!runtime) return;
  private_runtime_ = std::move(*runtime);
  // `keep` is null, so the task holds no share in the host; the join in `stop`, which the
  // destructor calls, keeps the members alive until it ends.
  private_run_ = spawn(*private_runtime_, run_tasks(nullptr, true));
}

void OrgRoutingHost::stop() {
  // Triggered before the join, which would otherwise wait for loops that nobody told to end. The
  // runtime object is kept, so a second `stop` finds an empty handle and skips the join.
  shutdown_->trigger();
  std::lock_guard lock(private_mu_);
  if (!private_runtime_) return;
  if (private_run_.valid()) (void)private_run_.join_blocking();
  private_run_ = JoinHandle{};
  private_runtime_->shutdown();
}

bool OrgRoutingHost::make_room(org::GrantAudienceMap& next, uint64_t now) {
  if (next.size() < kGrantAudienceCapacity) return true;
  // The test keeps the unsigned subtraction from wrapping when `now` is below 300. With `now` at
  // 1000, `ended_by` is 700: a grant whose `not_after` is 700 is dropped, one with 701 stays.
  const uint64_t ended_by = now > kGrantAudienceGrace ? now - kGrantAudienceGrace : 0;
  std::erase_if(next, [&](const auto& entry) { return entry.second.grant.not_after <= ended_by; });
  return next.size() < kGrantAudienceCapacity;
}

Result<void, org::OrgAudienceError> OrgRoutingHost::install_grant_audience(const org::OrgCapabilityGrant& grant,
                                                                           org::GrantAudienceSecret secret,
                                                                           uint64_t value) {
  auto owner = node_state_.slots ? node_state_.slots->owner_state.load() : nullptr;
  if (!owner) return fail(org::OrgAudienceError(org::OrgAudienceErrorKind::NoNodeAuthority));
  const uint64_t now = clock_->wall_ns() / 1'000'000'000ULL;
  auto checked = org::GrantAudienceSecret::verify(grant, std::move(secret), now, owner->skew_secs());
  if (!checked) return fail(checked.error());
  {
    std::lock_guard apply(apply_lock_);
    // Load, copy and store must share one lock, or two installs at once could copy the same map
    // and the later store would lose the other's entry. Readers keep whatever snapshot they
    // loaded.
    auto current = grants_.load();
    auto next = current ? std::make_shared<org::GrantAudienceMap>(*current) : std::make_shared<org::GrantAudienceMap>();
    if (auto it = next->find(grant.grant_id); it != next->end()) {
      const auto& old = it->second;
      const bool same = old.grant.encode() == grant.encode() && old.secret.discovery_id == checked->discovery_id &&
                        std::equal(old.secret.sealing_key.data(), old.secret.sealing_key.data() + 32,
                                   checked->sealing_key.data());
      // A grant id stays bound to its first grant and key: different content is refused, and the
      // same content succeeds without waking the router.
      if (!same) return fail(org::OrgAudienceError(org::OrgAudienceErrorKind::GrantIdTaken));
      return {};
    }
    // Consumer audiences fill the same registry as the provider's own.
    if (!make_room(*next, now)) return fail(org::OrgAudienceError(org::OrgAudienceErrorKind::RegistryFull));
    org::InstalledGrantAudience installed{std::move(*checked), grant, value};
    next->emplace(grant.grant_id, std::move(installed));
    grants_.store(std::move(next));
  }
  reexamine_all();
  return {};
}

Result<bool, org::OrgAudienceError> OrgRoutingHost::install_provider_grant_audience(
    const org::OrgCapabilityGrant& grant, org::GrantAudienceSecret secret, const identity::EntityId& self) {
  using K = org::OrgAudienceErrorKind;
  auto owner = node_state_.slots ? node_state_.slots->owner_state.load() : nullptr;
  if (!owner) return fail(org::OrgAudienceError(K::NoNodeAuthority));
  const uint64_t now = clock_->wall_ns() / 1'000'000'000ULL;
  auto checked = org::GrantAudienceSecret::verify(grant, std::move(secret), now, owner->skew_secs());
  if (!checked) return fail(checked.error());
  if (grant.issuer_org != owner->owner_org()) return fail(org::OrgAudienceError(K::ForeignIssuer));
  // A grant for any node of an org carries that org's id as its target; otherwise the target must
  // be `self`.
  const bool covered = grant.target.kind == org::GrantTarget::Kind::AnyNodeOwnedBy
                           ? grant.target.id == owner->owner_org().bytes
                           : grant.target.id == self.bytes;
  if (!covered) return fail(org::OrgAudienceError(K::TargetNotCovered));
  {
    std::lock_guard apply(apply_lock_);
    auto current = grants_.load();
    auto next = current ? std::make_shared<org::GrantAudienceMap>(*current) : std::make_shared<org::GrantAudienceMap>();
    if (auto it = next->find(grant.grant_id); it != next->end()) {
      const auto& old = it->second;
      const bool same = old.grant == grant && old.secret.discovery_id == checked->discovery_id &&
                        std::equal(old.secret.sealing_key.data(), old.secret.sealing_key.data() + 32,
                                   checked->sealing_key.data());
      if (!same) return fail(org::OrgAudienceError(K::GrantIdTaken));
      return false;
    }
    if (!make_room(*next, now)) return fail(org::OrgAudienceError(K::RegistryFull));
    org::InstalledGrantAudience installed{std::move(*checked), grant, 0};
    next->emplace(grant.grant_id, std::move(installed));
    grants_.store(std::move(next));
  }
  reexamine_all();
  return true;
}

bool OrgRoutingHost::remove_grant_audience(const org::Digest32& grant_id) {
  {
    std::lock_guard apply(apply_lock_);
    auto current = grants_.load();
    // The map is null until the first install, and empty but not null after the last entry is
    // removed.
    if (!current || !current->contains(grant_id)) return false;
    auto next = std::make_shared<org::GrantAudienceMap>(*current);
    next->erase(grant_id);
    grants_.store(std::move(next));
  }
  reexamine_all();
  return true;
}

void OrgRoutingHost::change(const std::function<void(org::OrgAudienceRegistry&)>& edit) {
  std::lock_guard publish(changes_->publish_lock());
  // Read under the same lock as the edit, so a difference afterwards comes from this edit; equal
  // versions publish nothing.
  const uint64_t before = registry_.first_version();
  edit(registry_);
  org::publish_if_changed(*changes_, before, registry_.first_version());
}

void OrgRoutingHost::reexamine_all() {
  // The marks come before the signal: a router woken first could look, find nothing marked and go
  // back to waiting.
  registry_.mark_all_first_changed();
  changed_->raise();
}

bool OrgRoutingHost::apply(const org::OrgScopedAnnouncement& record) {
  std::lock_guard publish(changes_->publish_lock());
  const uint64_t before = registry_.first_version();
  const bool not_stored = org::apply_commit(node_state_, record);
  org::publish_if_changed(*changes_, before, registry_.first_version());
  // `apply_commit` returns true when the record was not stored, hence the negation.
  return !not_stored;
}

}  // namespace orv::mesh
