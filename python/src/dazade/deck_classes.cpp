// DeckClient, AdminCommands, IceCommands, IceProposal, SimulatedIceProposal
// and AuditQuery.
#include <string>

#include "common/async.h"
#include "core/awaitable.h"
#include "core/convert.h"
#include "core/error_envelopes.h"
#include "core/function.h"
#include "core/gil.h"
#include "core/list_arguments.h"
#include "dazade/json_out.h"
#include "dazade/dazade_family.h"

namespace orv::py::dazade {

// Binds the deck client and its command, proposal and audit objects to Python. A DeckClient hands
// its shared core client to the objects it creates, so they work on the same core. Admin commands
// go straight to the loop's queue, while ICE commands build a proposal that must pass through
// simulate and then commit, each of which empties the object it is called on. Blocking classes
// release the interpreter lock around core calls; their async siblings share the command code and
// return awaitables instead. Audit queries collect a filter first and read records when collected
// or streamed.
void register_operator_classes(ModuleBuilder& m);
void register_stream_classes(ModuleBuilder& m);

namespace {

namespace core = orv::dazade;
using orv::identity::EntityKeypair;

// Stops a DazaDE runtime without holding the interpreter lock: its loop
// may be waiting to hand a result to Python, and the wait is bounded.
void shutdown_released(const std::shared_ptr<core::DazaDeRuntime>& rt, Result<core::ShutdownResult, core::DazaDeError>* out) {
  auto run = [&] {
    auto r = rt->shutdown();
    if (out) *out = std::move(r);
  };
  // The lock can be released only by a thread that holds it and while the interpreter still works.
  // This can run from a destructor, where neither is certain, and then the shutdown runs directly.
  if (gil_held() && interpreter_usable()) {
    AllowThreads released;
    run();
  } else {
    run();
  }
}

struct DeckValue {
  CoreClient core;
  std::shared_ptr<core::DazaDeRuntime> dazade;  // standalone clients only; emptied by close()
  DeckValue(CoreClient c, std::shared_ptr<core::DazaDeRuntime> d) : core(std::move(c)), dazade(std::move(d)) {}
  // Declaring a destructor suppresses the implicit move, so it is asked for here. Moving a
  // shared_ptr leaves the source empty, which is why the destructor of a moved-from DeckValue does
  // not stop the runtime that now belongs to the new one.
  DeckValue(DeckValue&&) = default;
  ~DeckValue() {
    // Covers a standalone client that was never closed. No result is asked for, because a
    // destructor has nobody to report a failed shutdown to.
    if (dazade) shutdown_released(std::exchange(dazade, nullptr), nullptr);
  }
};

// The same commands serve the blocking and the awaitable classes.
struct CommandsValue {
  CoreClient core;
  // Read by submit() and proposal(), which return an awaitable or an async proposal when it is
  // set. It must agree with the class the value is created under; the make_ functions at the end
  // pair the two.
  bool async = false;
};

// A proposal before simulation. The action is present until simulate() takes it, and an empty
// optional is the mark of a consumed proposal. The issue time is fixed when the factory runs and
// travels on unchanged into the simulated object and its signing payload.
struct ProposalValue {
  CoreClient core;
  std::optional<core::IceAction> action;
  uint64_t issued_at_ms = 0;
};

// A simulated proposal waiting for signatures. commit() empties the action and sets committed, but
// the blast radius and the issue time stay, so the preview and the hash can still be read after
// the commit.
struct SimulatedValue {
  CoreClient core;
  core::BlastRadius blast;
  std::optional<core::IceAction> action;
  uint64_t issued_at_ms = 0;
  bool committed = false;
};

struct AuditQueryValue {
  CoreClient core;
  core::AuditFilter filter;
};

// The functions below name these objects long before they are defined. A const object at namespace
// scope would be defined on the spot without extern, so the keyword is what makes these plain
// declarations.
extern const Class<DeckValue> deck_cls;
extern const Class<CommandsValue> admin_cls;
extern const Class<CommandsValue> ice_cls;
extern const Class<CommandsValue> async_admin_cls;
extern const Class<CommandsValue> async_ice_cls;
extern const Class<ProposalValue> proposal_cls;
extern const Class<SimulatedValue> simulated_cls;
extern const Class<AuditQueryValue> audit_cls;

// Integer division drops the part below a millisecond: 1,500,999,999 ns gives 1500 ms.
uint64_t wall_ms() { return unix_now_ns() / 1'000'000; }

// PyDict_SetItemString takes its own reference instead of stealing one, so the caller's Ref still
// owns and releases its share. That is what makes it correct to pass a temporary from to_python.
void set(PyObject* d, const char* key, const Ref& v) { check(PyDict_SetItemString(d, key, v.get())); }

// The receipt in the form handed to Python by the blocking and the awaitable commits alike. If an
// insertion fails, the exception leaves through d, which releases the half-built dict.
Ref commit_dict(const core::ChainCommit& c) {
  Ref d = take(PyDict_New());
  check(PyDict_SetItemString(d.get(), "commit_id", to_python(c.commit_id).get()));
  check(PyDict_SetItemString(d.get(), "operator_id", to_python(c.operator_id).get()));
  check(PyDict_SetItemString(d.get(), "event_kind", to_python(c.event_kind).get()));
  check(PyDict_SetItemString(d.get(), "committed_at_ms", to_python(c.committed_at_ms).get()));
  return d;
}

}  // namespace

// Builds the two nested count dicts first and then links them into the outer one. The keys are the
// interface Python callers see, so renaming a core field must not change them.
Ref summary_dict(const core::StatusSummary& s) {
  Ref peers = take(PyDict_New());
  set(peers.get(), "healthy", to_python(s.peers_healthy));
  set(peers.get(), "degraded", to_python(s.peers_degraded));
  set(peers.get(), "unreachable", to_python(s.peers_unreachable));
  set(peers.get(), "unknown", to_python(s.peers_unknown));
  Ref daemons = take(PyDict_New());
  set(daemons.get(), "running", to_python(s.daemons_running));
  set(daemons.get(), "starting", to_python(s.daemons_starting));
  set(daemons.get(), "stopping", to_python(s.daemons_stopping));
  set(daemons.get(), "stopped", to_python(s.daemons_stopped));
  set(daemons.get(), "backing_off", to_python(s.daemons_backing_off));
  set(daemons.get(), "crash_looping", to_python(s.daemons_crash_looping));
  Ref d = take(PyDict_New());
  set(d.get(), "peers", peers);
  set(d.get(), "daemons", daemons);
  set(d.get(), "replica_chains", to_python(s.replica_chains));
  set(d.get(), "avoid_list_entries", to_python(s.avoid_list_entries));
  set(d.get(), "recently_emitted_count", to_python(s.recently_emitted_count));
  set(d.get(), "recent_failure_count", to_python(s.recent_failure_count));
  set(d.get(), "admin_audit_ring_depth", to_python(s.admin_audit_ring_depth));
  set(d.get(), "freeze_remaining_ms", to_python(s.freeze_remaining_ms));
  set(d.get(), "local_maintenance_active", to_python(s.local_maintenance_active));
  return d;
}

namespace {

// The registry given to a deck constructor is the cluster's policy: the
// client checks ICE signatures against it before it submits, and the loop
// checks every signed and ICE commit against it with the deck's signature
// threshold. Without one nothing verifies them and the audit says so. The
// first deck to give the loop a policy sets it for the loop's life: a deck
// attached later checks against its own registry, but cannot weaken the
// loop's rule or end its cooldown.
std::shared_ptr<const core::OperatorRegistry> registry_argument(Args& a, size_t i) {
  if (!a.present(i)) return nullptr;
  // The registry is taken as it stands at this moment. The client and the loop's verifier work
  // from that snapshot, so the mutable Python table and its mutex are not involved when signatures
  // are checked.
  return std::make_shared<const core::OperatorRegistry>(a.borrow(i, operator_registry_class())->snapshot());
}

void install_policy(core::DazaDeRuntime& rt, const std::shared_ptr<const core::OperatorRegistry>& registry,
                    const core::DeckClientConfig& cfg) {
  // The verifier gets its own registry object and the threshold from the deck configuration. The
  // result is dropped, so a runtime that already has a policy does not make the construction of a
  // later deck fail.
  if (registry) (void)rt.install_verifier(std::make_shared<core::AdminVerifier>(*registry, cfg.ice_signature_threshold));
}

}  // namespace

StandaloneDeck standalone_deck(Args& a) {
  Bytes seed = a.get<Bytes>(0);
  // The converted values are thrown away; the point is the type check. Doing it for both dict
  // arguments here means a wrong type is reported before the seed's length is judged and before
  // any key is read.
  for (size_t i : {size_t{1}, size_t{2}}) {
    (void)a.get<std::optional<Dict>>(i);
  }
  // Must stand before the fixed-size span below, whose constructor requires exactly 32 elements;
  // any other length there is undefined behaviour.
  if (seed.size() != 32) {
    throw deck_sdk_error("invalid_argument",
                         "operator_seed must be exactly 32 bytes; got " + std::to_string(seed.size()));
  }
  // An omitted argument arrives as a null pointer, which the reader treats like None and answers
  // with the defaults.
  core::DazaDeConfig dcfg = dazade_config_from_dict(a.raw(1));
  core::DeckClientConfig cfg = deck_config_from_dict(a.raw(2));
  std::shared_ptr<const core::OperatorRegistry> registry = registry_argument(a, 3);
  auto keypair = std::make_shared<const EntityKeypair>(EntityKeypair::from_seed(std::span<const uint8_t, 32>(seed.data(), 32)));
  // Comes after the arguments have been converted and the configuration validated, so a refused
  // argument does not leave a started runtime behind.
  auto rt = core::DazaDeRuntime::start(dcfg, std::make_shared<core::LoggingDispatcher>());
  // Installed before the client exists, so no commit from this deck can reach the loop ahead of
  // its policy.
  install_policy(*rt, registry, cfg);
  auto client = std::make_shared<core::DeckClient>(rt, std::move(keypair), cfg, std::move(registry));
  return StandaloneDeck{std::move(client), std::move(rt)};
}


namespace {

// ---- DeckClient

Ref deck_new(PyTypeObject* subtype, Args& a) {
  StandaloneDeck d = standalone_deck(a);
  return deck_cls.create(subtype, DeckValue{std::move(d.core), std::move(d.dazade)});
}

Ref deck_from_dazade(Args& a) {
  std::shared_ptr<const EntityKeypair> keypair;
  core::DeckClientConfig cfg;
  std::shared_ptr<const core::OperatorRegistry> registry;
  // The lambda fills the three variables above while running_sdk still holds the SDK. It runs
  // before the check for a consumed SDK, so a wrong identity or config is reported first even when
  // the SDK is already shut down. Within it the order is identity, config type, config values,
  // registry, and the first failure wins.
  auto sdk = running_sdk(a.raw(0), [&] {
    keypair = a.borrow(1, operator_identity_class())->keypair;  // names `identity` when refused
    (void)a.get<std::optional<Dict>>(2);
    cfg = deck_config_from_dict(a.raw(2));
    registry = registry_argument(a, 3);
  });
  // Attached: the SDK's owner ends the runtime; close() leaves it alone.
  // The SDK's loop is the one that applies this deck's commits, so it takes
  // the deck's policy too.
  install_policy(*sdk->runtime(), registry, cfg);
  auto client = std::make_shared<core::DeckClient>(sdk->runtime(), std::move(keypair), cfg, std::move(registry));
  return deck_cls.create(DeckValue{std::move(client), nullptr});
}

Ref deck_identity(Shared<DeckValue>& self, Args&) { return make_operator_identity(self->core->identity()); }

Ref deck_close(Exclusive<DeckValue>& self, Args&) {
  // The pointer is taken out before the shutdown starts. A second close() therefore finds null and
  // returns, and the destructor has nothing left to stop. This also holds when the shutdown fails:
  // the error is raised once and not again by later calls.
  auto rt = std::exchange(self->dazade, nullptr);
  if (!rt) return none();
  // Starts as a success only because the variable needs a value; shutdown_released overwrites it
  // through the pointer.
  Result<core::ShutdownResult, core::DazaDeError> r = core::ShutdownResult{};
  shutdown_released(rt, &r);
  if (!r) throw deck_sdk_error("shutdown_failed", "runtime shutdown failed: " + r.error().message);
  return none();
}

Ref deck_admin(Shared<DeckValue>& self) { return make_admin_commands(self->core); }
Ref deck_ice(Shared<DeckValue>& self) { return make_ice_commands(self->core); }
Ref deck_audit(Shared<DeckValue>& self, Args&) { return make_audit_query(self->core); }
Ref deck_snapshots(Shared<DeckValue>& self, Args&) {
  // The stream gets the shared core and not the deck object, so it does not depend on the Python
  // DeckClient staying alive. The polling pace comes from the deck configuration.
  return make_stream(core::DeckStream(self->core, core::DeckStream::Kind::Snapshot,
                                      self->core->config().snapshot_poll_interval_ms));
}
Ref deck_summary_stream(Shared<DeckValue>& self, Args&) {
  return make_stream(core::DeckStream(self->core, core::DeckStream::Kind::Summary,
                                      self->core->config().snapshot_poll_interval_ms));
}
Ref deck_subscribe_logs(Shared<DeckValue>& self, Args& a) {
  (void)a.get<std::optional<Dict>>(0);
  // The discarded conversion above has already refused anything that is neither a dict nor None.
  // The filter reader then works on the raw argument, which is null when the caller gave none.
  return make_stream(core::DeckStream::logs(self->core, log_filter_from_dict(a.raw(0))));
}
Ref deck_subscribe_failures(Shared<DeckValue>& self, Args& a) {
  // An omitted since_seq reads as 0, the same as passing 0 explicitly.
  return make_stream(core::DeckStream::failures(self->core, a.get_or<uint64_t>(0, 0)));
}
Ref deck_status(Shared<DeckValue>& self, Args&) { return to_python(self->core->status()->to_json()); }


Ref deck_status_summary(Shared<DeckValue>& self, Args&) { return summary_dict(self->core->status_summary()); }

PyObject* deck_repr(PyObject* self) {
  // The interpreter calls this slot directly as a C function, and a C++ exception must not unwind
  // into it. The body therefore runs inside entry, as in the other repr functions here.
  return entry([&] { return to_python("DeckClient(operator_id=" + hex_id(deck_cls.borrow(self)->core->operator_id()) + ")"); });
}

// Objects of one source file are initialised from top to bottom. The declarations therefore come
// first, then the tables, then the class object that reads kDeckNew.doc. Taking the address of
// deck_cls before its definition is fine, since only the address is stored.
const ConstructorDecl<DeckValue> kDeckNew{
    &deck_cls,
    "DeckClient(operator_seed, dazade_config=None, deck_config=None, operator_registry=None)\n--\n\n"
    "The operator-facing handle to the cluster's admin, snapshot, log and audit surfaces. Built with "
    "`DeckClient(...)` for the standalone operator-only mode, in which the client starts and owns the supervisor "
    "(close() drains it), or with `from_dazade(sdk, identity)` against an externally managed `DazaDeDaemonSdk`. "
    "Its awaitable equivalent `AsyncDeckClient` shares the same core client, with an awaitable `close`, "
    "asynchronous iteration over the snapshot and status streams, and an `admin` that returns "
    "`AsyncAdminCommands`. With operator_registry, ICE commits are checked against that policy by the client and "
    "by the loop; without one, nothing verifies their signatures and the audit records them Unverified. Admin "
    "commands are not signed either way.",
    deck_new};
const StaticMethodDecl kFromDazade{
    "DeckClient", "from_dazade",
    "from_dazade(sdk, identity, config=None, operator_registry=None)\n--\n\nBuilds the client against a running "
    "DazaDeDaemonSdk and reuses the SDK's runtime, so that streams and admin commits run on the same scheduler as "
    "the supervisor; close() leaves the SDK's DazaDE instance to the SDK's owner. With operator_registry, ICE "
    "commits are checked against that policy by the client and, unless an earlier deck gave the SDK's loop a "
    "policy, the loop checks every signed and ICE commit against it for the rest of its life; while the loop has "
    "no policy, nothing verifies their signatures and the audit records them Unverified. Admin commands are not "
    "signed either way.",
    deck_from_dazade};
const MethodDecl<DeckValue> kIdentity{&deck_cls, "identity",
                                      "identity($self)\n--\n\nThe operator identity bound to this client.",
                                      deck_identity};
const ExclusiveMethodDecl<DeckValue> kClose{
    &deck_cls, "close",
    "close($self)\n--\n\nTears down the private supervisor runtime if this client owns one (built with "
    "`DeckClient(seed, ...)`); does nothing for a client built with `from_dazade` against an externally managed "
    "`DazaDeDaemonSdk`, whose owner calls the SDK's own `shutdown()`. Idempotent: later calls return without "
    "raising.",
    deck_close};
const MethodDecl<DeckValue> kStatus{&deck_cls, "status",
                                    "status($self)\n--\n\nThe latest published DazaDE status document as JSON.",
                                    deck_status};
const MethodDecl<DeckValue> kStatusSummary{&deck_cls, "status_summary",
                                           "status_summary($self)\n--\n\nThe rolled-up view of the latest status.",
                                           deck_status_summary};
const MethodDecl<DeckValue> kAudit{&deck_cls, "audit",
                                   "audit($self)\n--\n\nAn audit query builder over the in-memory admin-audit ring: chain "
                                   "`.recent(n)`, `.by_operator(op_id)`, `.between(start_ms, end_ms)`, "
                                   "`.force_only()`, `.since(seq)`, then call `.collect()` for a list or "
                                   "`.stream()` for a sync iterator.",
                                   deck_audit};
const GetterDecl<DeckValue> kAdmin{&deck_cls, "admin",
                                   "Typed admin-event surface. Each method commits an\n`AdminEvent` variant + returns a "
                                   "`ChainCommit` dict.",
                                   deck_admin};
const GetterDecl<DeckValue> kIce{&deck_cls, "ice",
                                 "The break-glass surface: its factories produce IceProposal objects, each of which "
                                 "must be simulated before it can be committed.",
                                 deck_ice};

const MethodDecl<DeckValue> kSnapshots{&deck_cls, "snapshots",
                                       "snapshots($self)\n--\n\nA live stream of status documents (JSON strings).",
                                       deck_snapshots};
const MethodDecl<DeckValue> kSummaryStream{&deck_cls, "status_summary_stream",
                                           "status_summary_stream($self)\n--\n\nA live stream of status-summary "
                                           "dicts, one per change.",
                                           deck_summary_stream};
const MethodDecl<DeckValue> kSubscribeLogs{&deck_cls, "subscribe_logs",
                                           "subscribe_logs($self, filter=None)\n--\n\nA live stream of daemon log "
                                           "records (dicts) narrowed by an optional filter dict with min_level, "
                                           "daemon_id, node_id and since_seq. The stream polls the log ring, which "
                                           "keeps the latest 2048 lines: lines pushed out between two polls are "
                                           "never delivered, and show as a jump in seq.",
                                           deck_subscribe_logs};
const MethodDecl<DeckValue> kSubscribeFailures{&deck_cls, "subscribe_failures",
                                               "subscribe_failures($self, since_seq=0)\n--\n\nA live stream of "
                                               "executor failure records (dicts) after since_seq. The stream polls "
                                               "the failure ring, which keeps the latest 256 records: records pushed "
                                               "out between two polls are never delivered, and show as a jump in "
                                               "seq.",
                                               deck_subscribe_failures};
// Python walks this array up to the terminating entry, so kMethodEnd must stay last. A declaration
// above that is not listed here does not become a method of the class. The array must also outlive
// the type, which its static storage ensures.
PyMethodDef deck_methods[] = {static_method<kFromDazade>(), method<kIdentity>(),       method<kClose>(),          method<kStatus>(),
                              method<kStatusSummary>(),  method<kAudit>(),          method<kSnapshots>(),
                              method<kSummaryStream>(),  method<kSubscribeLogs>(),  method<kSubscribeFailures>(),
                              kMethodEnd};
PyGetSetDef deck_getset[] = {getter<kAdmin>(), getter<kIce>(), kGetSetEnd};
PyType_Slot deck_slots[] = {constructor<kDeckNew>(), {Py_tp_repr, reinterpret_cast<void*>(&deck_repr)}, {0, nullptr}};
const Class<DeckValue> deck_cls(
    {.name = "orv._orv.DeckClient", .doc = kDeckNew.doc, .methods = deck_methods, .getset = deck_getset, .slots = deck_slots});

// ---- AdminCommands

// A deck made before fork() hands its commits to a loop whose threads live
// in the parent: nothing would read them, and the receipt would promise what
// never happens.
void refuse_in_forked_child(const CoreClient& c) {
  if (c->runtime()->inherited_through_fork()) throw runtime_error(kRuntimeOfParentProcess);
}

Ref submit(const CommandsValue& self, core::AdminEvent e, std::string_view kind) {
  const CoreClient& c = self.core;
  refuse_in_forked_child(c);
  // The coroutine lambda captures nothing and takes its data as parameters. Parameters are moved
  // into the coroutine's own frame, whereas captures would stay in the temporary lambda object,
  // which is gone before the coroutine finishes.
  if (self.async) {
    // A full source queue is a wait, and a cancelled wait hands nothing
    // over: the queue is tried again after each short sleep, which is where
    // a cancellation lands.
    return spawn_awaitable(
        [](CoreClient core, core::AdminEvent event, std::string label)
            -> asio::awaitable<Result<core::ChainCommit, core::DazaDeError>> {
          auto pause = std::chrono::milliseconds(1);
          for (;;) {
            // An empty answer means the queue was full and the loop goes round again. Any other
            // answer ends it, errors included. The event is passed without being moved, because
            // the next attempt needs it intact.
            if (auto r = core->try_submit_admin(event, label)) co_return std::move(*r);
            co_await orv::sleep_for(pause);
            // The wait doubles up to a ceiling: 1, 2, 4, 8, 16 and then 20 ms for each further
            // attempt, since 32 would exceed the limit.
            pause = std::min(pause * 2, std::chrono::milliseconds(20));
          }
        }(c, std::move(e), std::string(kind)),
        [](Result<core::ChainCommit, core::DazaDeError> r) {
          if (!r) throw deck_error(r.error());
          return commit_dict(*r);
        });
  }
  // Declared outside the block so the outcome can be examined once the lock is back. Raising an
  // error and building the dict both touch Python objects and must not happen while the lock is
  // released.
  Result<core::ChainCommit, core::DazaDeError> r;
  {
    // A full queue makes this call wait. Keeping the lock meanwhile would stall the other Python
    // threads, and the loop too if it needs the lock before it can make room.
    AllowThreads released;
    r = c->submit_admin(e, kind);
  }
  if (!r) throw deck_error(r.error());
  return commit_dict(*r);
}

// Serves the commands whose only argument is a node id. The template parameter picks both the
// event and its label, so the two cannot drift apart: with Cordon it submits node_event(Cordon,
// node) under the label of Cordon.
template <core::AdminEventKind K>
Ref node_command(Shared<CommandsValue>& self, Args& a) {
  const uint64_t node = a.get<uint64_t>(0);
  return submit(*self, core::AdminEvent::node_event(K, node), core::event_kind_label(K));
}

Ref enter_maintenance(Shared<CommandsValue>& self, Args& a) {
  const uint64_t node = a.get<uint64_t>(0);
  auto ms = a.get<std::optional<uint64_t>>(1);
  std::optional<core::Duration> d;
  // None leaves the duration empty, which is a different request from 0: a given 0 still sets the
  // duration. The event therefore tells "no deadline given" from "a deadline of zero".
  if (ms) d = core::duration_from_ms(*ms);
  return submit(*self, core::AdminEvent::enter_maintenance(node, d), "enter_maintenance");
}

Ref drain(Shared<CommandsValue>& self, Args& a) {
  const uint64_t node = a.get<uint64_t>(0);
  const uint64_t ms = a.get<uint64_t>(1);
  return submit(*self, core::AdminEvent::drain(node, core::duration_from_ms(ms)), "drain");
}

Ref drop_replicas(Shared<CommandsValue>& self, Args& a) {
  const uint64_t node = a.get<uint64_t>(0);
  std::vector<uint64_t> chains;
  // Errors raised inside carry the argument's name, so a bad element is reported as belonging to
  // chains. A missing argument is passed to the check as None. Ids are kept in the order given and
  // duplicates are not removed, and an empty list leads to an event with no chains.
  with_argument_note("chains", [&] {
    check_sequence(a.raw(1) ? a.raw(1) : Py_None);
    for_each_item(a.raw(1), [&](PyObject* item) { chains.push_back(from_python<uint64_t>(item)); });
  });
  return submit(*self, core::AdminEvent::drop_replicas(node, std::move(chains)), "drop_replicas");
}

// One method table per class: the blocking and the awaitable commands share
// their methods, which tell the two apart by CommandsValue::async.
#define ORV_ADMIN_TABLE(P, cls, DRAIN_DOC, ENTER_DOC, ...) \
const MethodDecl<CommandsValue> P##EnterMaintenance{&cls, "enter_maintenance", \
                                                  "enter_maintenance($self, node, drain_for_ms=None)\n--\n\n" ENTER_DOC, \
                                                  enter_maintenance}; \
const MethodDecl<CommandsValue> P##ExitMaintenance{&cls, "exit_maintenance", "exit_maintenance($self, node)\n--\n\n", \
                                                 node_command<core::AdminEventKind::ExitMaintenance>}; \
