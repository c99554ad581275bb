// The caller's side of live migration on a daemon runtime: start, wait,
// cancel, phase, and declaring an expected daemon on the target.
#include <thread>

#include "compute/channel_rebind.h"
#include "compute/migration_control.h"
#include "mesh/mesh_node.h"

namespace orv::compute {

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// The pause between two looks at a live record; a wait notices an end or a passed deadline up to
// about this much late.
constexpr auto kPoll = 50ms;

// Wraps an error the orchestrator side gave. It stays apart from refused(), which carries the
// reason a migration was turned down or ended with, so callers can tell the two by kind.
DaemonRuntimeError migration_error(OrchestratorError e) {
  DaemonRuntimeError r;
  r.kind = DaemonRuntimeError::Kind::Migration;
  r.migration = std::move(e);
  return r;
}
DaemonRuntimeError migration_state_failed(std::string text) {
  OrchestratorError e;
  e.kind = OrchestratorError::Kind::StateFailed;
  e.text = std::move(text);
  return migration_error(std::move(e));
}
DaemonRuntimeError refused(MigrationFailureReason reason) {
  DaemonRuntimeError r;
  r.kind = DaemonRuntimeError::Kind::MigrationRefused;
  r.refused = std::move(reason);
  return r;
}
MigrationFailureReason state_reason(std::string text) {
  MigrationFailureReason r;
  r.kind = MigrationFailureReason::Kind::StateFailed;
  r.text = std::move(text);
  return r;
}
DaemonRuntimeError plain(DaemonRuntimeError::Kind kind, std::string text = {}) {
  DaemonRuntimeError e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

// The texts a start and a retry give when the orchestrator's first message
// is neither kind a migration begins with.
struct InitialTexts {
  std::string_view reason;  // the aborted record's
  std::string_view error;   // the caller's, before the message's debug form
};
constexpr InitialTexts kStartTexts{"unexpected initial message",
                                   "orchestrator returned unexpected initial migration message: "};
constexpr InitialTexts kRetryTexts{"unexpected retry message", "unexpected retry initial message: "};

// Declared ahead because the sender thread in send_all ends a migration whose later messages
// cannot go out.
Result<void, DaemonRuntimeError> abort_live(MigrationControl& control, uint64_t origin, std::string why);

}  // namespace

// Picks the node that gets the first messages by looking at the front message alone; the whole
// list then goes to that one node. retry changes the error texts, not the choice.
Result<uint64_t, std::string> initial_destination(const std::vector<MigrationMessage>& messages, uint64_t source,
                                                  uint64_t target, bool retry) {
  const InitialTexts& texts = retry ? kRetryTexts : kStartTexts;
  if (messages.empty()) return std::unexpected(std::string(texts.reason));
  const MigrationMessage& first = messages.front();
  // The daemon runs elsewhere and snapshots itself there, or the snapshot
  // was taken here and goes to the target.
  if (std::holds_alternative<TakeSnapshot>(first)) return source;
  if (std::holds_alternative<SnapshotReady>(first)) return target;
  return std::unexpected(std::string(texts.error) + debug_migration_message(first));
}

// Builds the control and the handler it owns. The hooks live inside that handler, so they hold the
// control weakly: a shared pointer there would form a cycle and neither would be freed. The node
// is held weakly too, and each hook that needs it locks it per call and copes with its absence.
std::shared_ptr<MigrationControl> make_migration_control(const std::shared_ptr<mesh::MeshNode>& node,
                                                         std::shared_ptr<DaemonRegistry> registry,
                                                         std::shared_ptr<OriginFactoryTable> factories,
                                                         std::shared_ptr<SnapshotReassembler> reassembler,
                                                         const DaemonRuntimeOptions& options) {
  auto control = std::make_shared<MigrationControl>();
  control->node = node;
  std::weak_ptr<MigrationControl> weak = control;
  OrchestratorAuthorization auth;
  // Any value other than 1 or 2, such as 0 or 7, selects RefuseAll.
  auth.mode = options.orchestrator_authorization == 2   ? OrchestratorAuthorization::Mode::AcceptAny
              : options.orchestrator_authorization == 1 ? OrchestratorAuthorization::Mode::AllowList
                                                        : OrchestratorAuthorization::Mode::RefuseAll;
  auth.allow = options.orchestrator_allow_list;
  MigrationHooks hooks;
  // Asked at call time, so a change through set_force_not_ready takes effect without rebuilding
  // the hooks. A control that is gone counts as not ready.
  hooks.ready = [weak] {
    auto c = weak.lock();
    return c && c->runtime_ready.load() && !c->force_not_ready.load();
  };
  hooks.record_outcome = [weak](uint64_t origin, const MigrationOutcome& o) {
    if (auto c = weak.lock()) c->set_outcome(origin, o);
  };
  std::weak_ptr<mesh::MeshNode> weak_node = node;
  hooks.send = [weak_node](mesh::MigrationOutgoing out) {
    if (auto n = weak_node.lock()) n->migration().dispatch_migration_messages(std::move(out));
  };
  // As the node's sending of migration messages decides it.
  hooks.reaches = [weak_node](uint64_t peer) {
    auto n = weak_node.lock();
    if (!n) return false;
    auto out = n->sessions().outbound_for(peer);
    // Having a route is not enough: the destination that route leads to must not be blocked
    // either.
    return out && !n->sessions().is_blocked(out->destination);
  };
  hooks.peer_static_key = [weak_node](uint64_t peer) -> std::optional<identity::X25519Public> {
    auto n = weak_node.lock();
    if (!n) return std::nullopt;
    return n->sessions().peer_static_key(peer);
  };
  hooks.unseal_snapshot = [weak_node](const StateSnapshot& snap) -> Result<identity::EntityKeypair, std::string> {
    auto n = weak_node.lock();
    if (!n) return std::unexpected(std::string("node is gone"));
    if (!snap.envelope) return std::unexpected(std::string("snapshot carries no identity envelope"));
    // The envelope is opened against this snapshot's head link and entity id, so it is tied to the
    // snapshot it arrived with.
    auto opened = n->open_sealed_identity(*snap.envelope, snap.head_link.bytes(), snap.entity_id);
    if (!opened) return std::unexpected(opened.error().to_string());
    // Opening can succeed and still give the key of another entity; the daemon must not be
    // restored under it.
    if (opened->entity_id() != snap.entity_id) {
      return std::unexpected(std::string("identity envelope: decrypted seed's origin_hash does not match expected"));
    }
    return std::move(*opened);
  };
  hooks.rebind_teardown = [weak_node, registry](uint64_t origin) {
    // The bindings are read here and handed over by value to the teardown; an origin without
    // bindings starts nothing.
    auto entries = registry->bindings_of(origin);
    if (!entries || entries->empty()) return;
    if (auto n = weak_node.lock()) spawn_rebind_teardown(n, std::move(*entries));
  };
  hooks.rebind_replay = [weak_node, registry](uint64_t origin) {
    if (auto n = weak_node.lock()) spawn_rebind_replay(n, registry, origin);
  };
  MigrationLimits limits;
  limits.max_buffered_events = options.max_buffered_events;
  limits.max_buffered_bytes = options.max_buffered_bytes;
  // registry is moved only now, after the two rebind hooks have captured their own copies of it.
  control->handler = std::make_shared<MigrationSubprotocolHandler>(
      node->node_id(), std::move(registry), std::move(factories), std::move(reassembler), std::move(auth),
      std::move(hooks), limits);
  return control;
}

// Encodes the whole list, sends the first message on the caller's thread and leaves the others to
// a background thread. Success therefore means that the first message was dispatched; a later
// failure ends the migration through abort_live and shows up in its outcome. messages must not be
// empty, which both callers check beforehand, because the split steps past the first element.
Result<void, DaemonRuntimeError> MigrationControl::send_all(uint64_t origin, uint64_t to,
                                                            std::vector<MigrationMessage> messages) {
  auto n = node.lock();
  if (!n) return std::unexpected(migration_state_failed("send_subprotocol failed: node is gone"));
  // This node has no peer entry for itself, so its own id is exempt from the check.
  if (to != n->node_id() && !n->sessions().peer(to)) {
    OrchestratorError e;
    e.kind = OrchestratorError::Kind::TargetUnavailable;
    e.a = to;
    return std::unexpected(migration_error(e));
  }
  mesh::MigrationOutgoing out;
  out.reserve(messages.size());
  for (MigrationMessage& m : messages) {
    // Encoding finishes before anything is dispatched, so a message that cannot be encoded fails
    // the call with nothing sent.
    auto bytes = encode_migration_message(m);
    if (!bytes) return std::unexpected(migration_error(bytes.error()));
    out.emplace_back(to, std::move(*bytes));
    // Overwriting the message frees its snapshot bytes at once, so a large snapshot is not held in
    // full both as messages and as encoded bytes.
    m = CleanupComplete{};  // the encoded copy is the one that travels
  }
  // The messages belong to this migration only: once it has ended (failed,
  // cancelled, its peer lost) or another has taken its place, the rest are
  // not sent.
  const auto serial = handler->serial_of(origin);
  std::weak_ptr<MigrationControl> weak = weak_from_this();
  // Also true when the control is gone or its sends were stopped. It captures the control weakly,
  // so a running sender does not keep it alive.
  auto ended = [weak, origin, serial] {
    auto c = weak.lock();
    return !c || c->stop_sends_.load() || c->handler->serial_of(origin) != serial;
  };
  // With three chunks, chunk 0 stays in out and goes now, while chunks 1 and 2 move to the thread.
  // Sending the first one here lets a missing session be reported as the return value.
  mesh::MigrationOutgoing rest(std::make_move_iterator(out.begin() + 1), std::make_move_iterator(out.end()));
  out.resize(1);
  if (!n->migration().dispatch_migration_messages(std::move(out), nullptr, ended)) {
    return std::unexpected(migration_state_failed("send_subprotocol failed: no session for a destination"));
  }
  if (rest.empty()) return {};
  // Shared between the thread and its entry in senders_, so that a later call can tell which
  // threads it can join without waiting for a send.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<mesh::MeshNode> weak_node = n;
  std::lock_guard lock(senders_mu_);
  // Threads of sends that have finished are let go here.
  for (auto it = senders_.begin(); it != senders_.end();) {
    if (!it->done->load()) {
      ++it;
      continue;
    }
    it->thread.join();
    it = senders_.erase(it);
  }
  // Tested under the lock. stop_sending sets the flag before it takes the same lock, so either the
  // flag is seen here and no thread starts, or the new thread is in the list before stop_sending
  // swaps it out and joins it.
  if (stop_sends_.load()) return {};
  senders_.push_back(Sender{std::thread([weak, weak_node, origin, serial, ended, done, rest = std::move(rest)]() mutable {
                              auto n = weak_node.lock();
                              const bool sent =
                                  n && n->migration().dispatch_migration_messages(std::move(rest), nullptr, ended);
                              // The node is released as soon as the send is over; abort_live locks
                              // it again for itself.
                              n.reset();
                              // A send that failed because the migration had ended is no failure
                              // of its own. The serial is compared once more while the control is
                              // held, so that a newer migration of the same origin is not aborted
                              // for the old one's messages.
                              if (!sent && !ended()) {
                                if (auto c = weak.lock(); c && c->handler->serial_of(origin) == serial) {
                                  (void)abort_live(*c, origin,
                                                   "send_subprotocol failed: no session for a destination");
                                }
                              }
                              // The flag belongs to the thread as well, so this store is valid
                              // even if releasing c just above destroyed the control.
                              done->store(true);
                            }),
                            done});
  return {};
}

// Stops further sends and waits for the running ones. It must not be called from a sender thread,
// which would then try to join itself.
void MigrationControl::stop_sending() {
  stop_sends_.store(true);
  std::vector<Sender> senders;
  {
    std::lock_guard lock(senders_mu_);
    senders.swap(senders_);
  }
  // Joined with the lock released, so a send_all on another thread can get the lock and see the
  // flag instead of waiting for these threads.
  for (auto& s : senders) s.thread.join();
}

MigrationControl::~MigrationControl() {
  // A sender that held the last reference runs this itself: it cannot be
  // joined, only let go, and it touches nothing of this object any more.
  for (auto& s : senders_) {
    // The weak references no longer lock at this point, so ended() is already true for the threads
    // joined here.
    if (s.thread.get_id() == std::this_thread::get_id()) s.thread.detach();
    else if (s.thread.joinable()) s.thread.join();
  }
}

// Checks what can be checked without side effects, lets the handler create the record, then sends
// its first messages. Once the record exists, the failing exits below abort it, since otherwise
// the origin would still count as migrating.
Result<MigrationHandle, DaemonRuntimeError> DaemonRuntime::start_migration(uint64_t origin, uint64_t source_node,
                                                                           uint64_t target_node,
                                                                           MigrationOptions options) {
  if (auto ready = require_ready(); !ready) return std::unexpected(ready.error());
  if (!control_) return std::unexpected(migration_state_failed("daemon runtime is not on a mesh node"));
  // Both ends must be reachable before anything is taken or recorded.
  for (uint64_t n : {target_node, source_node}) {
    if (n != node_->node_id() && !node_->sessions().peer(n)) {
      OrchestratorError e;
      e.kind = OrchestratorError::Kind::TargetUnavailable;
      e.a = n;
      return std::unexpected(migration_error(e));
    }
  }
  // This node as the target builds the daemon only from a factory it holds.
  if (target_node == node_->node_id() && !origin_factories_->contains(origin)) {
    MigrationFailureReason reason;
    reason.kind = MigrationFailureReason::Kind::FactoryNotFound;
    return std::unexpected(refused(reason));
  }
  // An outcome left by an earlier migration of this origin would otherwise be taken by a wait for
  // the end of the new one.
  control_->clear_outcome(origin);
  auto first = control_->handler->start_migration(origin, source_node, target_node, options.transport_identity);
  if (!first) return std::unexpected(migration_error(first.error()));
  if (first->empty()) {
    (void)control_->handler->abort(origin, state_reason("orchestrator returned no messages"));
    return std::unexpected(migration_state_failed("orchestrator returned no migration messages"));
  }
  // Decided before send_all, which consumes the messages.
  auto to = initial_destination(*first, source_node, target_node, false);
  if (!to) {
    (void)control_->handler->abort(origin, state_reason(std::string(kStartTexts.reason)));
    return std::unexpected(migration_state_failed(std::move(to.error())));
  }
  if (auto sent = control_->send_all(origin, *to, std::move(*first)); !sent) {
    (void)control_->handler->abort(origin, state_reason("initial send failed: " + sent.error().display()));
    return std::unexpected(sent.error());
  }
  return MigrationHandle(control_, options, origin, source_node, target_node);
}

// Without a mesh node there is no control, and the answer is the same empty value as for an origin
// with no migration.
std::optional<MigrationPhase> DaemonRuntime::migration_phase(uint64_t origin) const {
  if (!control_) return std::nullopt;
  return control_->handler->phase(origin);
}

std::vector<MigrationStatus> DaemonRuntime::in_flight_migrations() const {
  if (!control_) return {};
  return control_->handler->in_flight();
}

void DaemonRuntime::set_force_not_ready(bool on) {
  if (control_) control_->force_not_ready.store(on);
}

std::shared_ptr<MigrationSubprotocolHandler> DaemonRuntime::migration_handler() const {
  return control_ ? control_->handler : nullptr;
}

Result<void, DaemonRuntimeError> DaemonRuntime::expect_migration(
    const std::string& kind, std::shared_ptr<const identity::EntityKeypair> identity,
    std::optional<uint64_t> source_node, std::optional<uint64_t> orchestrator_node, DaemonHostConfig config) {
  // Repeated from expect_origin so that a shut-down runtime reports ShutDown even when the
  // identity is missing as well.
  if (state_.load(std::memory_order_acquire) == RuntimeState::ShuttingDown) {
    return std::unexpected(plain(DaemonRuntimeError::Kind::ShutDown));
  }
  if (!identity) return std::unexpected(migration_state_failed("expect_migration needs the daemon's identity"));
  // Read into a local first: in the call below identity is moved, and the order in which arguments
  // are evaluated is not fixed.
  const uint64_t origin = identity->origin_hash();
  return expect_origin(kind, origin, std::move(identity), source_node, orchestrator_node, std::move(config));
}

// For a caller that knows the origin but holds no key; the factory entry is stored with a null
// identity.
Result<void, DaemonRuntimeError> DaemonRuntime::expect_migration(const std::string& kind, uint64_t origin,
                                                                std::optional<uint64_t> source_node,
                                                                std::optional<uint64_t> orchestrator_node,
                                                                DaemonHostConfig config) {
  return expect_origin(kind, origin, nullptr, source_node, orchestrator_node, std::move(config));
}

// Registers the factory under the origin and then the expected source and orchestrator. If the
// insert is refused, the error comes back as kind Host and no expectation is recorded.
Result<void, DaemonRuntimeError> DaemonRuntime::expect_origin(const std::string& kind, uint64_t origin,
                                                             std::shared_ptr<const identity::EntityKeypair> identity,
                                                             std::optional<uint64_t> source_node,
                                                             std::optional<uint64_t> orchestrator_node,
                                                             DaemonHostConfig config) {
  if (state_.load(std::memory_order_acquire) == RuntimeState::ShuttingDown) {
    return std::unexpected(plain(DaemonRuntimeError::Kind::ShutDown));
  }
  auto factory = factory_for_kind(kind);
  if (!factory) return std::unexpected(factory.error());
  if (auto ins = origin_factories_->insert(origin, {*factory, std::move(identity), config}); !ins) {
    DaemonRuntimeError e;
    e.kind = DaemonRuntimeError::Kind::Host;
    e.host = ins.error();
    return std::unexpected(e);
  }
  if (control_) control_->handler->expect(origin, MigrationExpectation{source_node, orchestrator_node});
  // A shutdown may have begun after the first check, so it is tested again once both entries are
  // in place, and they are taken out again in that case.
  if (state_.load(std::memory_order_acquire) == RuntimeState::ShuttingDown) {
    origin_factories_->remove(origin);
    if (control_) control_->handler->forget_expectation(origin);
    return std::unexpected(plain(DaemonRuntimeError::Kind::ShutDown));
  }
  return {};
}

// ---------------------------------------------------------------- handle

std::optional<MigrationPhase> MigrationHandle::phase() const { return control_->handler->phase(origin_); }

Result<void, DaemonRuntimeError> MigrationHandle::wait() { return wait_until(std::nullopt); }

std::optional<SteadyClock::time_point> deadline_after_ms(uint64_t timeout_ms) {
  // A timeout too long to represent waits without a deadline.
  const auto now = SteadyClock::now();
  // room is how many milliseconds can still be added to now. Comparing first keeps the addition
  // from overflowing: 1000 gives a deadline one second ahead, while the largest uint64_t gives
  // none.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::time_point::max() - now);
  if (timeout_ms >= uint64_t(room.count())) return std::nullopt;
  return now + std::chrono::milliseconds(timeout_ms);
}

Result<void, DaemonRuntimeError> MigrationHandle::wait_with_timeout(uint64_t timeout_ms) {
  return wait_until(deadline_after_ms(timeout_ms));
}

// Blocks the calling thread. step() does the work and never sleeps itself; it returns either the
// final result or how long to pause before the next call.
Result<void, DaemonRuntimeError> MigrationHandle::wait_until(std::optional<SteadyClock::time_point> deadline) {
  // Attempts and the retry window belong to this wait, so a second wait on the same handle counts
  // afresh.
  MigrationWait w(*this, deadline);
  for (;;) {
    auto step = w.step();
    if (auto* done = std::get_if<Result<void, DaemonRuntimeError>>(&step)) return std::move(*done);
    std::this_thread::sleep_for(std::get<std::chrono::milliseconds>(step));
  }
}

MigrationWait::MigrationWait(const MigrationHandle& h, std::optional<SteadyClock::time_point> deadline)
    : control_(h.control_),
      options_(h.options_),
      origin_(h.origin_),
      source_(h.source_),
      target_(h.target_),
      deadline_(deadline) {
  // The window opens when the wait is created, not when the migration was started. Without the
  // option there is no retry deadline, and a NotReady outcome is final.
  if (options_.retry_not_ready_ms) {
    retry_deadline_ = SteadyClock::now() + std::chrono::milliseconds(*options_.retry_not_ready_ms);
  }
}

// Advances the wait by one look, in a fixed order: carry out a retry that is due, then follow the
// record while one exists, and read the recorded outcome once it is gone.
MigrationWait::Step MigrationWait::step() {
  using Done = Result<void, DaemonRuntimeError>;
  auto& handler = *control_->handler;
  // Set by the previous step, whose returned delay the caller has slept through by now.
  if (restart_due_) {
    restart_due_ = false;
    // The NotReady outcome of the last attempt must go, or it would be read again as the result of
    // this one.
    control_->clear_outcome(origin_);
    auto again = handler.start_migration(origin_, source_, target_, options_.transport_identity);
    if (!again) return Done(std::unexpected(migration_error(again.error())));
    if (again->empty()) {
      (void)handler.abort(origin_, state_reason("orchestrator returned no retry messages"));
      return Done(std::unexpected(migration_state_failed("orchestrator returned no migration messages on retry")));
    }
    auto to = initial_destination(*again, source_, target_, true);
    if (!to) {
      (void)handler.abort(origin_, state_reason(std::string(kRetryTexts.reason)));
      return Done(std::unexpected(migration_state_failed(std::move(to.error()))));
    }
    handler.note_retry(origin_);
    if (auto sent = control_->send_all(origin_, *to, std::move(*again)); !sent) return Done(std::unexpected(sent.error()));
  }
  // A record at Complete still waits for the target's acknowledgement: a
  // target lost before it ends the record as a failure, not a success.
  if (auto phase = handler.phase(origin_)) {
    if (*phase == MigrationPhase::Complete) {
      // A success already recorded ends the wait even though the record is still there.
      if (auto o = control_->outcome(origin_); o && o->succeeded) return Done{};
    }
    // A node that has shut down sends and hears nothing more, so nothing
    // would ever move the record on: the wait would never end.
    if (auto node = control_->node.lock(); !node || node->is_shut_down()) {
      (void)handler.abort(origin_, state_reason(std::string(mesh::kNodeShutDownText)));
      // Stored so that another wait on this origin reports the same shutdown instead of finding no
      // outcome.
      control_->set_outcome(origin_, MigrationOutcome{false, state_reason(std::string(mesh::kNodeShutDownText))});
      return Done(std::unexpected(migration_state_failed(std::string(mesh::kNodeShutDownText))));
    }
    // The deadline is tested only while a record exists, so a migration that has already ended
    // reports its real outcome even when the deadline has passed.
    if (deadline_ && SteadyClock::now() >= *deadline_) {
      (void)handler.abort(origin_, state_reason("timeout"));
      // Every later wait learns the same end.
      control_->set_outcome(origin_, MigrationOutcome{false, state_reason("timeout")});
      return Done(std::unexpected(
          migration_state_failed("migration timed out in phase Some(" + std::string(phase_title(*phase)) + ")")));
    }
    return kPoll;
  }
  auto outcome = control_->outcome(origin_);
  // A shut-down runtime has let go of the outcomes of ended migrations: it
  // can no longer tell how this one ended.
  if (!outcome && control_->shut_down.load()) {
    DaemonRuntimeError e;
    e.kind = DaemonRuntimeError::Kind::ShutDown;
    return Done(std::unexpected(e));
  }
  // A missing outcome counts as success, which is why the shut-down case has to be sorted out
  // before this line.
  if (!outcome || outcome->succeeded) return Done{};
  const auto& reason = outcome->reason;
  // NotReady is the one reason worth another attempt, and only if the caller asked for retries;
  // other reasons go back as they are.
  if (reason.kind != MigrationFailureReason::Kind::NotReady || !retry_deadline_) {
    return Done(std::unexpected(refused(reason)));
  }
  const auto now = SteadyClock::now();
  // Whichever deadline passes first ends the retries. The stored outcome changes from NotReady to
  // NotReadyTimeout with the attempt count, so later waits see that the retries were given up.
  if ((deadline_ && now >= *deadline_) || now >= *retry_deadline_) {
    MigrationFailureReason gave_up;
    gave_up.kind = MigrationFailureReason::Kind::NotReadyTimeout;
    gave_up.attempts = attempts_;
    control_->set_outcome(origin_, MigrationOutcome{false, gave_up});
    return Done(std::unexpected(refused(gave_up)));
  }
  // The delay doubles per attempt and stops growing at 16 seconds: attempts_ 1 gives 500 ms, 2
  // gives 1000 ms, 6 gives 500 << 5 = 16000 ms, and 7 gives the same.
  const int shift = std::min(std::max<int>(attempts_, 1) - 1, 5);
  // Stops at 255, the most that the one-byte attempts field of NotReadyTimeout can carry.
  if (attempts_ < 255) ++attempts_;
  restart_due_ = true;
  return std::chrono::milliseconds(500LL << shift);
}

namespace {

// Ends a live migration before its cutover and tells its other nodes; past
// the cutover the daemon has left its source and nothing is undone.
Result<void, DaemonRuntimeError> abort_live(MigrationControl& control, uint64_t origin, std::string why) {
  auto& handler = *control.handler;
  // An origin without a record gives an empty phase, which equals neither value, so it goes on to
  // abort and any error from there is returned.
  if (auto p = handler.phase(origin); p == MigrationPhase::Cutover || p == MigrationPhase::Complete) return {};
  // Both are read before the abort, because they come from the record it ends.
  const auto source = handler.source_of(origin);
  const auto target = handler.target_of(origin);
  // The handler records the outcome as it ends the record.
  auto failed = handler.abort(origin, state_reason(std::move(why)));
  if (!failed) return std::unexpected(migration_error(failed.error()));
  auto node = control.node.lock();
  auto bytes = encode_migration_message(*failed);
  // The record has ended here already; with no node left there is nobody to send through, and the
  // call still counts as done.
  if (!node || !bytes) return {};
  // The source first (it keeps serving), then the target (it drops its copy);
  // this node's own part goes through the handler like the others'.
  for (auto to : {source, target}) {
    // Either end may be unknown. The other one is still told, with its own copy of the encoded
    // failure.
    if (!to) continue;
    mesh::MigrationOutgoing out;
    out.emplace_back(*to, *bytes);
    node->migration().dispatch_migration_messages(std::move(out));
  }
  return {};
}

}  // namespace

// Ends whatever is in flight, with why as the reason the waits report. abort_live does nothing
// once the cutover is reached, so those records are aborted directly and no other node is told.
void end_orchestrated_migrations(MigrationControl& control, const std::string& why) {
  for (const auto& m : control.handler->in_flight()) {
    if (m.phase == MigrationPhase::Cutover || m.phase == MigrationPhase::Complete) {
      // Past the cutover the daemon may already serve on the target: only
      // the record goes, with the failure its waits report.
      (void)control.handler->abort(m.daemon_origin, state_reason(why));
    } else {
      (void)abort_live(control, m.daemon_origin, why);
    }
  }
}

// Success does not prove that the migration was stopped: past the cutover abort_live returns
// success without acting, and the real end is learned from a wait.
Result<void, DaemonRuntimeError> MigrationHandle::cancel() {
  return abort_live(*control_, origin_, "cancel requested");
}

// Returns an empty value when the abort went through and the text of the refusal otherwise. The
// phase is looked at here because abort_live reports success past the cutover, where an operator
// needs to hear that nothing was aborted.
std::optional<std::string> DaemonRuntime::abort_migration(uint64_t origin) {
  if (!control_) return std::string("daemon runtime is not on a mesh node");
  if (auto p = control_->handler->phase(origin); p == MigrationPhase::Cutover || p == MigrationPhase::Complete) {
    return "migration " + hex_u64(origin) + " is past cutover";
  }
  auto r = abort_live(*control_, origin, "aborted by operator");
  if (!r) return r.error().display();
  return std::nullopt;
}

}  // namespace orv::compute
