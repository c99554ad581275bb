/*
 * Runs daemons through a life cycle that goes from Idle to Ready to ShuttingDown and never back;
 * spawning, snapshots and deliveries need Ready. A hosted daemon has an entry in the origin
 * factory table, reserved before it is built, and one in the registry, added after; a failed step
 * takes both back. A delivery goes through causal_append, on a mesh node with the migration
 * handler's consent, and then to the observers. shutdown() publishes its state before it sweeps,
 * while spawns and kind registrations look at the state again after inserting, so whichever comes
 * last cleans up.
 */
#include "compute/daemon_runtime.h"

#include "compute/migration_control.h"
#include "mesh/mesh_node.h"

namespace orv::compute {

namespace {

DaemonRuntimeError runtime_error(DaemonRuntimeError::Kind kind, std::string text = {}) {
  DaemonRuntimeError e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

// Wraps a host error unchanged, so callers still find its own kind and text under Kind::Host; the
// runtime error's own text stays empty.
DaemonRuntimeError host_error(DaemonHostError h) {
  DaemonRuntimeError e;
  e.kind = DaemonRuntimeError::Kind::Host;
  e.host = std::move(h);
  return e;
}

}  // namespace

// Locks just the shard of this origin (origin 35 falls in shard 35 % 16 = 3), so work on other
// shards goes on. On a duplicate, try_emplace leaves the existing entry as it was; host_new relies
// on this refusal to keep a second spawn from disturbing the first.
Result<void, DaemonHostError> OriginFactoryTable::insert(uint64_t origin, OriginFactoryEntry entry) {
  auto& s = shard(origin);
  std::unique_lock lock(s.mu);
  if (!s.entries.try_emplace(origin, std::move(entry)).second) {
    return std::unexpected(
        DaemonHostError::process_failed("factory for origin_hash " + hex_u64(origin) + " already registered"));
  }
  return {};
}

// Returns a copy made under the shared lock, so the factory and keypair it points to stay alive
// even if the entry is removed right afterwards.
std::optional<OriginFactoryEntry> OriginFactoryTable::get(uint64_t origin) const {
  auto& s = shard(origin);
  std::shared_lock lock(s.mu);
  auto it = s.entries.find(origin);
  if (it == s.entries.end()) return std::nullopt;
  return it->second;
}

bool OriginFactoryTable::contains(uint64_t origin) const {
  auto& s = shard(origin);
  std::shared_lock lock(s.mu);
  return s.entries.count(origin) > 0;
}

// Removing an origin without an entry does nothing, so cleanup paths may overlap.
void OriginFactoryTable::remove(uint64_t origin) {
  auto& s = shard(origin);
  std::unique_lock lock(s.mu);
  s.entries.erase(origin);
}

// The predicate holds its own shared pointer to the table, not to this runtime, so a reassembler
// that outlives the runtime can still call it. origin_factories_ must stay declared before
// reassembler_, since it is read while reassembler_ is being initialised.
DaemonRuntime::DaemonRuntime(std::shared_ptr<const Clock> clock)
    : reassembler_(std::make_shared<SnapshotReassembler>(
          [table = origin_factories_](uint64_t origin) { return table->contains(origin); }, std::move(clock))) {}

// The other constructor runs first, because the migration control is given the registry, factory
// table and reassembler built there. A null node leaves control_ null too, and the runtime then
// works locally; start() and shutdown() use control_ without a check of its own wherever node_ is
// set.
DaemonRuntime::DaemonRuntime(std::shared_ptr<mesh::MeshNode> node, DaemonRuntimeOptions options,
                             std::shared_ptr<const Clock> clock)
    : DaemonRuntime(std::move(clock)) {
  node_ = std::move(node);
  options_ = std::move(options);
  if (node_) control_ = make_migration_control(node_, registry_, origin_factories_, reassembler_, options_);
}

// Stops sending, then gives up the node's handler slot, naming its own handler. It does not call
// shutdown(), so migrations are not ended and daemons are not unregistered one by one here.
DaemonRuntime::~DaemonRuntime() {
  if (control_) control_->stop_sending();
  if (node_ && control_) node_->migration().remove_migration_handler(control_->handler.get());
}

Result<void, DaemonRuntimeError> DaemonRuntime::require_ready() const {
  switch (state_.load(std::memory_order_acquire)) {
    case RuntimeState::Ready: return {};
    case RuntimeState::Idle: return std::unexpected(runtime_error(DaemonRuntimeError::Kind::NotReady));
    case RuntimeState::ShuttingDown: break;
  }
  return std::unexpected(runtime_error(DaemonRuntimeError::Kind::ShutDown));
}

// Idempotent while Ready, refused for good once shutdown() has run, even if the runtime was never
// started before that.
Result<void, DaemonRuntimeError> DaemonRuntime::start() {
  if (state_.load(std::memory_order_acquire) == RuntimeState::Ready) return {};
  if (state_.load(std::memory_order_acquire) == RuntimeState::ShuttingDown) {
    return std::unexpected(runtime_error(DaemonRuntimeError::Kind::ShutDown));
  }
  // From here the node's migration messages reach this runtime, also when
  // another one had the slot.
  if (node_) node_->migration().install_migration_handler(control_->handler);
  // Only one caller can move Idle to Ready. When the exchange fails, it writes the state it found
  // into `expected`, which the lines below use to tell another start() from a shutdown.
  RuntimeState expected = RuntimeState::Idle;
  if (state_.compare_exchange_strong(expected, RuntimeState::Ready, std::memory_order_acq_rel)) {
    if (control_) control_->runtime_ready.store(true);
    return {};
  }
  // Another start() won; the handler it needs is the same one, so it must stay installed.
  if (expected == RuntimeState::Ready) return {};
  // A shutdown() came between the first check and the exchange and may have emptied the slot
  // before the install above, so the handler is taken out again here.
  if (node_) node_->migration().remove_migration_handler(control_->handler.get());
  return std::unexpected(runtime_error(DaemonRuntimeError::Kind::ShutDown));
}

void DaemonRuntime::shutdown() {
  // Must come before the sweep below: a spawn that registers its daemon too late for the sweep
  // then sees this state and removes the daemon itself.
  state_.store(RuntimeState::ShuttingDown, std::memory_order_release);
  if (control_) {
    control_->runtime_ready.store(false);
    control_->shut_down.store(true);
    // Old outcomes go before the migrations in flight are ended, otherwise this would wipe the
    // ends recorded next.
    control_->clear_outcomes();
    // A migration left in flight would keep every wait on it polling a
    // handler no message reaches any more; its end is recorded anew.
    end_orchestrated_migrations(*control_, "daemon runtime has been shut down");
    control_->stop_sending();
    // Nor may the orchestrators of those it takes part in wait for it.
    if (node_) (void)node_->migration().dispatch_migration_messages(control_->handler->leave("daemon runtime has been shut down"));
  }
  // Only this runtime's own handler leaves the slot: one started later on
  // the node keeps serving.
  if (node_) node_->migration().remove_migration_handler(control_->handler.get());
  // Results of unregister are ignored, since a concurrent stop() or a spawn undoing itself may
  // have taken the daemon first.
  for (const auto& [origin, name] : registry_->origins()) {
    (void)registry_->unregister(origin);
    origin_factories_->remove(origin);
  }
}

// Inserts first and checks the state afterwards, so a registration that overlaps shutdown() is
// withdrawn rather than left behind. A kind already present is reported as such even after
// shutdown.
Result<void, DaemonRuntimeError> DaemonRuntime::register_factory(const std::string& kind, DaemonFactory factory) {
  {
    std::unique_lock lock(factories_mu_);
    if (!factories_.try_emplace(kind, std::make_shared<const DaemonFactory>(std::move(factory))).second) {
      return std::unexpected(runtime_error(DaemonRuntimeError::Kind::FactoryAlreadyRegistered, kind));
    }
  }
  if (state_.load(std::memory_order_acquire) == RuntimeState::ShuttingDown) {
    std::unique_lock lock(factories_mu_);
    // Reached only when the insert above succeeded, so this erases the new factory and not an
    // older one under the same kind.
    factories_.erase(kind);
    return std::unexpected(runtime_error(DaemonRuntimeError::Kind::ShutDown));
  }
  return {};
}

// Hands out shared ownership, so the caller can run the factory without holding factories_mu_.
Result<std::shared_ptr<const DaemonFactory>, DaemonRuntimeError> DaemonRuntime::factory_for_kind(
    const std::string& kind) const {
  std::shared_lock lock(factories_mu_);
  auto it = factories_.find(kind);
  if (it == factories_.end()) return std::unexpected(runtime_error(DaemonRuntimeError::Kind::FactoryNotFound, kind));
  return it->second;
}

// Looks up the kind and runs its factory before spawn_daemon checks the state, so an unknown kind
// gives FactoryNotFound even on a runtime that was not started.
Result<DaemonHandle, DaemonRuntimeError> DaemonRuntime::spawn(const std::string& kind,
                                                              const identity::EntityKeypair& identity,
                                                              DaemonHostConfig config) {
  auto factory = factory_for_kind(kind);
  if (!factory) return std::unexpected(factory.error());
  // The first star opens the Result, the second the shared pointer to the factory function.
  auto daemon = (**factory)();
  if (!daemon) return std::unexpected(host_error(DaemonHostError::process_failed("factory for kind '" + kind +
                                                                                 "' built no daemon")));
  return spawn_daemon(std::move(daemon), *factory, identity, config);
}

Result<DaemonHandle, DaemonRuntimeError> DaemonRuntime::host_new(
    std::shared_ptr<const DaemonFactory> factory, const identity::EntityKeypair& identity, DaemonHostConfig config,
    const std::function<Result<DaemonHost, DaemonHostError>(std::shared_ptr<const identity::EntityKeypair>)>& build) {
  // One shared copy of the keypair serves both the factory entry and the host, independent of the
  // caller's object.
  auto keypair = std::make_shared<const identity::EntityKeypair>(identity);
  const uint64_t origin = keypair->origin_hash();
  // Reserves the origin before anything is built. A second spawn with the same keypair ends here,
  // with the running daemon and its entry untouched; from here on the entry belongs to this call
  // and each failure must remove it.
  if (auto ins = origin_factories_->insert(origin, {std::move(factory), keypair, config}); !ins) {
    return std::unexpected(host_error(ins.error()));
  }
  auto host = build(keypair);
  if (!host) {
    origin_factories_->remove(origin);
    return std::unexpected(host_error(host.error()));
  }
  if (auto reg = registry_->register_new(std::move(*host)); !reg) {
    origin_factories_->remove(origin);
    return std::unexpected(host_error(reg.error()));
  }
  // A shutdown that ran meanwhile may have missed the new daemon.
  if (state_.load(std::memory_order_acquire) == RuntimeState::ShuttingDown) {
    (void)registry_->unregister(origin);
    // The sweep in shutdown() walks registered daemons, so it can miss an entry reserved before
    // its daemon was registered; this removal covers that case.
    origin_factories_->remove(origin);
    return std::unexpected(runtime_error(DaemonRuntimeError::Kind::ShutDown));
  }
  return DaemonHandle{keypair->entity_id(), origin};
}

Result<DaemonHandle, DaemonRuntimeError> DaemonRuntime::spawn_daemon(std::unique_ptr<MeshDaemon> daemon,
                                                                     std::shared_ptr<const DaemonFactory> factory,
                                                                     const identity::EntityKeypair& identity,
                                                                     DaemonHostConfig config) {
  if (auto ready = require_ready(); !ready) return std::unexpected(ready.error());
  if (!daemon) return std::unexpected(host_error(DaemonHostError::process_failed("no daemon to host")));
  // The callback moves the daemon out of this frame by reference, so it may run only once and only
  // during host_new.
  return host_new(std::move(factory), identity, config,
                  [&](std::shared_ptr<const identity::EntityKeypair> keypair) -> Result<DaemonHost, DaemonHostError> {
                    return DaemonHost(std::move(daemon), std::move(keypair), config);
                  });
}

Result<DaemonHandle, DaemonRuntimeError> DaemonRuntime::spawn_from_snapshot(
    std::unique_ptr<MeshDaemon> daemon, std::shared_ptr<const DaemonFactory> factory,
    const identity::EntityKeypair& identity, const StateSnapshot& snapshot, DaemonHostConfig config) {
  if (auto ready = require_ready(); !ready) return std::unexpected(ready.error());
  if (!daemon) return std::unexpected(host_error(DaemonHostError::process_failed("no daemon to host")));
  // Compares full entity ids before anything is reserved. On a mismatch, `a` carries the origin of
  // the snapshot and `b` that of the identity given.
  if (snapshot.entity_id != identity.entity_id()) {
    DaemonRuntimeError e = runtime_error(DaemonRuntimeError::Kind::SnapshotIdentityMismatch);
    e.a = identity::derive_origin_hash(snapshot.entity_id);
    e.b = identity.origin_hash();
    return std::unexpected(e);
  }
  return host_new(
      std::move(factory), identity, config,
      [&](std::shared_ptr<const identity::EntityKeypair> keypair) -> Result<DaemonHost, DaemonHostError> {
        // Restores and decodes before the daemon is moved into a host, so a bad snapshot fails
        // inside the callback and host_new frees the reserved origin.
        if (auto r = daemon->restore(*snapshot.state); !r) {
          return std::unexpected(DaemonHostError{DaemonHostError::Kind::RestoreFailed, r.error(), 0});
        }
        auto bindings = decode_bindings(snapshot.bindings_bytes);
        if (!bindings) {
          return std::unexpected(
              DaemonHostError{DaemonHostError::Kind::RestoreFailed, std::string(kBindingsDecodeFailed), 0});
        }
        DaemonHost host(std::move(daemon), std::move(keypair), config);
        // The chain position comes from the snapshot, not from a fresh host; without it the next
        // event would not follow the snapshot's head.
        host.head = snapshot.head_link;
        host.head_payload = snapshot.head_payload;
        host.observed = snapshot.observed;
        host.bindings = std::move(*bindings);
        return host;
      });
}

// Works while shutting down as well. There a missing daemon counts as success, because the sweep
// may have removed it; in Ready the same case is a NotFound error.
Result<void, DaemonRuntimeError> DaemonRuntime::stop(uint64_t origin) {
  if (state_.load(std::memory_order_acquire) == RuntimeState::Idle) {
    return std::unexpected(runtime_error(DaemonRuntimeError::Kind::NotReady));
  }
  auto r = registry_->unregister(origin);
  if (r) {
    origin_factories_->remove(origin);
    return {};
  }
  if (r.error().kind == DaemonHostError::Kind::NotFound &&
      state_.load(std::memory_order_acquire) == RuntimeState::ShuttingDown) {
    return {};
  }
  return std::unexpected(host_error(r.error()));
}

// An empty optional is passed on as success, so callers must check both the Result and the
// optional.
Result<std::optional<StateSnapshot>, DaemonRuntimeError> DaemonRuntime::snapshot(uint64_t origin) {
  if (auto ready = require_ready(); !ready) return std::unexpected(ready.error());
  auto s = take_snapshot(*registry_, origin);
  if (!s) return std::unexpected(host_error(s.error()));
  return std::move(*s);
}

// Appends the event under a guard that records the processed count, then tells the observers. A
// failed append returns before any observer is called.
Result<std::vector<CausalEvent>, DaemonRuntimeError> DaemonRuntime::deliver(uint64_t origin,
                                                                            const CausalEvent& event) {
  if (auto ready = require_ready(); !ready) return std::unexpected(ready.error());
  Result<std::vector<CausalEvent>, DaemonHostError> out;
  uint64_t processed = 0;
  if (control_) {
    // A copy not yet activated here and a daemon handed over at cutover take
    // no events; one being migrated away keeps what it serves for the target.
    mesh::MigrationOutgoing failed;
    AppendGuard guard{[&] { return !control_->handler->refuses_delivery(origin); },
                      [&](const CausalEvent& e, uint64_t count) {
                        processed = count;
                        // Messages are only collected inside the guard and are dispatched once
                        // causal_append has returned, even if it returned an error.
                        failed = control_->handler->on_processed(origin, e, count);
                      }};
    out = causal_append(*registry_, origin, event, &guard);
    if (!failed.empty()) node_->migration().dispatch_migration_messages(std::move(failed));
  } else {
    AppendGuard guard{nullptr, [&](const CausalEvent&, uint64_t count) { processed = count; }};
    out = causal_append(*registry_, origin, event, &guard);
  }
  if (!out) return std::unexpected(host_error(out.error()));
  // Shared copies keep an observer alive if it is removed during the calls; one removed after this
  // copy is still called for this event.
  std::vector<std::shared_ptr<const DeliveryObserver>> watchers;
  {
    std::lock_guard lock(observers_mu_);
    if (auto it = observers_.find(origin); it != observers_.end()) {
      for (const auto& [id, o] : it->second) watchers.push_back(o);
    }
  }
  // Called outside the lock: an observer may add or remove observers.
  for (const auto& w : watchers) (*w)(event, processed);
  return std::move(*out);
}

uint64_t DaemonRuntime::add_delivery_observer(uint64_t origin, DeliveryObserver observer) {
  // Ids start at 1 and are unique across origins. Relaxed order is enough, as only uniqueness
  // matters. The origin need not be hosted yet, and stop() leaves its observers in place.
  const uint64_t id = next_observer_id_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(observers_mu_);
  observers_[origin].emplace_back(id, std::make_shared<const DeliveryObserver>(std::move(observer)));
  return id;
}

PlacementContext DaemonRuntime::placement() const {
  {
    std::lock_guard lock(placement_mu_);
    // The source runs with placement_mu_ held, so it must not call placement() or set_placement()
    // on this runtime.
    if (placement_) return placement_();
  }
  if (node_) return placement_context(node_);
  return PlacementContext{};
}

void DaemonRuntime::set_placement(std::function<PlacementContext()> source) {
  std::lock_guard lock(placement_mu_);
  placement_ = std::move(source);
}

// Unknown origins and ids are ignored. The list is dropped once empty, so the map keeps no origins
// without observers.
void DaemonRuntime::remove_delivery_observer(uint64_t origin, uint64_t id) {
  std::lock_guard lock(observers_mu_);
  auto it = observers_.find(origin);
  if (it == observers_.end()) return;
  std::erase_if(it->second, [id](const auto& p) { return p.first == id; });
  if (it->second.empty()) observers_.erase(it);
}

}  // namespace orv::compute