const MethodDecl<CommandsValue> P##Drain{&cls, "drain", "drain($self, node, drain_for_ms)\n--\n\n" DRAIN_DOC, drain}; \
const MethodDecl<CommandsValue> P##Cordon{&cls, "cordon", "cordon($self, node)\n--\n\n", \
                                        node_command<core::AdminEventKind::Cordon>}; \
const MethodDecl<CommandsValue> P##Uncordon{&cls, "uncordon", "uncordon($self, node)\n--\n\n", \
                                          node_command<core::AdminEventKind::Uncordon>}; \
const MethodDecl<CommandsValue> P##RestartAll{&cls, "restart_all_daemons", "restart_all_daemons($self, node)\n--\n\n", \
                                            node_command<core::AdminEventKind::RestartAllDaemons>}; \
const MethodDecl<CommandsValue> P##ClearAvoid{&cls, "clear_avoid_list", "clear_avoid_list($self, node)\n--\n\n", \
                                            node_command<core::AdminEventKind::ClearAvoidList>}; \
const MethodDecl<CommandsValue> P##DropReplicas{&cls, "drop_replicas", "drop_replicas($self, node, chains)\n--\n\n", \
                                              drop_replicas}; \
const MethodDecl<CommandsValue> P##Invalidate{&cls, "invalidate_placement", "invalidate_placement($self, node)\n--\n\n", \
                                            node_command<core::AdminEventKind::InvalidatePlacement>}; \
