/*
 * Carries control events from a running DazaDE runtime to the queues of registered daemons. Events
 * enter by two paths: the maintenance observer set up in start broadcasts them, and the action
 * dispatcher delivers a shutdown to one id. ControlRouter owns the entries while a handle holds a
 * copy of the channel, so letting go of an entry is what closes the queue its handle reads.
 * Registration goes through the registry first and the router second; leaving runs the other way
 * round.
 */
#include "dazade/daemon_sdk.h"

#include <algorithm>
#include <mutex>

#include "common/async.h"

namespace orv::dazade {

void ControlEntry::offer(const ControlEvent& e) {
  // Relaxed order is enough: the counter is a statistic and no other data is published through it.
  if (!queue.try_send(e)) dropped.fetch_add(1, std::memory_order_relaxed);
}

// A route replaced under its id leaves the id table only: the broadcast list
// keeps the older entry until its daemon is unregistered by id.
void ControlRouter::insert(uint64_t daemon, std::shared_ptr<ControlEntry> entry) {
  std::shared_ptr<ControlEntry> replaced;
  {
    std::unique_lock lock(routes_mu_);
    auto& slot = routes_[daemon];
    replaced = std::exchange(slot, entry);
  }
  std::unique_lock lock(list_mu_);
  list_.push_back(std::move(entry));
}

void ControlRouter::close_all() {
  // Holds the entries past both lock scopes, so the destructors that close their queues run after
  // the locks are released.
  std::map<uint64_t, std::shared_ptr<ControlEntry>> gone;
  {
    std::unique_lock lock(routes_mu_);
    gone.swap(routes_);
  }
  std::unique_lock lock(list_mu_);
  list_.clear();
}

void ControlRouter::remove(uint64_t daemon) {
  std::shared_ptr<ControlEntry> gone;
  {
    std::unique_lock lock(routes_mu_);
    auto it = routes_.find(daemon);
    if (it == routes_.end()) return;
    gone = std::move(it->second);
    routes_.erase(it);
  }
  std::unique_lock lock(list_mu_);
  std::erase(list_, gone);
}

void ControlRouter::deliver(uint64_t daemon, const ControlEvent& e) const {
  std::shared_ptr<ControlEntry> entry;
  {
    std::shared_lock lock(routes_mu_);
    auto it = routes_.find(daemon);
    if (it == routes_.end()) return;
    // The copied pointer keeps the entry alive if remove() runs between the unlock and the offer.
    entry = it->second;
  }
  entry->offer(e);
}

void ControlRouter::broadcast(const ControlEvent& e) const {
  std::vector<std::shared_ptr<ControlEntry>> copy;
  {
    std::shared_lock lock(list_mu_);
    // Offering from a copy keeps list_mu_ free while queues are filled; an entry removed meanwhile
    // may still get this event.
    copy = list_;
  }
  for (const auto& entry : copy) entry->offer(e);
}

// Sums over the routes now in the id table, so a daemon's count leaves with its route and the
// total can go down.
uint64_t ControlRouter::dropped() const {
  std::shared_lock lock(routes_mu_);
  uint64_t sum = 0;
  for (const auto& [id, entry] : routes_) sum += entry->dropped.load(std::memory_order_relaxed);
  return sum;
}

uint64_t remaining_ms(Instant deadline, Instant now) noexcept {
  // Instants count nanoseconds. Comparing first keeps a passed deadline from producing a negative
  // or wrapped difference, and the division rounds down: 2,500,000,000 ns left gives 2500, 999,999
  // ns gives 0.
  return deadline > now ? (deadline - now) / 1'000'000 : 0;
}

Result<void, DispatchError> SdkActionDispatcher::dispatch(const DazaDeAction& action) {
  if (action.kind == ActionKind::StopDaemon) {
    router_->deliver(action.daemon.id, ControlEvent{ControlKind::Shutdown, 0,
                                                    remaining_ms(action.deadline, clock_->monotonic_ns())});
  }
  return log_->dispatch(action);
}

// ---- handle

namespace {
DaemonMetadataView view_of(const DazaDeSnapshot& s, std::string name, uint64_t node, uint64_t daemon) {
  return DaemonMetadataView{std::move(name), s.local_maintenance, node, daemon, s.peers};
}
}  // namespace

DazaDeDaemonHandleCore::DazaDeDaemonHandleCore(std::string name, uint64_t id, Channel<ControlEvent> control,
                                               SdkShared shared, std::shared_ptr<DazaDeRuntime> runtime)
    : name_(std::move(name)),
      id_(id),
      control_(std::move(control)),
      shared_(std::move(shared)),
      runtime_(std::move(runtime)),
      metadata_(view_of(*runtime_->snapshot(), name_, runtime_->this_node(), id_)) {}

// The source is flagged as moved, which turns its destructor and unregister() into no-ops;
// otherwise destroying the empty shell would take the daemon away from the new holder.
DazaDeDaemonHandleCore::DazaDeDaemonHandleCore(DazaDeDaemonHandleCore&& o) noexcept
    : name_(std::move(o.name_)),
      id_(o.id_),
      control_(o.control_),
      shared_(std::move(o.shared_)),
      runtime_(std::move(o.runtime_)),
      metadata_(std::move(o.metadata_)),
      unregistered_(o.unregistered_),
      moved_(o.moved_) {
  o.moved_ = true;
}

DazaDeDaemonHandleCore::~DazaDeDaemonHandleCore() {
  if (moved_) return;
  unregister();
  // Nothing reads the queue any more: what is still in it goes with it.
  while (control_.try_receive()) {
  }
}

void DazaDeDaemonHandleCore::unregister() {
  if (moved_ || unregistered_) return;
  // Set first and kept for good: once this handle has left, the id may belong to a newer
  // registration that a second pass would remove.
  unregistered_ = true;
  // The route goes before the registry entry. In the other order the same identity could register
  // in between, and its new route would be the one removed here.
  shared_.router->remove(id_);
  (void)shared_.registry->unregister(id_);
}

const DaemonMetadataView& DazaDeDaemonHandleCore::refresh_metadata() {
  // One snapshot serves both fields, so maintenance state and peers describe the same moment.
  auto snap = runtime_->snapshot();
  metadata_.maintenance = snap->local_maintenance;
  metadata_.peers = snap->peers;
  return metadata_;
}

std::optional<ControlEvent> DazaDeDaemonHandleCore::try_next_control() {
  auto r = control_.try_receive();
  if (!r) return std::nullopt;
  return *r;
}

asio::awaitable<std::optional<ControlEvent>> DazaDeDaemonHandleCore::next_control(std::optional<uint64_t> timeout_ms) {
  // The queue first, the deadline second: an event already queued is
  // returned even with a zero timeout.
  if (auto e = try_next_control()) co_return e;
  // Copies of a channel share one queue, so this one sees what the router's entry sends.
  Channel<ControlEvent> rx = control_;
  if (!timeout_ms) {
    auto r = co_await rx.receive();
    if (!r) co_return std::nullopt;
    co_return *r;
  }
  if (*timeout_ms == 0) co_return std::nullopt;
  // A timeout too long for the clock is no bound at all.
  constexpr uint64_t kForever = uint64_t{1} << 62;
  // The limit is 2^62 ns in milliseconds, about 146 years; below it the timeout still fits signed
  // 64-bit nanoseconds.
  if (*timeout_ms >= kForever / 1'000'000) {
    auto r = co_await rx.receive();
    if (!r) co_return std::nullopt;
    co_return *r;
  }
  auto r = co_await with_timeout(rx.receive(), std::chrono::milliseconds(*timeout_ms));
  // The outer result says whether the timer lost, the inner one whether the channel gave an event
  // or was closed.
  if (r && *r) co_return **r;
  // The timer won; an event that arrived in the same instant is still ours.
  co_return try_next_control();
}

Result<void, DazaDeError> DazaDeDaemonHandleCore::publish_log(uint8_t level, std::string_view message) {
  return runtime_->publish_log_line(id_, level, message);
}

// The handle is taken by value and lives in the coroutine frame, so destroying a cancelled
// coroutine runs its destructor and unregisters the daemon. A negative grace is announced as 0 and
// ends the wait at the first check.
asio::awaitable<void> DazaDeDaemonHandleCore::graceful_shutdown(DazaDeDaemonHandleCore handle,
                                                                std::chrono::milliseconds grace) {
  const uint64_t grace_ms = static_cast<uint64_t>(std::max<int64_t>(grace.count(), 0));
  handle.shared_.router->deliver(handle.id_, ControlEvent{ControlKind::Shutdown, 0, grace_ms});
  const auto start = std::chrono::steady_clock::now();
  // Clamped so that start + grace stays representable.
  const auto bound = std::min<std::chrono::milliseconds>(grace, std::chrono::hours(24 * 365 * 100));
  const auto deadline = start + bound;
  for (;;) {
    if (!handle.shared_.registry->get(handle.id_)) break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // The last sleep is cut to what remains: a grace of 120 ms is waited out as roughly 50, 50 and
    // 20 ms.
    co_await sleep_for(std::min<std::chrono::nanoseconds>(kGraceCheckInterval, deadline - now));
  }
  handle.unregister();
}

// ---- SDK

Result<std::shared_ptr<DazaDeDaemonSdk>, DazaDeError> DazaDeDaemonSdk::start(DazaDeConfig config,
                                                                             uint64_t control_capacity,
                                                                             std::shared_ptr<Clock> clock) {
  if (auto ok = validate_config(config); !ok) return fail(ok.error());
  if (control_capacity >= kMaxQueueCapacity) {
    return fail(DazaDeError{"invalid_config", "control_capacity must be between 1 and 2^61 - 1"});
  }
  // The constructor is private, which make_shared could not reach.
  std::shared_ptr<DazaDeDaemonSdk> sdk(new DazaDeDaemonSdk());
  sdk->control_capacity_ = std::max<uint64_t>(control_capacity, 1);
  sdk->log_ = std::make_shared<LoggingDispatcher>();
  RuntimeHooks hooks;
  // Maintenance notices reach every registered daemon; the time left to a
  // deadline is measured when the notice goes out.
  hooks.maintenance_observer = [router = sdk->shared_.router, clock](uint32_t kind, Instant deadline) {
    ControlEvent e{static_cast<ControlKind>(kind), 0, 0};
    // Kinds above 1 go out with a grace period of 0.
    if (kind <= 1) e.grace_period_ms = remaining_ms(deadline, clock->monotonic_ns());
    router->broadcast(e);
  };
  auto dispatcher = std::make_shared<SdkActionDispatcher>(sdk->shared_.router, sdk->log_, clock);
  sdk->runtime_ = DazaDeRuntime::start(config, std::move(dispatcher), std::move(hooks), std::move(clock));
  return sdk;
}

Result<DazaDeDaemonHandleCore, DazaDeError> DazaDeDaemonSdk::register_daemon(
    std::unique_ptr<compute::MeshDaemon> daemon, std::shared_ptr<const identity::EntityKeypair> identity) {
  // Name and id are read before the moves below empty both pointers.
  std::string name = daemon->name();
  const uint64_t id = identity->origin_hash();
  compute::DaemonHost host(std::move(daemon), std::move(identity), compute::DaemonHostConfig{});
  // The router is touched after the registry has accepted the host, so a refused duplicate leaves
  // the first daemon's route and queue as they were.
  if (auto r = shared_.registry->register_new(std::move(host)); !r) {
    // The registry's own words ("daemon 0x... already registered").
    const auto& e = r.error();
    return fail(DazaDeError{"register_failed", e.text.empty() ? e.display() : e.text});
  }
  auto entry = std::make_shared<ControlEntry>(control_capacity_);
  // The handle gets a channel copy, not the entry; holding the entry would keep the queue open
  // after its route is removed.
  Channel<ControlEvent> rx = entry->queue;
  shared_.router->insert(id, std::move(entry));
  return DazaDeDaemonHandleCore(std::move(name), id, std::move(rx), shared_, runtime_);
}

}  // namespace orv::dazade
