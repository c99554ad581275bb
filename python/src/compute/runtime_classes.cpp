// DaemonRuntime and AsyncDaemonRuntime: one core compute runtime over an
// OrvMesh's node. A blocking method converts its arguments with the
// interpreter lock held, then runs its core step on the mesh's runtime with
// the lock released; the awaitable twin runs the same step on the binding
// runtime. The core steps never suspend.
#include <type_traits>

#include "compute/compute_family.h"
#include "core/awaitable.h"
#include "core/convert.h"
#include "core/gil.h"
#include "identity/identity_family.h"
#include "mesh/mesh_family.h"

namespace orv::py::compute {

namespace {

using core::DaemonRuntimeError;

// Holds the same shared parts as the DaemonRuntime it was built from, but not the guard, since its
// work goes through spawn_awaitable.
struct AsyncRuntimeValue {
  RuntimeParts parts;
};

// Declared ahead for the constructors and repr functions, which use the class objects before the
// method tables that the definitions need exist.
extern const Class<DaemonRuntimeValue> runtime_class;
extern const Class<AsyncRuntimeValue> async_runtime_class;

// On the runtime's blocking pool, not on a worker: `f` may run a daemon's
// Python methods, which take the interpreter lock, and a thread that the
// interpreter ends there (it finalizes) has to unwind through frames that
// let that pass; a coroutine's frame catches it, and the process aborts.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> call_on(F f) {
  // `f` is moved into the coroutine and then on to the pool thread, so it must own what it
  // captures; a reference to the caller's locals could dangle in the awaitable case.
  co_return co_await orv::spawn_blocking(std::move(f));
}

// Runs `f` on the mesh's runtime and waits, the interpreter lock released.
template <class F>
auto blocking(RuntimeGuard& guard, F f) {
  // The result comes back as a plain C++ value. Turning it into Python objects is left to the
  // caller, which has the interpreter lock again by then.
  auto work = call_on(std::move(f));
  return guard.block_on(std::move(work));
}

template <class T>
T value_or_raise(Result<T, DaemonRuntimeError> r) {
  // Needs the interpreter lock, as it may build a Python error. For a void result the function
  // just returns after this check; otherwise the value is moved out of the local Result.
  if (!r) throw daemon_error_to_python(r.error());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

std::string kind_argument(Args& a, size_t i) { return a.get<std::string>(i); }

// config=None: absent or None, or a dict (a subclass too).
PyObject* config_argument(Args& a, size_t i) {
  // The pointer is borrowed and no reference is added, so it is good only while the call's
  // arguments hold the dict. Null stands for "no config" and is passed on to parse_daemon_config.
  auto d = a.get<std::optional<Dict>>(i);
  return d ? d->obj : nullptr;
}

// ---- the shared steps ----

Ref register_factory(const RuntimeParts& p, Args& a) {
  // Two registries must agree: the table of Python callables and the core's own. The table is
  // filled first, and undone if the core refuses. Both runtime classes call this directly on the
  // caller's thread, so the async one returns `None` rather than an awaitable.
  const auto kind = kind_argument(a, 0);
  Ref factory = Ref::borrow(a.raw(1));
  // The insert is both the duplicate test and the claim on the kind, so there is no gap between
  // checking and adding. A second registration raises and leaves the first callable in place.
  if (!p.factories->insert(kind, std::move(factory))) {
    throw daemon_error("factory for kind '" + kind + "' is already registered");
  }
  // The core's factory is given the kind and the shared table, not the callable itself.
  auto r = p.core->register_factory(kind, py_daemon_factory(kind, p.factories));
  if (!r) {
    // Without this removal a refused kind would stay in the table, and a later attempt to register
    // it would fail as a duplicate.
    p.factories->remove(kind);
    throw daemon_error_to_python(r.error());
  }
  return none();
}

// Everything a spawn needs, read on the caller's thread under the lock.
struct SpawnRequest {
  // The unique_ptr makes this type move-only, so callers put it in a shared_ptr to let a copyable
  // closure carry it to the pool thread. The optional members start empty and are filled by
  // spawn_request; `snapshot` stays empty for a plain spawn.
  std::string kind;
  std::optional<orv::identity::EntityKeypair> keypair;
  std::optional<core::StateSnapshot> snapshot;
  core::DaemonHostConfig config;
  std::unique_ptr<core::MeshDaemon> daemon;
  std::shared_ptr<const core::DaemonFactory> factory;
};

// Converts, then checks, then builds. Problems with the arguments, the kind or the snapshot bytes
// are all raised before make_daemon_bridge is reached. Both runtime classes use it, so they report
// the same errors in the same order.
SpawnRequest spawn_request(const RuntimeParts& p, Args& a, bool from_snapshot) {
  SpawnRequest req;
  req.kind = kind_argument(a, 0);
  auto identity = a.borrow(1, orv::py::identity::identity_class());
  Bytes snapshot_bytes;
  if (from_snapshot) snapshot_bytes = a.get<Bytes>(2);
  // The snapshot bytes push the config one place along: `spawn(kind, identity, config)` has it at
  // index 2, `spawn_from_snapshot(kind, identity, snapshot_bytes, config)` at index 3.
  PyObject* config = config_argument(a, from_snapshot ? 3 : 2);
  // Tested before the bytes are decoded, so an unknown kind is the error reported even when the
  // snapshot is malformed as well.
  if (!p.factories->contains(req.kind)) throw daemon_error("no factory registered for kind '" + req.kind + "'");
  if (from_snapshot) {
    // Only decodes. Whether the snapshot belongs to the given identity is not compared here; the
    // snapshot and the keypair go to the core together.
    req.snapshot = core::StateSnapshot::from_bytes(snapshot_bytes);
    if (!req.snapshot) throw daemon_error("snapshot decode failed");
  }
  req.config = parse_daemon_config(config);
  req.keypair = identity->keypair();
  // Done here and not in spawn_now, because building the bridge involves the registered Python
  // factory and this is the part that runs on the caller's thread with the interpreter lock held.
  req.daemon = make_daemon_bridge(*p.factories, req.kind);
  // The core receives a factory next to the finished daemon. It shares ownership of the table, so
  // it does not depend on the Python runtime object staying alive.
  req.factory = std::make_shared<const core::DaemonFactory>(py_daemon_factory(req.kind, p.factories));
  return req;
}

// Moves the daemon out of the request, so a request can be spent once. The presence of a snapshot,
// not a separate flag, selects the core call. The keypair is dereferenced unchecked, which relies
// on spawn_request having filled it.
Result<core::DaemonHandle, DaemonRuntimeError> spawn_now(core::DaemonRuntime& rt, SpawnRequest& req) {
  if (req.snapshot) {
    return rt.spawn_from_snapshot(std::move(req.daemon), req.factory, *req.keypair, *req.snapshot, req.config);
  }
  return rt.spawn_daemon(std::move(req.daemon), req.factory, *req.keypair, req.config);
}

Result<std::optional<std::vector<uint8_t>>, DaemonRuntimeError> snapshot_now(core::DaemonRuntime& rt,
                                                                            uint64_t origin) {
  // Two layers to unpack: the outer Result tells whether the call failed, the inner optional
  // whether the daemon had any state. An empty optional is a success and becomes `None` in Python.
  auto s = rt.snapshot(origin);
  if (!s) return std::unexpected(s.error());
  if (!*s) return std::optional<std::vector<uint8_t>>();
  auto encoded = (*s)->try_to_bytes();
  // Encoding has its own error type. It is repacked as a host error of kind SnapshotFailed,
  // carrying the message and the origin, so that callers deal with DaemonRuntimeError alone.
  if (!encoded) {
    DaemonRuntimeError e;
    e.kind = DaemonRuntimeError::Kind::Host;
    e.host = core::DaemonHostError{core::DaemonHostError::Kind::SnapshotFailed, encoded.error().display(), origin};
    return std::unexpected(e);
  }
  return std::optional<std::vector<uint8_t>>(std::move(*encoded));
}

// Tests whether a value is present, not its length: a snapshot of zero bytes would still be a
// `bytes` object, not `None`.
Ref snapshot_result(std::optional<std::vector<uint8_t>> s) { return s ? bytes(*s) : none(); }

// Keeps the core's order, one `bytes` per event, holding just the payload; no events give an empty
// list. PyList_SET_ITEM takes over the reference, hence the release(). If a later bytes() throws,
// the list is freed with its unfilled slots still null, which CPython's list deallocation accepts.
Ref outputs_list(const std::vector<core::CausalEvent>& outs) {
  Ref list = take(PyList_New(static_cast<Py_ssize_t>(outs.size())));
  for (size_t i = 0; i < outs.size(); ++i) PyList_SET_ITEM(list.get(), Py_ssize_t(i), bytes(outs[i].payload).release());
  return list;
}

// The migration options dict: "transport_identity" (a bool), then
// "retry_not_ready_ms" (0: no retries).
core::MigrationOptions migration_options(PyObject* opts) {
  // A key that is absent leaves the core's default in place. Just the two known keys are looked
  // up, so any other key in the dict passes without an error.
  core::MigrationOptions o;
  // PyDict_GetItemWithError returns null both for a missing key and for a failed lookup, so the
  // pending error has to be checked to tell them apart. The returned value is borrowed from the
  // dict.
  auto lookup = [&](const char* key) -> PyObject* {
    Ref name = take(PyUnicode_FromString(key));
    PyObject* v = PyDict_GetItemWithError(opts, name.get());
    if (v == nullptr && PyErr_Occurred()) throw_current();
    return v;
  };
  if (PyObject* v = lookup("transport_identity")) {
    // Strict on purpose of the type test: the integers 0 and 1 are refused, as is `None`. After
    // it, comparing with Py_True is enough, because `bool` has just two instances and cannot be
    // subclassed.
    if (!PyBool_Check(v)) {
      Error e = not_instance_error(v, "bool");
      throw daemon_error("transport_identity must be bool: " + error_text(e));
    }
    o.transport_identity = v == Py_True;
  }
  if (PyObject* v = lookup("retry_not_ready_ms")) {
    // The conversion error is caught and raised again with the option's name, so the caller learns
    // which key was wrong.
    uint64_t ms = 0;
    try {
      ms = from_python<uint64_t>(v);
    } catch (Error& e) {
      throw daemon_error("retry_not_ready_ms must be non-negative int: " + error_text(e));
    }
    // Zero is stored as an empty optional: 250 asks for retries with 250 ms, while 0 clears the
    // option even if the core's default were something else.
    o.retry_not_ready_ms = ms ? std::optional<uint64_t>(ms) : std::nullopt;
  }
  return o;
}

// Plain C++ values with no Python objects inside, so a copy can be captured by the closure and
// read on a pool thread without the interpreter lock.
struct StartRequest {
  uint64_t origin = 0, source = 0, target = 0;
  core::MigrationOptions options;
};

// The options dict is read in full here, while the interpreter lock is held. Without options the
// request keeps the core's defaults.
StartRequest start_request(Args& a, bool with_options) {
  StartRequest r;
  r.origin = a.get<uint64_t>(0);
  r.source = a.get<uint64_t>(1);
  r.target = a.get<uint64_t>(2);
  if (with_options) r.options = migration_options(a.get<Dict>(3).obj);
  return r;
}

// Runs on the caller's thread and goes through neither `blocking` nor `awaitable`, so both runtime
// classes finish the declaration before returning. The arguments are read by index, so these
// numbers must match the order in the method's signature text. The origin hash selects the core
// overload for a migration whose identity is not known yet.
Ref expect_migration(const RuntimeParts& p, Args& a) {
  const auto kind = kind_argument(a, 0);
  const auto origin = a.get<uint64_t>(1);
  PyObject* config = config_argument(a, 2);
  const auto source = a.get<std::optional<uint64_t>>(3);
  const auto orchestrator = a.get<std::optional<uint64_t>>(4);
  const auto cfg = parse_daemon_config(config);
  value_or_raise(p.core->expect_migration(kind, origin, source, orchestrator, cfg));
  return none();
}

// The counterpart of expect_migration for when the target already has the identity: the caller
// passes an identity object instead of an origin hash.
Ref register_target_identity(const RuntimeParts& p, Args& a) {
  const auto kind = kind_argument(a, 0);
  auto identity = a.borrow(1, orv::py::identity::identity_class());
  PyObject* config = config_argument(a, 2);
  const auto source = a.get<std::optional<uint64_t>>(3);
  const auto orchestrator = a.get<std::optional<uint64_t>>(4);
  const auto cfg = parse_daemon_config(config);
  // Wrapped in a shared pointer to const, so the core can hold on to the keypair after the borrow
  // of the Python identity has ended.
  auto keypair = std::make_shared<const orv::identity::EntityKeypair>(identity->keypair());
  // The same core method name as in expect_migration above; the keypair pointer in second place
  // selects the other overload.
  value_or_raise(p.core->expect_migration(kind, std::move(keypair), source, orchestrator, cfg));
  return none();
}

// Ordered by the value of core::MigrationPhase. It must also match the table used by the migration
// handles, or `migration_phase` and a handle's `phase` would name the same state differently.
constexpr const char* kRuntimePhaseNames[] = {"snapshot", "transfer", "restore", "replay", "cutover", "complete"};

// Asks by origin hash, so it works without a migration handle. `None` means the core has no phase
// for that origin.
Ref migration_phase(const RuntimeParts& p, Args& a) {
  const uint64_t origin = a.get<uint64_t>(0);
  // Released: a migration holds the records' lock while its daemon's Python
  // snapshot runs.
  std::optional<core::MigrationPhase> phase;
  {
    AllowThreads released;
    phase = p.core->migration_phase(origin);
  }
  if (!phase) return none();
  // Done after the inner block, with the interpreter lock held again, since it makes a Python
  // string. The remainder keeps the index within the six names; a value of 1 gives "transfer".
  return to_python(kRuntimePhaseNames[static_cast<uint8_t>(*phase) % 6]);
}

Ref is_ready(const RuntimeParts& p) { return to_python(p.core->is_ready()); }

// Limits the count before narrowing it: a size of 2^32 + 5 gives 4294967295, where a bare cast
// would give 5.
Ref daemon_count(const RuntimeParts& p) {
  return to_python(static_cast<uint32_t>(std::min<size_t>(p.core->daemon_count(), UINT32_MAX)));
}

// Gives text such as "DaemonRuntime(ready=true, daemons=2)". The two values are read one after the
// other, so they need not describe the same instant while the runtime is changing.
std::string runtime_repr_of(const char* name, const RuntimeParts& p) {
  return std::string(name) + "(ready=" + (p.core->is_ready() ? "true" : "false") +
         ", daemons=" + std::to_string(p.core->daemon_count()) + ")";
}

// ---- DaemonRuntime ----

core::DaemonRuntimeOptions runtime_options(std::optional<std::vector<uint64_t>> orchestrators) {
  core::DaemonRuntimeOptions o;
  // An empty list is not the same as `None`. `None` leaves the core's defaults alone, while an
  // empty list still sets the authorization field and installs an allow list with no entries.
  if (orchestrators) {
    o.orchestrator_authorization = 1;
    o.orchestrator_allow_list = std::move(*orchestrators);
  }
  return o;
}

// Builds a new core runtime and a new, empty factory table, so two DaemonRuntime objects over one
// mesh do not share registered kinds on the Python side.
Ref runtime_new(PyTypeObject* subtype, Args& a) {
  std::shared_ptr<orv::mesh::MeshNode> node;
  std::shared_ptr<RuntimeGuard> guard;
  {
    // The inner block ends the borrow of the mesh as soon as the node and guard have been taken,
    // before further arguments are converted and the new object is made.
    auto mesh = a.borrow(0, orv::py::mesh::orv_mesh());
    node = orv::py::mesh::node_keeping_runtime(*mesh);
    guard = mesh->guard;
  }
  auto orchestrators = a.get<std::optional<std::vector<uint64_t>>>(1);
  // Comes after the conversion of `orchestrators`, so a bad list is reported ahead of a node that
  // has been shut down.
  if (!node) throw runtime_error(mesh::kNodeShutDown);
  DaemonRuntimeValue v;
  v.parts.core = std::make_shared<core::DaemonRuntime>(std::move(node), runtime_options(std::move(orchestrators)));
  v.parts.factories = std::make_shared<PyFactoryTable>();
  // The mesh's own guard is shared, so blocking calls here run on the mesh's runtime.
  v.guard = std::move(guard);
  // Passing `subtype` on lets a Python subclass of DaemonRuntime get an instance of its own type.
  return runtime_class.create(subtype, std::move(v));
}

// Shows the pattern of the blocking methods below: copy the shared pointer to the core, capture it
// by value, run the step, then raise or convert under the interpreter lock. The captured copy
// keeps the core alive while the pool thread uses it.
Ref rt_start(Shared<DaemonRuntimeValue>& self, Args&) {
  auto core_rt = self->parts.core;
  value_or_raise(blocking(*self->guard, [core_rt] { return core_rt->start(); }));
  return none();
}

Ref rt_shutdown(Shared<DaemonRuntimeValue>& self, Args&) {
  auto parts = self->parts;
  // The core goes down before the table is cleared, so the registered callables can still be found
  // while the shutdown is running. The returned `true` only gives the step a value to carry back
  // and is ignored.
  blocking(*self->guard, [parts] {
    parts.core->shutdown();
    parts.factories->clear();
    return true;
  });
  return none();
}

Ref rt_is_ready(Shared<DaemonRuntimeValue>& self, Args&) { return is_ready(self->parts); }
Ref rt_daemon_count(Shared<DaemonRuntimeValue>& self, Args&) { return daemon_count(self->parts); }
Ref rt_register_factory(Shared<DaemonRuntimeValue>& self, Args& a) { return register_factory(self->parts, a); }

// Common body of both spawn methods, in two phases. spawn_request does the Python-facing part on
// this thread; spawn_now does the core part on the pool with the lock released. An error in the
// first phase means the core is never asked to spawn.
Ref rt_spawn_common(Shared<DaemonRuntimeValue>& self, Args& a, bool from_snapshot) {
  auto core_rt = self->parts.core;
  auto req = std::make_shared<SpawnRequest>(spawn_request(self->parts, a, from_snapshot));
  auto handle = value_or_raise(blocking(*self->guard, [core_rt, req] { return spawn_now(*core_rt, *req); }));
  // The daemon handle is given the core runtime as well as the core's handle.
  return make_daemon_handle(core_rt, handle);
}
Ref rt_spawn(Shared<DaemonRuntimeValue>& self, Args& a) { return rt_spawn_common(self, a, false); }
Ref rt_spawn_from_snapshot(Shared<DaemonRuntimeValue>& self, Args& a) { return rt_spawn_common(self, a, true); }

Ref rt_stop(Shared<DaemonRuntimeValue>& self, Args& a) {
  const auto origin = a.get<uint64_t>(0);
  auto core_rt = self->parts.core;
  value_or_raise(blocking(*self->guard, [core_rt, origin] { return core_rt->stop(origin); }));
  return none();
}

// snapshot_now also encodes the state to bytes, so that work too is done while the interpreter
// lock is released. Just the final copy into a Python object happens under it.
Ref rt_snapshot(Shared<DaemonRuntimeValue>& self, Args& a) {
  const auto origin = a.get<uint64_t>(0);
  auto core_rt = self->parts.core;
  return snapshot_result(
      value_or_raise(blocking(*self->guard, [core_rt, origin] { return snapshot_now(*core_rt, origin); })));
}

Ref rt_deliver(Shared<DaemonRuntimeValue>& self, Args& a) {
  const auto origin = a.get<uint64_t>(0);
  // The Python event is converted to a core event now, because the closure that delivers it runs
  // without the interpreter lock.
  auto event = causal_event_argument(a, 1);
  auto core_rt = self->parts.core;
  auto outs = value_or_raise(
      blocking(*self->guard, [core_rt, origin, e = std::move(event)] { return core_rt->deliver(origin, e); }));
  return outputs_list(outs);
}

// The request is copied into the closure. The new handle gets this runtime's guard, which its
// `wait` and `cancel` need to block on later; it keeps working if the DaemonRuntime object is
// dropped.
Ref rt_start_common(Shared<DaemonRuntimeValue>& self, Args& a, bool with_options) {
  const auto req = start_request(a, with_options);
  auto core_rt = self->parts.core;
  auto handle = value_or_raise(blocking(*self->guard, [core_rt, req] {
    return core_rt->start_migration(req.origin, req.source, req.target, req.options);
  }));
  return make_migration_handle(std::move(handle), self->guard);
}
Ref rt_start_migration(Shared<DaemonRuntimeValue>& self, Args& a) { return rt_start_common(self, a, false); }
Ref rt_start_migration_with(Shared<DaemonRuntimeValue>& self, Args& a) { return rt_start_common(self, a, true); }
// These three use the shared steps directly and do not go through the blocking pool.
Ref rt_expect(Shared<DaemonRuntimeValue>& self, Args& a) { return expect_migration(self->parts, a); }
Ref rt_register_identity(Shared<DaemonRuntimeValue>& self, Args& a) { return register_target_identity(self->parts, a); }
Ref rt_phase(Shared<DaemonRuntimeValue>& self, Args& a) { return migration_phase(self->parts, a); }

PyObject* rt_repr(PyObject* self) {
  return entry([&] { return to_python(runtime_repr_of("DaemonRuntime", runtime_class.borrow(self)->parts)); });
}

using M = MethodDecl<DaemonRuntimeValue>;
// The `*` in the signature text marks `orchestrators` as keyword-only. The same text serves as the
// class's doc string, which is read from this declaration further down.
const ConstructorDecl<DaemonRuntimeValue> kRuntimeNew{
    &runtime_class,
    "DaemonRuntime(mesh, *, orchestrators=None)\n--\n\nPython surface for the compute runtime. One instance per\n"
    "`OrvMesh`. Construct via `DaemonRuntime(mesh)`.\n\nAsync equivalent: :class:`AsyncDaemonRuntime` \xE2\x80\x94 same SDK\n"
    "runtime; awaitable `start` / `shutdown` / `spawn` /\n`start_migration` / etc.",
    runtime_new};
const M kStart{&runtime_class, "start",
               "start($self)\n--\n\nTransition to `Ready`. Installs the migration subprotocol\nhandler. Idempotent "
               "\xE2\x80\x94 a second `Ready` call is a no-op; a\ncall on a `ShuttingDown` runtime raises.",
               rt_start};
const M kShutdown{&runtime_class, "shutdown",
                  "shutdown($self)\n--\n\nTear down the runtime. Drains daemons, clears factory\nregistrations, "
                  "uninstalls the migration handler. The\nunderlying `OrvMesh` is untouched.",
                  rt_shutdown};
const M kIsReady{&runtime_class, "is_ready", "is_ready($self)\n--\n\n`True` iff the runtime is `Ready`.", rt_is_ready};
const M kDaemonCount{&runtime_class, "daemon_count",
                     "daemon_count($self)\n--\n\nNumber of daemons currently registered.", rt_daemon_count};
// The error text quoted here is put together in register_factory; change both together.
const M kRegisterFactory{
    &runtime_class, "register_factory",
    "register_factory($self, kind, factory)\n--\n\nRegister a factory callable under `kind`. The callable\nmust "
    "return a `MeshDaemon`-shaped object with a `process`\nmethod and optional `snapshot` / `restore` methods.\n\n"
    "Second registration of the same `kind` raises\n`daemon: factory for kind '<kind>' is already registered`.",
    rt_register_factory};
const M kSpawn{&runtime_class, "spawn",
               "spawn($self, kind, identity, config=None)\n--\n\nSpawn a daemon of `kind` under the given identity.\n\n"
               "Invokes the registered factory callable (in the current\nthread's GIL context) to build the per-instance "
               "daemon\nobject, then extracts its `process` / `snapshot` /\n`restore` methods and wraps them in a "
               "`PyDaemonBridge`\nthat the core registry drives.\n\n`config` accepts an optional dict with keys\n"
               "`auto_snapshot_interval` (int) and `max_log_entries`\n(int); missing keys take runtime defaults.",
               rt_spawn};
const M kSpawnFromSnapshot{
    &runtime_class, "spawn_from_snapshot",
    "spawn_from_snapshot($self, kind, identity, snapshot_bytes, config=None)\n--\n\nSpawn a daemon of `kind` from a "
    "previously-taken snapshot.\nParallel to `spawn`, but the daemon's initial state is\nseeded from `snapshot_bytes` "
    "by calling its `restore`\nmethod before any events land.\n\n`snapshot_bytes` must be the exact `bytes` returned "
    "by a\nprior call to `snapshot`; malformed bytes (magic, version,\nlengths, trailing bytes, a head link that does not match\nthe snapshot's own identity) surface as `daemon: snapshot\ndecode failed`. The bytes carry no checksum: a change inside\nthe state or the link's other fields is not detected, so\nbytes kept outside the process need their own integrity\ncheck.\n\n"
    "Identity check: the snapshot's `entity_id` must match the\ncaller's `identity` \xE2\x80\x94 mismatch raises "
    "`daemon: snapshot\nidentity mismatch`.",
    rt_spawn_from_snapshot};
const M kStop{&runtime_class, "stop",
              "stop($self, origin_hash)\n--\n\nStop a daemon, removing it from the runtime's registry.\nIdempotent "
              "during `ShuttingDown`; raises for other\nfailures with the `daemon:` prefix.",
              rt_stop};
const M kSnapshot{&runtime_class, "snapshot",
                  "snapshot($self, origin_hash)\n--\n\nTake a snapshot of a running daemon by `origin_hash`.\n\nReturns "
                  "the daemon's serialized state as `bytes`, or\n`None` when the daemon is stateless (no `snapshot`\n"
                  "method, or its `snapshot` returned `None`). The wire\nformat is the core's `StateSnapshot::to_bytes` "
                  "encoding \xE2\x80\x94\nopaque to Python callers, but round-trippable via\n`spawn_from_snapshot`.",
                  rt_snapshot};
const M kDeliver{&runtime_class, "deliver",
                 "deliver($self, origin_hash, event)\n--\n\nDeliver one causal event to the daemon identified by\n"
                 "`origin_hash`. Invokes the daemon's `process(event)`\nmethod (in this runtime's GIL context via the "
                 "bridge)\nand returns the list of output `bytes` payloads.\n\nDirect ingress \xE2\x80\x94 Stage 1 "
                 "convenience. Zivo-dispatched\ndelivery lands in a later stage; this method stays as\ntest sugar + a "
                 "manual-trigger surface.",
                 rt_deliver};
const M kStartMigration{
    &runtime_class, "start_migration",
    "start_migration($self, origin_hash, source_node, target_node)\n--\n\nInitiate a migration for the daemon "
    "identified by\n`origin_hash`, moving it from `source_node` to\n`target_node`. Returns a `MigrationHandle` whose "
    "`wait()`\nresolves when the migration reaches a terminal state\n(`complete` on success, `MigrationError` "
    "otherwise).\n\nBoth node IDs are `u64` \xE2\x80\x94 Python's unbounded int handles\nthe full range without "
    "precision concerns.",
    rt_start_migration};
const M kStartMigrationWith{&runtime_class, "start_migration_with",
                            "start_migration_with($self, origin_hash, source_node, target_node, opts)\n--\n\n"
                            "`start_migration` with caller-supplied options. Keys:\n`transport_identity` (bool), "
                            "`retry_not_ready_ms` (int).",
                            rt_start_migration_with};
// The parameter order is the one the shared step reads by index: config is 2, source_node is 3 and
// orchestrator_node is 4.
const M kExpect{&runtime_class, "expect_migration",
                "expect_migration($self, kind, origin_hash, config=None, source_node=None, orchestrator_node=None)\n"
                "--\n\nDeclare on the target node that a migration will land here\nfor `origin_hash` of `kind`. "
                "Registers a placeholder\nfactory \xE2\x80\x94 the migration snapshot's identity envelope\nsupplies "
                "the real keypair at restore time.",
                rt_expect};
const M kRegisterIdentity{
    &runtime_class, "register_migration_target_identity",
    "register_migration_target_identity($self, kind, identity, config=None, source_node=None, "
    "orchestrator_node=None)\n--\n\nPre-register a target-side identity for a migration that\nwill NOT carry an "
    "identity envelope (source used\n`transport_identity=False`). For the common envelope path,\nprefer "
    "`expect_migration`.",
    rt_register_identity};
const M kPhase{&runtime_class, "migration_phase",
               "migration_phase($self, origin_hash)\n--\n\nQuery the orchestrator's current migration phase for\n"
               "`origin_hash`, returned as a string\n(`snapshot` | `transfer` | `restore` | `replay` |\n`cutover` | "
               "`complete`) or `None` if no migration is in\nflight for that origin.",
               rt_phase};

// A method declared above is visible in Python only if it is listed here, and the end marker must
// stay last, as CPython scans the table up to it.
PyMethodDef runtime_methods[] = {
    method<kStart>(), method<kShutdown>(), method<kIsReady>(), method<kDaemonCount>(), method<kRegisterFactory>(),
    method<kSpawn>(), method<kSpawnFromSnapshot>(), method<kStop>(), method<kSnapshot>(), method<kDeliver>(),
    method<kStartMigration>(), method<kStartMigrationWith>(), method<kExpect>(), method<kRegisterIdentity>(),
    method<kPhase>(), kMethodEnd};
PyType_Slot runtime_slots[] = {constructor<kRuntimeNew>(), {Py_tp_repr, reinterpret_cast<void*>(&rt_repr)},
                               {0, nullptr}};

// ---- AsyncDaemonRuntime ----

template <class F, class C>
Ref awaitable(F f, C convert) {
  // The two callables have separate duties. `f` runs on a pool thread and returns plain C++
  // values; `convert` turns its result into a Python object or raises, so the Python work belongs
  // there.
  return spawn_awaitable(call_on(std::move(f)), std::move(convert));
}

// Copies the parts, which are shared pointers, so both objects drive one core and one factory
// table: a kind registered on either can be spawned from the other, and shutting one down shuts
// down both.
Ref async_new(PyTypeObject* subtype, Args& a) {
  auto rt = a.borrow(0, runtime_class);
  return async_runtime_class.create(subtype, AsyncRuntimeValue{rt->parts});
}

Ref art_start(Shared<AsyncRuntimeValue>& self, Args&) {
  auto core_rt = self->parts.core;
  return awaitable([core_rt] { return core_rt->start(); },
                   [](Result<void, DaemonRuntimeError> r) {
                     // Called only for its error check, as a successful start carries no value;
                     // the awaitable then resolves to `None`.
                     value_or_raise(std::move(r));
                     return none();
                   });
}

// The closure holds its own share of the parts, so the shutdown completes even if the Python
// object is dropped before the awaitable finishes. The core and table are taken down in the same
// order as in the sync class.
Ref art_shutdown(Shared<AsyncRuntimeValue>& self, Args&) {
  auto parts = self->parts;
  return awaitable(
      [parts] {
        parts.core->shutdown();
        parts.factories->clear();
        return true;
      },
      [](bool) { return none(); });
}

// These three answer directly instead of returning an awaitable, since they use the shared steps
// on the caller's thread.
Ref art_is_ready(Shared<AsyncRuntimeValue>& self, Args&) { return is_ready(self->parts); }
Ref art_daemon_count(Shared<AsyncRuntimeValue>& self, Args&) { return daemon_count(self->parts); }
Ref art_register_factory(Shared<AsyncRuntimeValue>& self, Args& a) { return register_factory(self->parts, a); }

// spawn_request runs during the call itself, not at the `await`. A bad argument, an unknown kind
// or a malformed snapshot is therefore raised at once, and the daemon bridge is built on the
// calling thread; only the core's part is deferred.
Ref art_spawn_common(Shared<AsyncRuntimeValue>& self, Args& a, bool from_snapshot) {
  auto core_rt = self->parts.core;
  auto req = std::make_shared<SpawnRequest>(spawn_request(self->parts, a, from_snapshot));
  // The core pointer is captured twice because the work and the conversion are separate closures,
  // and the second needs it to make the daemon handle.
  return awaitable([core_rt, req] { return spawn_now(*core_rt, *req); },
                   [core_rt](Result<core::DaemonHandle, DaemonRuntimeError> r) {
                     return make_daemon_handle(core_rt, value_or_raise(std::move(r)));
                   });
}
Ref art_spawn(Shared<AsyncRuntimeValue>& self, Args& a) { return art_spawn_common(self, a, false); }
Ref art_spawn_from_snapshot(Shared<AsyncRuntimeValue>& self, Args& a) { return art_spawn_common(self, a, true); }

// The origin is read before the awaitable is made, so a wrong argument type raises from the call,
// while a failure in the core appears when the result is awaited.
Ref art_stop(Shared<AsyncRuntimeValue>& self, Args& a) {
  const auto origin = a.get<uint64_t>(0);
  auto core_rt = self->parts.core;
  return awaitable([core_rt, origin] { return core_rt->stop(origin); },
                   [](Result<void, DaemonRuntimeError> r) {
                     value_or_raise(std::move(r));
                     return none();
                   });
}

// Uses the same snapshot_now as the sync method, so a stateless daemon resolves to `None` here
// too.
Ref art_snapshot(Shared<AsyncRuntimeValue>& self, Args& a) {
  const auto origin = a.get<uint64_t>(0);
  auto core_rt = self->parts.core;
  return awaitable([core_rt, origin] { return snapshot_now(*core_rt, origin); },
                   [](Result<std::optional<std::vector<uint8_t>>, DaemonRuntimeError> r) {
                     return snapshot_result(value_or_raise(std::move(r)));
                   });
}

// The event is converted up front and moved into the closure, so later changes to the Python
// object cannot affect a delivery already under way.
Ref art_deliver(Shared<AsyncRuntimeValue>& self, Args& a) {
  const auto origin = a.get<uint64_t>(0);
  auto event = causal_event_argument(a, 1);
  auto core_rt = self->parts.core;
  return awaitable([core_rt, origin, e = std::move(event)] { return core_rt->deliver(origin, e); },
                   [](Result<std::vector<core::CausalEvent>, DaemonRuntimeError> r) {
                     return outputs_list(value_or_raise(std::move(r)));
                   });
}

// The resulting handle is the async kind and is given no guard, as its own methods return
// awaitables instead of blocking.
Ref art_start_common(Shared<AsyncRuntimeValue>& self, Args& a, bool with_options) {
  const auto req = start_request(a, with_options);
  auto core_rt = self->parts.core;
  return awaitable(
      [core_rt, req] { return core_rt->start_migration(req.origin, req.source, req.target, req.options); },
      [](Result<core::MigrationHandle, DaemonRuntimeError> r) {
        return make_async_migration_handle(value_or_raise(std::move(r)));
      });
}
Ref art_start_migration(Shared<AsyncRuntimeValue>& self, Args& a) { return art_start_common(self, a, false); }
Ref art_start_migration_with(Shared<AsyncRuntimeValue>& self, Args& a) { return art_start_common(self, a, true); }
// Stays synchronous, as does register_migration_target_identity below: both return `None` when the
// declaration has been made, so there is nothing to await.
Ref art_expect(Shared<AsyncRuntimeValue>& self, Args& a) { return expect_migration(self->parts, a); }
Ref art_register_identity(Shared<AsyncRuntimeValue>& self, Args& a) {
  return register_target_identity(self->parts, a);
}
// Returns the string directly, but the call may still wait for the records' lock on this thread,
// with the interpreter lock released meanwhile.
Ref art_phase(Shared<AsyncRuntimeValue>& self, Args& a) { return migration_phase(self->parts, a); }

PyObject* art_repr(PyObject* self) {
  return entry(
      [&] { return to_python(runtime_repr_of("AsyncDaemonRuntime", async_runtime_class.borrow(self)->parts)); });
}

using AM = MethodDecl<AsyncRuntimeValue>;
// Takes a DaemonRuntime rather than a mesh, because the core and the factory table are borrowed
// from an existing runtime and not created here.
const ConstructorDecl<AsyncRuntimeValue> kAsyncNew{
    &async_runtime_class,
    "AsyncDaemonRuntime(rt)\n--\n\nAsync sibling of [`PyDaemonRuntime`]. Construct from a sync\n`DaemonRuntime`; the "
    "underlying SDK runtime is shared.\n\nSync equivalent: :class:`DaemonRuntime`.",
    async_new};
const AM kAStart{&async_runtime_class, "start", "start($self)\n--\n\nTransition to `Ready`. Returns an awaitable.",
                 art_start};
const AM kAShutdown{&async_runtime_class, "shutdown",
                    "shutdown($self)\n--\n\nTear down the runtime. Returns an awaitable.", art_shutdown};
const AM kAIsReady{&async_runtime_class, "is_ready", "is_ready($self)\n--\n\n", art_is_ready};
const AM kADaemonCount{&async_runtime_class, "daemon_count", "daemon_count($self)\n--\n\n", art_daemon_count};
const AM kARegisterFactory{&async_runtime_class, "register_factory",
                           "register_factory($self, kind, factory)\n--\n\nRegister a factory callable under `kind`. "
                           "Sync \xE2\x80\x94 same as\n:meth:`DaemonRuntime.register_factory`.",
                           art_register_factory};
const AM kASpawn{&async_runtime_class, "spawn",
                 "spawn($self, kind, identity, config=None)\n--\n\nSpawn a daemon of `kind` under the given identity. "
                 "Returns\nan awaitable yielding a `DaemonHandle`.",
                 art_spawn};
const AM kASpawnFromSnapshot{&async_runtime_class, "spawn_from_snapshot",
                             "spawn_from_snapshot($self, kind, identity, snapshot_bytes, config=None)\n--\n\nSpawn "
                             "from a previously-taken snapshot. Awaitable.",
                             art_spawn_from_snapshot};
const AM kAStop{&async_runtime_class, "stop", "stop($self, origin_hash)\n--\n\nStop a daemon. Awaitable.", art_stop};
const AM kASnapshot{&async_runtime_class, "snapshot",
                    "snapshot($self, origin_hash)\n--\n\nTake a snapshot. Awaitable resolving to ``Optional[bytes]``.",
                    art_snapshot};
const AM kADeliver{&async_runtime_class, "deliver",
                   "deliver($self, origin_hash, event)\n--\n\nDirect ingress for one causal event. Awaitable resolving "
                   "to\n``list[bytes]`` of outputs.",
                   art_deliver};
const AM kAStartMigration{&async_runtime_class, "start_migration",
                          "start_migration($self, origin_hash, source_node, target_node)\n--\n\nInitiate a migration. "
                          "Awaitable yielding `AsyncMigrationHandle`.",
                          art_start_migration};
const AM kAStartMigrationWith{&async_runtime_class, "start_migration_with",
                              "start_migration_with($self, origin_hash, source_node, target_node, opts)\n--\n\n"
                              "`start_migration` with caller-supplied options. Awaitable.",
                              art_start_migration_with};
const AM kAExpect{&async_runtime_class, "expect_migration",
                  "expect_migration($self, kind, origin_hash, config=None, source_node=None, "
                  "orchestrator_node=None)\n--\n\n",
                  art_expect};
const AM kARegisterIdentity{&async_runtime_class, "register_migration_target_identity",
                            "register_migration_target_identity($self, kind, identity, config=None, source_node=None, "
                            "orchestrator_node=None)\n--\n\n",
                            art_register_identity};
const AM kAPhase{&async_runtime_class, "migration_phase", "migration_phase($self, origin_hash)\n--\n\n", art_phase};

// Lists the same method names as the sync table. A method added to one class needs its own entry
// in the other to be offered there.
PyMethodDef async_methods[] = {
    method<kAStart>(), method<kAShutdown>(), method<kAIsReady>(), method<kADaemonCount>(),
    method<kARegisterFactory>(), method<kASpawn>(), method<kASpawnFromSnapshot>(), method<kAStop>(),
    method<kASnapshot>(), method<kADeliver>(), method<kAStartMigration>(), method<kAStartMigrationWith>(),
    method<kAExpect>(), method<kARegisterIdentity>(), method<kAPhase>(), kMethodEnd};
PyType_Slot async_slots[] = {constructor<kAsyncNew>(), {Py_tp_repr, reinterpret_cast<void*>(&art_repr)},
                             {0, nullptr}};

// Defined after the declarations and tables it uses: objects in one source file are initialized
// from top to bottom, so the doc pointer read here is already set.
const Class<DaemonRuntimeValue> runtime_class(
    {.name = "orv._orv.DaemonRuntime", .doc = kRuntimeNew.doc, .methods = runtime_methods, .slots = runtime_slots});
const Class<AsyncRuntimeValue> async_runtime_class({.name = "orv._orv.AsyncDaemonRuntime",
                                                    .doc = kAsyncNew.doc,
                                                    .methods = async_methods,
                                                    .slots = async_slots});

}  // namespace

// The class object itself has internal linkage, so other source files reach it through this
// function.
const Class<DaemonRuntimeValue>& daemon_runtime_class() { return runtime_class; }

// Sets a flag on the shared core, so it also affects any AsyncDaemonRuntime built from this
// object. The borrow lasts until the end of the statement, which covers the call.
void force_not_ready(PyObject* runtime, bool on) { runtime_class.borrow(runtime)->parts.core->set_force_not_ready(on); }

// Single entry point for the module's compute classes: adds the two runtimes here and leaves the
// value and migration classes to their own functions.
void register_compute_classes(ModuleBuilder& m) {
  m.add_class(runtime_class);
  m.add_class(async_runtime_class);
  register_value_classes(m);
  register_migration_classes(m);
}

}  // namespace orv::py::compute