PyMethodDef P##_methods[] = {method<P##Drain>(),        method<P##EnterMaintenance>(), method<P##ExitMaintenance>(), \
                               method<P##Cordon>(),       method<P##Uncordon>(),         method<P##DropReplicas>(), \
                               method<P##Invalidate>(),   method<P##RestartAll>(),       method<P##ClearAvoid>(), \
                               __VA_ARGS__ kMethodEnd};

// Does nothing at all: no submission, no event loop, no future.
Ref admin_helper(Shared<CommandsValue>&, Args&) { return none(); }
const MethodDecl<CommandsValue> kAdminHelper{&async_admin_cls, "_admin_helper", "_admin_helper($self)\n--\n\n",
                                             admin_helper};

#define ORV_DRAIN_DOC \
  "Drain a node \u2014 start draining workloads. `drain_for_ms` is\nthe maximum drain duration in milliseconds (substrate\n" \
  "honors this as a deadline)."
#define ORV_ENTER_DOC \
  "Enter maintenance mode on a node. `drain_for_ms = None`\nuses substrate-default deadline; pass `int` ms for an\n" \
  "explicit deadline."
// The first parameter is pasted into the generated names: admin yields adminDrain and
// admin_methods, async_admin yields async_adminDrain and async_admin_methods. Each declaration
// stores the address of one class, so the two classes cannot share a set. The trailing arguments
// land just before kMethodEnd, which is why the async call ends its extra entry with a comma, and
// why none are needed for the blocking one.
ORV_ADMIN_TABLE(admin, admin_cls, ORV_DRAIN_DOC, ORV_ENTER_DOC)
ORV_ADMIN_TABLE(async_admin, async_admin_cls, "", "", method<kAdminHelper>(), )
#undef ORV_DRAIN_DOC
#undef ORV_ENTER_DOC
#undef ORV_ADMIN_TABLE

const Class<CommandsValue> admin_cls({.name = "orv._orv.AdminCommands",
                                      .doc = "Typed admin-event surface: one method per admin event variant, each "
                                             "returning a ChainCommit dict for audit correlation. The commands are "
                                             "not signed yet. A receipt says that the DazaDE loop's queue took the "
                                             "event, not that the loop applied it: a refusal (a cluster freeze, for "
                                             "one) shows only in the admin audit.\n\nAsync equivalent: "
                                             ":class:`AsyncAdminCommands`.",
                                      .methods = admin_methods});
const Class<CommandsValue> async_admin_cls(
    {.name = "orv._orv.AsyncAdminCommands",
     .doc = "The async sibling of AdminCommands over the same core client: each method commits an AdminEvent and "
            "returns an awaitable resolving to the same chain-commit dict, the receipt of the hand-over to the loop (its "
            "verdict is in the admin audit).\n\nSync equivalent: :class:`AdminCommands`.",
     .methods = async_admin_methods});

// ---- IceCommands and proposals

Ref proposal(const CommandsValue& c, core::AdminEvent e) {
  // The event must be one that IceAction::from_event accepts, because this branch dereferences the
  // result; the factories below pass just the ICE events. Both branches stamp the time here, so
  // the age of a proposal counts from the factory call and not from simulate() or commit().
  if (c.async) return make_async_proposal(c.core, *core::IceAction::from_event(std::move(e)), wall_ms());
  return proposal_cls.create(ProposalValue{c.core, core::IceAction::from_event(std::move(e)), wall_ms()});
}

Ref freeze_cluster(Shared<CommandsValue>& s, Args& a) {
  return proposal(*s, core::AdminEvent::freeze_cluster(core::duration_from_ms(a.get<uint64_t>(0))));
}
Ref thaw_cluster(Shared<CommandsValue>& s, Args&) { return proposal(*s, core::AdminEvent::thaw_cluster()); }

Ref flush_avoid_lists(Shared<CommandsValue>& s, Args& a) {
  // The dict is borrowed from the call's arguments, which outlive this function, so the lookups
  // below need no reference of their own.
  PyObject* d = a.get<Dict>(0).obj;
  auto get = [&](const char* key) { return dict_lookup(d, key); };
  auto bad = [](const std::string& msg) { return deck_sdk_error("invalid_avoid_scope", msg); };
  PyObject* kind = get("kind");
  if (kind == nullptr) throw bad("scope dict missing required key 'kind'");
  std::string k;
  try {
    k = std::string(from_python<std::string_view>(kind));
  } catch (Error& e) {
    throw bad("scope.kind must be string: " + error_text(e));
  }
  // Called only from the branch that needs the id. A missing node is therefore an error for scope
  // "local" but not for "global", and keys that do not belong to the chosen kind are ignored.
  auto id_of = [&](const char* key, const char* missing) {
    PyObject* v = get(key);
    if (v == nullptr) throw bad(missing);
    try {
      return from_python<uint64_t>(v);
    } catch (Error& e) {
      throw bad(std::string(key) + " must be int: " + error_text(e));
    }
  };
  core::FlushScope scope;
  // Each kind is accepted in two exact spellings, so "on_peer" and "OnPeer" match while "ON_PEER"
  // is refused. {"kind": "on_peer", "peer": 7} gives the scope OnPeer with id 7; a global scope
  // has no id and carries 0.
  if (k == "local" || k == "Local") {
    scope = {core::FlushScopeKind::Local, id_of("node", "scope 'local' requires 'node' int")};
  } else if (k == "on_peer" || k == "OnPeer") {
    scope = {core::FlushScopeKind::OnPeer, id_of("peer", "scope 'on_peer' requires 'peer' int")};
  } else if (k == "global" || k == "Global") {
    scope = {core::FlushScopeKind::Global, 0};
  } else {
    std::string quoted;
    // The rejected text goes through the JSON writer, so quotes and control characters in it are
    // escaped and cannot garble the error message.
    core::JsonOut(quoted).str(k);
    throw bad("scope.kind must be 'global' | 'local' | 'on_peer'; got " + quoted);
  }
  return proposal(*s, core::AdminEvent::flush_avoid_lists(scope));
}

Ref force_evict_replica(Shared<CommandsValue>& s, Args& a) {
  // Read in a statement of its own because C++ does not fix the order in which call arguments are
  // evaluated. This way a bad chain is reported before a bad victim. force_cutover does the same.
  const uint64_t chain = a.get<uint64_t>(0);
  return proposal(*s, core::AdminEvent::force_evict_replica(chain, a.get<uint64_t>(1)));
}
Ref force_restart_daemon(Shared<CommandsValue>& s, Args& a) {
  const uint64_t id = a.get<uint64_t>(0);
  // Copied into a string that can be moved into the event, because the view points into the Python
  // str and the event may outlive it.
  std::string name(a.get<std::string_view>(1));
  return proposal(*s, core::AdminEvent::force_restart_daemon({id, std::move(name)}));
}
Ref force_cutover(Shared<CommandsValue>& s, Args& a) {
  const uint64_t chain = a.get<uint64_t>(0);
  return proposal(*s, core::AdminEvent::force_cutover(chain, a.get<uint64_t>(1)));
}
Ref kill_migration(Shared<CommandsValue>& s, Args& a) {
  return proposal(*s, core::AdminEvent::kill_migration(a.get<uint64_t>(0)));
}

// As above: the factories build blocking or awaitable proposals.
#define ORV_ICE_TABLE(P, cls, RESTART_DOC) \
const MethodDecl<CommandsValue> P##Freeze{&cls, "freeze_cluster", "freeze_cluster($self, ttl_ms)\n--\n\n", \
                                        freeze_cluster}; \
const MethodDecl<CommandsValue> P##Thaw{&cls, "thaw_cluster", "thaw_cluster($self)\n--\n\n", thaw_cluster}; \
const MethodDecl<CommandsValue> P##Flush{&cls, "flush_avoid_lists", "flush_avoid_lists($self, scope)\n--\n\n", \
                                       flush_avoid_lists}; \
const MethodDecl<CommandsValue> P##Evict{&cls, "force_evict_replica", \
                                       "force_evict_replica($self, chain, victim)\n--\n\n", force_evict_replica}; \
const MethodDecl<CommandsValue> P##Restart{&cls, "force_restart_daemon", \
                                         "force_restart_daemon($self, id, name)\n--\n\n" RESTART_DOC, \
                                         force_restart_daemon}; \
const MethodDecl<CommandsValue> P##Cutover{&cls, "force_cutover", "force_cutover($self, chain, target)\n--\n\n", \
                                         force_cutover}; \
const MethodDecl<CommandsValue> P##Kill{&cls, "kill_migration", "kill_migration($self, migration)\n--\n\n", \
                                      kill_migration}; \
PyMethodDef P##_methods[] = {method<P##Freeze>(), method<P##Flush>(),   method<P##Evict>(), method<P##Restart>(), \
                             method<P##Cutover>(), method<P##Kill>(),   method<P##Thaw>(),  kMethodEnd};

// Works like the admin table: one set of declarations per class, with the method bodies shared.
// The bodies end in proposal(), which looks at CommandsValue::async to decide which kind of object
// to build, so the blocking and the awaitable class take the same arguments.
ORV_ICE_TABLE(ice, ice_cls,
              "Proposes force-restarting a daemon: id is the registry-local daemon id, name the name the daemon "
              "reports. Applied, it clears the restart backoff the loop keeps for that daemon; it sends the "
              "daemon no control event.")
ORV_ICE_TABLE(async_ice, async_ice_cls, "")
#undef ORV_ICE_TABLE

const Class<CommandsValue> ice_cls(
    {.name = "orv._orv.IceCommands", .methods = ice_methods});
const Class<CommandsValue> async_ice_cls(
    {.name = "orv._orv.AsyncIceCommands",
     .doc = "The async sibling of IceCommands. The factories stay synchronous because they only build a proposal "
            "husk locally; the awaitable work happens in simulate() and commit().\n\nSync equivalent: "
            ":class:`IceCommands`.",
     .methods = async_ice_methods});

Ref simulate(Exclusive<ProposalValue>& self, Args&) {
  if (!self->action) throw deck_sdk_error("already_simulated", "IceProposal was already consumed by simulate()");
  // Taken out before the simulation runs, so the proposal counts as consumed even if the core
  // throws. The caller then needs a new proposal, which also gets a fresh issue time.
  core::IceAction action = *std::exchange(self->action, std::nullopt);
  core::SimulatedIceProposal sim = [&] {
    // Released just for the core call and taken back when the lambda returns, before the Python
    // object is created. The exclusive use of self lasts throughout, so another thread that gets
    // the lock cannot simulate the same proposal.
    AllowThreads released;
    return self->core->simulate(action, self->issued_at_ms);
  }();
  // The action was passed on without being moved so that it can be stored here. The original issue
  // time goes along with it, as signers and verifier must work from the same value.
  return simulated_cls.create(SimulatedValue{self->core, std::move(sim.blast_radius), action, self->issued_at_ms, false});
}

Ref proposal_issued_at(Shared<ProposalValue>& self) { return to_python(self->issued_at_ms); }

PyObject* proposal_repr(PyObject* self) {
  return entry([&] {
    // One borrow serves both fields, so the text describes a single state of the object.
    auto use = proposal_cls.borrow(self);
    return to_python(std::string("IceProposal(consumed=") + (use->action ? "false" : "true") +
                     ", issued_at_ms=" + std::to_string(use->issued_at_ms) + ")");
  });
}

const ExclusiveMethodDecl<ProposalValue> kSimulate{
    &proposal_cls, "simulate",
    "simulate($self)\n--\n\nA pre-execution preview that consumes the proposal; later calls raise DeckSdkError "
    "kind already_simulated.",
    simulate};
const GetterDecl<ProposalValue> kProposalIssuedAt{&proposal_cls, "issued_at_ms",
                                                  "Wall-clock milliseconds when the proposal was made.",
                                                  proposal_issued_at};
PyMethodDef proposal_methods[] = {method<kSimulate>(), kMethodEnd};
PyGetSetDef proposal_getset[] = {getter<kProposalIssuedAt>(), kGetSetEnd};
PyType_Slot proposal_slots[] = {{Py_tp_repr, reinterpret_cast<void*>(&proposal_repr)}, {0, nullptr}};
const Class<ProposalValue> proposal_cls(
    {.name = "orv._orv.IceProposal",
     .methods = proposal_methods,
     .getset = proposal_getset,
     .slots = proposal_slots});

Error already_committed() {
  return deck_sdk_error("already_committed", "SimulatedIceProposal was already consumed by commit()");
}

Ref commit(Exclusive<SimulatedValue>& self, Args& a) {
  // The order decides what a failed call costs. The shape of the argument, the state, the fork
  // check and the contents of the signatures are all examined before anything is consumed, so a
  // caller can correct a malformed dict and call commit() again. async_commit differs: it spends
  // the proposal before reading the dicts.
  std::vector<Ref> dicts = signature_dicts(a.raw(0));
  if (self->committed || !self->action) throw already_committed();
  refuse_in_forked_child(self->core);
  std::vector<core::OperatorSignature> sigs = read_signatures(dicts);
  // From here the proposal is spent, whatever the core answers. A commit refused by the core
  // raises its error, and the next call raises already_committed. The blast radius is copied and
  // not moved, because blast_radius() and blast_hash() must keep working afterwards.
  core::SimulatedIceProposal sim{*std::exchange(self->action, std::nullopt), self->issued_at_ms, self->blast};
  self->committed = true;
  Result<core::ChainCommit, core::DazaDeError> r;
  {
    // The core call runs unlocked; the result is turned into an exception or a dict only after the
    // scope ends.
    AllowThreads released;
    r = self->core->commit_ice(sim, sigs);
  }
  if (!r) throw deck_error(r.error());
  return commit_dict(*r);
}

Ref blast_radius(Shared<SimulatedValue>& self, Args&) { return to_python(self->blast.to_json()); }
Ref blast_hash(Shared<SimulatedValue>& self, Args&) { return bytes(self->blast.blast_hash()); }
Ref signing_payload(Shared<SimulatedValue>& self, Args&) {
  // The payload covers the action itself, so it can be built only while the action is still here.
  // The hash and the preview need just the blast radius and have no such limit.
  if (!self->action) throw already_committed();
  return bytes(core::ice_proposal_signing_payload(*self->action, self->issued_at_ms, self->blast.blast_hash()));
}
Ref simulated_issued_at(Shared<SimulatedValue>& self) { return to_python(self->issued_at_ms); }

PyObject* simulated_repr(PyObject* self) {
  return entry([&] {
    auto use = simulated_cls.borrow(self);
    return to_python(std::string("SimulatedIceProposal(committed=") + (use->committed ? "true" : "false") +
                     ", issued_at_ms=" + std::to_string(use->issued_at_ms) +
                     ", affected_nodes=" + std::to_string(use->blast.affected_nodes.size()) + ")");
  });
}

const ExclusiveMethodDecl<SimulatedValue> kCommit{
    &simulated_cls, "commit",
    "commit($self, signatures)\n--\n\nCommits the proposal with the supplied operator signatures: a list of dicts "
    "with an int \"operator_id\" and a bytes \"signature\". The receipt says that the DazaDE loop's queue took the "
    "commit, not that the loop applied it: the loop repeats the checks with its own policy (freshness, cooldown, signatures) and "
    "records its verdict in the admin audit, the only place a refusal shows.",
    commit};
const MethodDecl<SimulatedValue> kBlastRadius{
    &simulated_cls, "blast_radius",
    "blast_radius($self)\n--\n\nThe pre-execution preview as a JSON string, which a thin Python wrapper turns into a "
    "dict.",
    blast_radius};
const MethodDecl<SimulatedValue> kBlastHash{
    &simulated_cls, "blast_hash",
    "blast_hash($self)\n--\n\nThe BLAKE3 digest of the blast radius, which signers cover and a verifier rebuilds.",
    blast_hash};
const MethodDecl<SimulatedValue> kSigningPayload{
    &simulated_cls, "signing_payload",
    "signing_payload($self)\n--\n\nThe deterministic payload a verifier rebuilds (signing domain, issued-at time, "
    "blast hash, encoded action), for offline or cross-deck signing with OperatorIdentity.sign_payload; raises "
    "already_committed once commit() has consumed the proposal.",
    signing_payload};
const GetterDecl<SimulatedValue> kSimIssuedAt{&simulated_cls, "issued_at_ms",
                                              "Wall-clock milliseconds when the proposal was made.",
                                              simulated_issued_at};
PyMethodDef simulated_methods[] = {method<kCommit>(), method<kBlastRadius>(), method<kBlastHash>(),
                                   method<kSigningPayload>(), kMethodEnd};
PyGetSetDef simulated_getset[] = {getter<kSimIssuedAt>(), kGetSetEnd};
PyType_Slot simulated_slots[] = {{Py_tp_repr, reinterpret_cast<void*>(&simulated_repr)}, {0, nullptr}};
const Class<SimulatedValue> simulated_cls({.name = "orv._orv.SimulatedIceProposal",
                                           .methods = simulated_methods,
                                           .getset = simulated_getset,
                                           .slots = simulated_slots});

// ---- AsyncIceProposal and AsyncSimulatedIceProposal: every method takes
// shared use, so the one-shot slots sit behind their own locks.

struct ActionSlot {
  // Guards both fields below. Code that touches them directly, as async_commit and the repr do,
  // has to lock it first.
  std::mutex mu;
  std::optional<core::IceAction> action;
  // Used just for simulated proposals, where async_commit sets it together with emptying the
  // action. In the slot of an unsimulated proposal it stays false, and the empty action alone says
  // that simulate() was called.
  bool committed = false;
  // Reads and empties under one lock, so of two simultaneous simulate() calls one gets the action
  // and the other gets nothing. It is not recursive: a caller that already holds mu must not use
  // it.
  std::optional<core::IceAction> take() {
    std::lock_guard lock(mu);
    return std::exchange(action, std::nullopt);
  }
  bool empty() {
    std::lock_guard lock(mu);
    return !action;
  }
};

struct AsyncProposalValue {
  CoreClient core;
  // Held by pointer because a mutex can be neither copied nor moved, while this value is moved
  // into its Python object. The pointer also lets methods with shared use of the value change the
  // slot behind it.
  std::shared_ptr<ActionSlot> slot;
  uint64_t issued_at_ms = 0;
};

struct AsyncSimulatedValue {
  CoreClient core;
  // Set when the object is created and not changed by the methods below, so reading it needs no
  // lock. Only the slot does.
  core::BlastRadius blast;
  std::shared_ptr<ActionSlot> slot;
  uint64_t issued_at_ms = 0;
};

extern const Class<AsyncProposalValue> async_proposal_cls;
extern const Class<AsyncSimulatedValue> async_simulated_cls;

Error async_already_committed() {
  return deck_sdk_error("already_committed", "AsyncSimulatedIceProposal was already consumed by commit()");
}

// The husk is spent before the awaitable exists and stays spent whatever
// follows: no event loop, a cancelled future, a result never awaited.
Ref async_simulate(Shared<AsyncProposalValue>& self, Args&) {
  auto action = self->slot->take();
  if (!action) throw deck_sdk_error("already_simulated", "AsyncIceProposal was already consumed by simulate()");
  // As in submit(), the data travels as coroutine parameters because a capture would die with the
  // temporary lambda. The second lambda turns the finished result into the Python object.
  return spawn_awaitable(
      [](CoreClient c, core::IceAction a, uint64_t at) -> asio::awaitable<core::SimulatedIceProposal> {
        // The job owns the action and a share of the core, so it does not depend on the coroutine
        // or the Python proposal while it runs. It goes to spawn_blocking because the simulation
        // is an ordinary blocking call, which would hold up other coroutines on the same thread.
        auto job = [c, a = std::move(a), at] { return c->simulate(a, at); };
        co_return co_await orv::spawn_blocking(std::move(job));
      }(self->core, std::move(*action), self->issued_at_ms),
      [core = self->core](core::SimulatedIceProposal sim) {
        // The simulated object gets a slot of its own with committed still false. It does not
        // share the spent slot of the proposal, so it can be committed once in its own right.
        auto slot = std::make_shared<ActionSlot>();
        slot->action = sim.action;
        return async_simulated_cls.create(
            AsyncSimulatedValue{core, std::move(sim.blast_radius), std::move(slot), sim.issued_at_ms});
      });
}

Ref async_proposal_issued_at(Shared<AsyncProposalValue>& self) { return to_python(self->issued_at_ms); }

PyObject* async_proposal_repr(PyObject* self) {
  return entry([&] {
    auto use = async_proposal_cls.borrow(self);
    return to_python(std::string("AsyncIceProposal(consumed=") + (use->slot->empty() ? "true" : "false") +
                     ", issued_at_ms=" + std::to_string(use->issued_at_ms) + ")");
  });
}

// Only the shape of `signatures` is checked before the proposal is spent;
// the flag and the action go before the dicts are read, so a bad signature
// leaves the proposal committed.
Ref async_commit(Shared<AsyncSimulatedValue>& self, Args& a) {
  std::vector<Ref> dicts = signature_dicts(a.raw(0));
  std::optional<core::IceAction> action;
  {
    // Test and take form one step under the lock, so two concurrent commits cannot both get the
    // action. The fork check sits between them: a refusal there throws before the flag is set and
    // leaves the proposal unspent.
    std::lock_guard lock(self->slot->mu);
    if (self->slot->committed || !self->slot->action) throw async_already_committed();
    refuse_in_forked_child(self->core);
    self->slot->committed = true;
    action = std::exchange(self->slot->action, std::nullopt);
  }
  // Runs after the scope above has ended, so the slot's lock is not held while Python objects are
  // read. A bad dict throws from here with the proposal already marked as committed.
  std::vector<core::OperatorSignature> sigs = read_signatures(dicts);
  // The action is moved because the slot no longer has it. The blast radius is copied, so the
  // preview and hash methods keep answering after the commit.
  core::SimulatedIceProposal sim{std::move(*action), self->issued_at_ms, self->blast};
  return spawn_awaitable(
      [](CoreClient c, core::SimulatedIceProposal p, std::vector<core::OperatorSignature> s)
          -> asio::awaitable<Result<core::ChainCommit, core::DazaDeError>> {
        // The job carries copies of the client pointer, the proposal and the signatures, so the
        // worker has its own data even if the awaiting side is cancelled in the meantime.
        auto job = [c, p, s] { return c->commit_ice(p, s); };
        co_return co_await orv::spawn_blocking(std::move(job));
      }(self->core, std::move(sim), std::move(sigs)),
      [](Result<core::ChainCommit, core::DazaDeError> r) {
        if (!r) throw deck_error(r.error());
        return commit_dict(*r);
      });
}

Ref async_blast_radius(Shared<AsyncSimulatedValue>& self, Args&) { return to_python(self->blast.to_json()); }
Ref async_blast_hash(Shared<AsyncSimulatedValue>& self, Args&) { return bytes(self->blast.blast_hash()); }
Ref async_signing_payload(Shared<AsyncSimulatedValue>& self, Args&) {
  // Held until the payload is finished. Without it a concurrent commit could empty the action
  // between the test and its use.
  std::lock_guard lock(self->slot->mu);
  if (!self->slot->action) throw async_already_committed();
  return bytes(core::ice_proposal_signing_payload(*self->slot->action, self->issued_at_ms, self->blast.blast_hash()));
}
Ref async_simulated_issued_at(Shared<AsyncSimulatedValue>& self) { return to_python(self->issued_at_ms); }

PyObject* async_simulated_repr(PyObject* self) {
  return entry([&] {
    auto use = async_simulated_cls.borrow(self);
    bool committed;
    {
      // The lock covers just the reading of the flag; the string is built after it is released.
      // The text reports the flag, unlike the repr of an unsimulated proposal, which looks at
      // whether the action is gone.
      std::lock_guard lock(use->slot->mu);
      committed = use->slot->committed;
    }
    return to_python(std::string("AsyncSimulatedIceProposal(committed=") + (committed ? "true" : "false") +
                     ", issued_at_ms=" + std::to_string(use->issued_at_ms) +
                     ", affected_nodes=" + std::to_string(use->blast.affected_nodes.size()) + ")");
  });
}

const MethodDecl<AsyncProposalValue> kAsyncSimulate{
    &async_proposal_cls, "simulate",
    "simulate($self)\n--\n\nA pre-execution preview that returns an awaitable yielding an "
    "AsyncSimulatedIceProposal. Consumes the proposal: later calls raise DeckSdkError kind `already_simulated`.",
    async_simulate};
const GetterDecl<AsyncProposalValue> kAsyncProposalIssuedAt{&async_proposal_cls, "issued_at_ms",
                                                            "Wall-clock milliseconds when the proposal was made.",
                                                            async_proposal_issued_at};
PyMethodDef async_proposal_methods[] = {method<kAsyncSimulate>(), kMethodEnd};
PyGetSetDef async_proposal_getset[] = {getter<kAsyncProposalIssuedAt>(), kGetSetEnd};
PyType_Slot async_proposal_slots[] = {{Py_tp_repr, reinterpret_cast<void*>(&async_proposal_repr)}, {0, nullptr}};
const Class<AsyncProposalValue> async_proposal_cls(
    {.name = "orv._orv.AsyncIceProposal",
     .doc = "The pre-simulation husk, to be awaited through simulate().\n\nSync equivalent: :class:`IceProposal`.",
     .methods = async_proposal_methods,
     .getset = async_proposal_getset,
     .slots = async_proposal_slots});

const MethodDecl<AsyncSimulatedValue> kAsyncCommit{
    &async_simulated_cls, "commit",
    "commit($self, signatures)\n--\n\nCommits with the supplied operator signature dicts; the awaitable resolves "
    "to the same chain-commit dict shape as the sync commit. The proposal is consumed on success or on failure "
    "in the core. As with the sync commit, the receipt says that the loop's queue took the commit; the loop's "
    "verdict is in the admin audit.",
    async_commit};
const MethodDecl<AsyncSimulatedValue> kAsyncBlastRadius{&async_simulated_cls, "blast_radius",
                                                        "blast_radius($self)\n--\n\n", async_blast_radius};
const MethodDecl<AsyncSimulatedValue> kAsyncBlastHash{&async_simulated_cls, "blast_hash", "blast_hash($self)\n--\n\n",
                                                      async_blast_hash};
const MethodDecl<AsyncSimulatedValue> kAsyncSigningPayload{&async_simulated_cls, "signing_payload",
                                                           "signing_payload($self)\n--\n\n", async_signing_payload};
const GetterDecl<AsyncSimulatedValue> kAsyncSimIssuedAt{&async_simulated_cls, "issued_at_ms",
                                                        "Wall-clock milliseconds when the proposal was made.",
                                                        async_simulated_issued_at};
PyMethodDef async_simulated_methods[] = {method<kAsyncCommit>(), method<kAsyncBlastRadius>(),
                                         method<kAsyncBlastHash>(), method<kAsyncSigningPayload>(), kMethodEnd};
PyGetSetDef async_simulated_getset[] = {getter<kAsyncSimIssuedAt>(), kGetSetEnd};
PyType_Slot async_simulated_slots[] = {{Py_tp_repr, reinterpret_cast<void*>(&async_simulated_repr)}, {0, nullptr}};
const Class<AsyncSimulatedValue> async_simulated_cls(
    {.name = "orv._orv.AsyncSimulatedIceProposal",
     .doc = "The only class with an awaitable commit().\n\nSync equivalent: :class:`SimulatedIceProposal`.",
     .methods = async_simulated_methods,
     .getset = async_simulated_getset,
     .slots = async_simulated_slots});

// ---- AuditQuery: each filter call changes the builder and returns it, so
// calls chain and a filter set on a kept builder applies to its collect().

Ref set_recent(Exclusive<AuditQueryValue>& s, Args& a) {
  // Calling recent again replaces the former limit. The other filters work the same way: each has
  // one field and the last call wins, while different filters combine in the one AuditFilter.
  s->filter.recent = a.get<uint64_t>(0);
  return none();
}
Ref set_operator(Exclusive<AuditQueryValue>& s, Args& a) {
  s->filter.operator_id = a.get<uint64_t>(0);
  return none();
}
Ref set_between(Exclusive<AuditQueryValue>& s, Args& a) {
  // Both bounds are converted before the window is assigned, so a bad end value leaves the
  // previous window in place.
  const uint64_t start = a.get<uint64_t>(0);
  const uint64_t end = a.get<uint64_t>(1);
  s->filter.window = {{start, end}};
  return none();
}
Ref set_force_only(Exclusive<AuditQueryValue>& s, Args&) {
  // This can only be switched on. A query without the restriction needs a new builder from
  // audit().
  s->filter.force_only = true;
  return none();
}
Ref set_since(Exclusive<AuditQueryValue>& s, Args& a) {
  s->filter.since = a.get<uint64_t>(0);
  return none();
}

// The method's own result is dropped: the builder itself is the answer.
template <const auto& S>
PyObject* returning_self(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The wrapped setter does the argument handling and the change under exclusive use, and answers
  // None. A null result means a Python error is pending and must be passed on as null.
  PyObject* out = method_trampoline<S>(self, args, nargs, kwnames);
  if (out == nullptr) return nullptr;
  Py_DECREF(out);
  // The caller receives a new reference, so self needs one more count. Otherwise each chained call
  // would release a reference that nobody took, and the builder could be freed while still in use.
  Py_INCREF(self);
  return self;
}
template <const auto& S>
PyMethodDef builder_method() {
  // The flags tell Python that the function takes an argument array with keyword names, which is
  // not the signature of PyCFunction. The detour through a plain void function pointer keeps
  // compilers from warning about that mismatch. Python calls it by the signature the flags name.
  return {S.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&returning_self<S>)),
          METH_FASTCALL | METH_KEYWORDS, S.doc};
}

// The filter is handed over as it stands at this call, so the filters should be set before
// stream() is called.
Ref audit_stream(Shared<AuditQueryValue>& s, Args&) { return make_stream(core::DeckStream::audit(s->core, s->filter)); }
Ref collect(Shared<AuditQueryValue>& s, Args&) {
  // Works on the latest published status, read once. Records added by the loop after this moment
  // need another collect().
  auto records = core::collect_audit(*s->core->status(), s->filter);
  Ref list = take(PyList_New(static_cast<Py_ssize_t>(records.size())));
  for (size_t i = 0; i < records.size(); ++i) {
    // PyList_SET_ITEM takes over the reference, hence release(): keeping ownership in the Ref as
    // well would drop it twice. If a conversion throws midway, the remaining slots are still null,
    // which the list's destructor accepts.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), to_python(records[i].to_json()).release());
  }
  return list;
}

const ExclusiveMethodDecl<AuditQueryValue> kRecent{&audit_cls, "recent", "recent($self, limit)\n--\n\n", set_recent};
const ExclusiveMethodDecl<AuditQueryValue> kByOperator{&audit_cls, "by_operator",
                                                       "by_operator($self, operator_id)\n--\n\n", set_operator};
const ExclusiveMethodDecl<AuditQueryValue> kBetween{&audit_cls, "between", "between($self, start_ms, end_ms)\n--\n\n",
                                                    set_between};
const ExclusiveMethodDecl<AuditQueryValue> kForceOnly{&audit_cls, "force_only", "force_only($self)\n--\n\n",
                                                      set_force_only};
const ExclusiveMethodDecl<AuditQueryValue> kSince{&audit_cls, "since", "since($self, seq)\n--\n\n", set_since};
const MethodDecl<AuditQueryValue> kCollect{&audit_cls, "collect",
                                           "collect($self)\n--\n\nThe matching records, newest first, as JSON texts.",
                                           collect};
const MethodDecl<AuditQueryValue> kAuditStream{&audit_cls, "stream",
                                               "stream($self)\n--\n\nA blocking iterator over matching records as the "
                                               "loop adds them, oldest first, as JSON texts. It polls the audit ring, "
                                               "which keeps the latest 256 records: records pushed out between two "
                                               "polls are never delivered, and show as a jump in seq.",
                                               audit_stream};
// The five filters go through builder_method so that they return the builder and can be chained.
// collect and stream use the ordinary method entry, since their own result is what the caller
// wants.
PyMethodDef audit_methods[] = {builder_method<kRecent>(), builder_method<kByOperator>(), builder_method<kBetween>(),
                               builder_method<kForceOnly>(), builder_method<kSince>(), method<kCollect>(),
                               method<kAuditStream>(), kMethodEnd};
const Class<AuditQueryValue> audit_cls(
    {.name = "orv._orv.AuditQuery",
     .doc = "Audit query builder over the in-memory admin-audit ring: chain `.recent(n)`,\n"
            "`.by_operator(op_id)`, `.between(start_ms, end_ms)`, `.force_only()`, `.since(seq)`, then call\n"
            "`.collect()` for a list or `.stream()` for a sync iterator. Each filter method returns the\n"
            "mutated builder, so calls chain:\n\n"
            "    client.audit().recent(100).by_operator(op_id).force_only().collect()",
     .methods = audit_methods});

}  // namespace

CoreClient deck_core(PyObject* client) {
  // A missing client is passed on as None, so it is refused as a wrong type under the argument's
  // name. What is returned is a share of the core, which stays valid after the borrow ends and
  // after the deck object itself is gone.
  return with_argument_note("client", [&] { return deck_cls.borrow(client ? client : Py_None)->core; });
}

// Leaves async at its default of false, matching the blocking class. The async versions below pass
// true along with the async class.
Ref make_admin_commands(CoreClient core) { return admin_cls.create(CommandsValue{std::move(core)}); }
Ref make_ice_commands(CoreClient core) { return ice_cls.create(CommandsValue{std::move(core)}); }
Ref make_async_proposal(CoreClient core, core::IceAction action, uint64_t issued_at_ms) {
  auto slot = std::make_shared<ActionSlot>();
  // The action goes into a new slot, which makes this proposal good for one simulate().
  slot->action = std::move(action);
  return async_proposal_cls.create(AsyncProposalValue{std::move(core), std::move(slot), issued_at_ms});
}

Ref make_async_admin_commands(CoreClient core) { return async_admin_cls.create(CommandsValue{std::move(core), true}); }
Ref make_async_ice_commands(CoreClient core) { return async_ice_cls.create(CommandsValue{std::move(core), true}); }
Ref make_audit_query(CoreClient core) { return audit_cls.create(AuditQueryValue{std::move(core), {}}); }

std::vector<uint8_t> simulated_signing_payload(PyObject* simulated) {
  // The borrow is kept in use until the payload is built, because the fields are read from the
  // Python object itself. The same three inputs go in as in signing_payload(), so signing through
  // either route covers the same bytes.
  auto use = with_argument_note("simulated", [&] { return simulated_cls.borrow(simulated); });
  if (!use->action) throw already_committed();
  return core::ice_proposal_signing_payload(*use->action, use->issued_at_ms, use->blast.blast_hash());
}

// One call registers this file's classes and also runs the registration of the SDK, operator,
// stream and async deck classes. A new class object has to be added here too, or Python code
// cannot find it in the module.
void register_deck_classes(ModuleBuilder& m) {
  register_sdk_classes(m);
  m.add_class(deck_cls);
  m.add_class(admin_cls);
  m.add_class(ice_cls);
  m.add_class(async_admin_cls);
  m.add_class(async_ice_cls);
  m.add_class(async_proposal_cls);
  m.add_class(async_simulated_cls);
  m.add_class(proposal_cls);
  m.add_class(simulated_cls);
  register_operator_classes(m);
  m.add_class(audit_cls);
  register_stream_classes(m);
  register_async_deck_classes(m);
}

}  // namespace orv::py::dazade
