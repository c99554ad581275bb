// Redex: the node-local manager of event-log channels, one per object,
// shared by every file opened through it.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "core/convert.h"
#include "core/function.h"
#include "core/gil.h"
#include "mesh/mesh_family.h"
#include "redex/error.h"
#include "redex/file_options.h"
#include "redex/greedy_methods.h"
#include "greedy/wiring.h"
#include "redex/manager.h"
#include "redex/redex_family.h"

namespace orv::py::redex {
namespace {

namespace core = orv::redex;

// The runtime the manager's background tasks run on: the shared daduzo
// runtime, fetched (under the interpreter lock) by the first open.
struct TaskRuntime {
  // Guards guard, and is held while the runtime is being created. Background tasks never take it;
  // they read the atomic pointer instead.
  std::mutex mu;
  // Empty until the first attach_runtime. Once set it is never replaced, which keeps the raw
  // pointer in runtime valid.
  std::shared_ptr<RuntimeGuard> guard;
  // Points into the runtime that guard owns. It is a separate atomic so that the callback built in
  // redex_new can read it without locking mu.
  std::atomic<orv::Runtime*> runtime{nullptr};
};

// The C++ state behind one Python Redex. Members are destroyed in reverse order, so the reference
// to the manager goes first and the runtimes it depends on go after it.
struct RedexObject {
  // Kept for repr; the manager gets its own copy through RedexOptions.
  std::optional<std::string> persistent_dir;
  // Shared with the callback stored in the manager's options, so the callback does not depend on
  // this struct staying at one address or staying alive.
  std::shared_ptr<TaskRuntime> tasks;
  // The runtime the replication mesh's sockets live on. The manager keeps
  // the node, so the runtime must outlive it: declared before it, dropped
  // after it.
  std::shared_ptr<std::shared_ptr<RuntimeGuard>> mesh_runtime = std::make_shared<std::shared_ptr<RuntimeGuard>>();
  // Shared because manager_of hands out further references, so the manager can outlive the Python
  // object.
  std::shared_ptr<core::Redex> redex;
};

// Declared ahead of its definition: the functions below use the class object, while the definition
// needs the method and slot tables that are built from those functions.
extern const Class<RedexObject> redex_class;

// Builds the manager without starting a runtime. It only leaves a callback that finds the runtime
// later, so constructing a Redex and never opening a file creates no runtime here.
Ref redex_new(PyTypeObject* subtype, Args& a) {
  auto dir = a.get<std::optional<std::string>>(0);
  core::RedexOptions o;
  // With None the option keeps its default value.
  if (dir) o.persistent_dir = *dir;
  auto tasks = std::make_shared<TaskRuntime>();
  // Captures the TaskRuntime cell and not a runtime pointer, because no runtime exists yet when
  // the manager is constructed.
  o.runtime = [tasks]() -> orv::Runtime& {
    // Pairs with the release store in attach_runtime: a task that sees a non-null pointer also
    // sees the fully built runtime behind it.
    orv::Runtime* rt = tasks->runtime.load(std::memory_order_acquire);
    // Reaching this means a path started background work without calling attach_runtime first. A
    // new method that can start such work must attach before it calls the manager.
    if (rt == nullptr) bug("Redex: a background task before the daduzo runtime was fetched");
    return *rt;
  };
  RedexObject value;
  value.persistent_dir = dir;
  value.tasks = tasks;
  // The options are moved only after the callback is set, since the manager works from what it
  // receives here.
  value.redex = std::make_shared<core::Redex>(std::move(o));
  // Passing subtype on lets a Python subclass of Redex get instances of its own type.
  return redex_class.create(subtype, std::move(value));
}

// A raw type slot and not a declared method, so it goes through entry and borrows the object
// itself. Without a directory it prints Redex(local); otherwise the path is shown as a quoted
// literal.
PyObject* repr(PyObject* self) {
  return entry([&] {
    auto use = redex_class.borrow(self);
    if (!use->persistent_dir) return to_python("Redex(local)");
    return to_python("Redex(persistent_dir=" + core::debug_literal(*use->persistent_dir) + ")");
  });
}

// Fetches the daduzo runtime for the manager's background tasks (once).
// A manager whose tasks run on a parent's runtime is refused in a forked
// child: nothing would run them there, and its files are the parent's, whose
// sequence numbers the parent goes on handing out.
std::shared_ptr<RuntimeGuard> attach_runtime(RedexObject& self) {
  // Held through creation as well as the check, so two threads making the first call cannot both
  // store a guard; the second waits and then reuses the first one's.
  std::lock_guard<std::mutex> lock(self.tasks->mu);
  if (self.tasks->guard) {
    // Checked on every reuse, because the fork may come long after the guard was stored. A manager
    // that had attached nothing before the fork has no guard here and goes on to the creation
    // below.
    if (self.tasks->guard->inherited_through_fork()) throw runtime_error(kRuntimeOfParentProcess);
    return self.tasks->guard;
  }
  // If this throws, neither field has been written, so a later call starts again from the empty
  // state.
  std::shared_ptr<RuntimeGuard> guard = create_daduzo_runtime();
  // From here on the manager's callback can resolve the runtime; the next line stores the owner
  // that keeps this pointer valid.
  self.tasks->runtime.store(&guard->runtime(), std::memory_order_release);
  self.tasks->guard = guard;
  return guard;
}

// Parses the request, makes sure the runtime is attached, opens the file with the interpreter lock
// released, then wraps the outcome for Python.
Ref open_file(Shared<RedexObject>& self, Args& a) {
  // Parsed before the runtime is attached, so a call with bad arguments fails without having
  // created one.
  OpenRequest req = open_request(a);
  // Must come before the open: a background task started by the open asks the manager's callback
  // for the runtime, which is null until this has run.
  std::shared_ptr<RuntimeGuard> guard = attach_runtime(*self);
  // Declared outside the block so that the result is inspected, and turned into a Python object or
  // exception, only after the interpreter lock is held again.
  Result<std::shared_ptr<core::RedexFile>, core::RedexError> file;
  {
    // Recovery reads and repairs files: never with the interpreter lock held.
    AllowThreads released;
    file = self->redex->open_file(req.name, std::move(req.config));
  }
  // A core error becomes a RedexError whose text starts with the method name, for example
  // "open_file: " followed by the core message.
  if (!file) throw redex_error("open_file: ", file.error());
  // The file object takes its own share of the runtime guard, so it stays usable after the Redex
  // object has been collected.
  return make_redex_file(FileObject{std::move(*file), std::move(guard)});
}

// Copies the node and its runtime guard out of the mesh object, then installs the node on the
// manager with the interpreter lock released.
Ref enable_replication(Shared<RedexObject>& self, Args& a) {
  // Declared outside the next block so the borrow of the mesh object ends before the interpreter
  // lock is released, while the copies live on.
  std::shared_ptr<orv::mesh::MeshNode> node;
  std::shared_ptr<RuntimeGuard> guard;
  {
    // Replication tasks run on this Redex's runtime and may hold the node
    // after the manager and the OrvMesh are gone.
    auto mesh = a.borrow(0, orv::py::mesh::orv_mesh());
    node = orv::py::mesh::node_keeping_runtime(*mesh);
    guard = mesh->guard;
  }
  // An empty node means the mesh was shut down. Nothing on this manager has changed yet, so the
  // failed call leaves replication as it was.
  if (!node) throw runtime_error(mesh::kNodeShutDown);
  // Read before the call below, after which it could no longer tell a first call from a repeated
  // one.
  const bool first = !self->redex->replication_enabled();
  {
    // Installing the node's replication branch takes the node's locks.
    AllowThreads released;
    self->redex->enable_replication(std::move(node));
  }
  // Stored only for the first mesh. If mesh A is installed and the method is called again with
  // mesh B, first is false and A's guard stays; replacing it would let go of the runtime under the
  // node the manager still uses.
  if (first && !*self->mesh_runtime) *self->mesh_runtime = std::move(guard);
  return none();
}

Ref replication_runtime_count(Shared<RedexObject>& self, Args&) {
  return to_python(static_cast<uint64_t>(self->redex->replication_runtime_count()));
}

Ref replication_prometheus_text(Shared<RedexObject>& self, Args&) {
  // Filled with the interpreter lock released and converted to a Python string after the block,
  // when the lock is held again.
  std::string text;
  {
    AllowThreads released;
    text = self->redex->replication_prometheus_text();
  }
  return to_python(text);
}

// A replicated channel's role and how often its log was found to differ
// from its leader's and was repaired; None for a channel without a
// replication runtime.
Ref replication_status(Shared<RedexObject>& self, Args& a) {
  const auto name = a.get<std::string>(0);
  auto status = self->redex->replication_status(name);
  if (!status) return none();
  // Indexed by the numeric value of the role, so the order must follow the core's role values.
  static constexpr const char* kRoles[] = {"leader", "replica", "candidate", "idle"};
  // The mask keeps the index within the four entries: role 0 gives "leader" and role 2 gives
  // "candidate".
  auto role = to_python(kRoles[status->role & 3]);
  auto diverged = to_python(status->diverged);
  // PyTuple_Pack takes its own references to the items, so role and diverged can drop theirs on
  // return.
  return take(PyTuple_Pack(2, role.get(), diverged.get()));
}

// The cache's channels and the gravity tick run on this manager's runtime
// (retention of the cache channels, the tick task): fetched first.
Ref enable_greedy_duzarirad(Shared<RedexObject>& self, Args& a) {
  attach_runtime(*self);
  enable_greedy(self->redex, a);
  return none();
}

Ref disable_greedy_duzarirad(Shared<RedexObject>& self, Args&) {
  // Takes a share of the handle before the wiring is removed, so the disable call below does not
  // drop the last reference while the interpreter lock is held. It is empty when greedy is not
  // enabled, and the reset is then a no-op.
  std::shared_ptr<core::GreedyRuntimeHandle> taken = self->redex->greedy();
  greedy::disable_greedy_duzarirad(*self->redex);
  {
    // The last reference may end the gravity task and unhook the node.
    AllowThreads released;
    taken.reset();
  }
  return none();
}

Ref greedy_cached_channel_count(Shared<RedexObject>& self, Args&) {
  // Saturates at the 32-bit maximum instead of wrapping: a count of 5,000,000,000 is reported as
  // 4,294,967,295, where a bare cast would give 705,032,704.
  return to_python(static_cast<uint64_t>(uint32_t(std::min<uint64_t>(greedy::greedy_cached_channel_count(*self->redex),
                                                                     UINT32_MAX))));
}

Ref greedy_prometheus_text(Shared<RedexObject>& self, Args&) {
  return to_python(greedy::greedy_prometheus_text(*self->redex));
}

Ref enable_gravity_for_greedy(Shared<RedexObject>& self, Args& a) {
  // Normally returns the guard that enabling greedy attached, but it also repeats the fork check,
  // so a child process cannot start a tick task on its parent's runtime.
  attach_runtime(*self);
  enable_gravity(*self->redex, a);
  return none();
}

Ref disable_gravity_for_greedy(Shared<RedexObject>& self, Args&) {
  self->redex->disable_gravity_for_greedy();
  return none();
}

// CPython takes the signature ahead of the "--" line as the text signature and the rest as the
// docstring. Its one parameter is what redex_new reads at index 0.
const ConstructorDecl<RedexObject> kNew{
    &redex_class,
    "Redex(persistent_dir=None)\n--\n\n"
    "The local RedEX manager: one handle shared across all adapters on the node.\n\n"
    "With `persistent_dir`, files opened with `persistent=True` write under that directory, one "
    "subdirectory per channel path, and replay from those files when reopened; with None the manager "
    "is heap-only.",
    redex_new};

const MethodDecl<RedexObject> kOpenFile{
    &redex_class, "open_file",
    "open_file($self, name, *, persistent=False, fsync_every_n=None, fsync_interval_ms=None, "
    "retention_max_events=None, retention_max_bytes=None, retention_max_age_ms=None, replication=False, "
    "replication_factor=None, replication_heartbeat_ms=None, replication_placement=None, "
    "replication_pinned_nodes=None, replication_leader_pinned=None, replication_on_under_capacity=None, "
    "replication_budget_fraction=None)\n--\n\n"
    "Open or get a raw RedEX file for domain-agnostic persistent logging. Repeat calls with the same `name` "
    "return handles on the same file; the configuration is honoured on the first open only (a reopen asking "
    "for persistence or a more frequent fsync than the file has is refused).\n\n"
    "This is the log without the DaduZO fold and typed-adapter layer. `persistent=True` needs a manager built "
    "with a `persistent_dir`. `fsync_every_n` and `fsync_interval_ms` are mutually exclusive; leaving both "
    "unset gives the default \"never fsync on append\" policy (`close()` and an explicit `sync()` still "
    "flush). `replication=True` "
    "opts the channel into cross-node replication and the other `replication_*` keywords tune its policy; "
    "the owning `Redex` must have called `enable_replication(mesh)` first, otherwise this raises "
    "`RedexError`.",
    open_file};

const MethodDecl<RedexObject> kEnableReplication{
    &redex_class, "enable_replication",
    "enable_replication($self, mesh)\n--\n\n"
    "Carry this manager's replicated channels over `mesh` (an `OrvMesh`). Once per manager: a later call keeps "
    "the first mesh. Channels opened afterwards with `replication=True` get a replication runtime; raises "
    "`RuntimeError` when the mesh has been shut down.",
    enable_replication};

const MethodDecl<RedexObject> kReplicationRuntimeCount{
    &redex_class, "replication_runtime_count",
    "replication_runtime_count($self)\n--\n\n"
    "The number of per-channel replication runtimes registered on this manager; 0 when replication is not "
    "enabled. For tests and operator observability.",
    replication_runtime_count};

const MethodDecl<RedexObject> kReplicationPrometheusText{
    &redex_class, "replication_prometheus_text",
    "replication_prometheus_text($self)\n--\n\n"
    "The replication metrics as Prometheus text; the empty string when replication is not enabled, so it can "
    "be piped into a scrape endpoint without branching. It names the seven per-channel shapes "
    "`*_lag_seconds{role}`, `*_sync_bytes_total`, `*_leader_changes_total`, `*_under_capacity_total`, "
    "`*_skip_ahead_total`, `*_election_thrash_total` and `*_witness_withdrawals_total`.",
    replication_prometheus_text};

// The role names quoted in this text are the entries of kRoles in replication_status, so the two
// have to change together.
const MethodDecl<RedexObject> kReplicationStatus{
    &redex_class, "replication_status",
    "replication_status($self, name)\n--\n\n"
    "The replicated channel `name`'s role (\"leader\", \"replica\", \"candidate\" or \"idle\") and the number of "
    "times its log was found to differ from its leader's and was repaired from the leader, as a tuple; None "
    "when the channel has no replication runtime. Only the node its group confirms as leader, the one that takes "
    "appends, reads \"leader\"; one standing for the lead unconfirmed reads \"candidate\".",
    replication_status};

const MethodDecl<RedexObject> kEnableGreedy{
    &redex_class, "enable_greedy_duzarirad",
    "enable_greedy_duzarirad($self, mesh, *, scopes=None, proximity_max_rtt_ms=None, per_channel_cap_bytes=None, "
    "total_cap_bytes=None, bandwidth_budget_fraction=None, nic_peak_bytes_per_s=None, observer_inflight_cap=None, "
    "intent_match=None, colocation_policy=None)\n--\n\n"
    "Install greedy duzarirad wiring rooted at `mesh` (an `OrvMesh`): the runtime opens per-channel cache "
    "files against this Redex for the channel events the node receives and announces the chains it holds through "
    "the mesh node. Only channel publishes are cached (not point-to-point stream data nor RPC calls), in "
    "channels \"duzarirad/greedy/<key>\" named by the low 16 bits of the channel hash: channels sharing those "
    "bits, and one channel from several publishers, share one copy. `scopes` are read from the announcement of "
    "the node that sent the event. When the bytes appended to cached channels since their admission pass "
    "`total_cap_bytes`, the channels admitted first are evicted (later events do not change the order); an "
    "evicted channel stays open in this Redex with what its log held. The fixed defaults are 100 MiB per channel, 10 GiB in total, a 0.25 NIC fraction, the "
    "any-of-local-capabilities intent, soft-preference colocation and 200 ms proximity, each overridable by "
    "keyword. Idempotent: a second call with greedy already enabled is a no-op (disable and re-enable to "
    "reconfigure). Raises `RedexError` on an invalid configuration (range violations on caps, bandwidth fraction, "
    "proximity).",
    enable_greedy_duzarirad};

const MethodDecl<RedexObject> kDisableGreedy{
    &redex_class, "disable_greedy_duzarirad",
    "disable_greedy_duzarirad($self)\n--\n\n"
    "Uninstall the greedy wiring. Idempotent: a no-op when greedy is not enabled.",
    disable_greedy_duzarirad};

const MethodDecl<RedexObject> kGreedyCount{
    &redex_class, "greedy_cached_channel_count",
    "greedy_cached_channel_count($self)\n--\n\n"
    "The number of channels currently in the greedy cache; 0 when greedy is not enabled.",
    greedy_cached_channel_count};

const MethodDecl<RedexObject> kGreedyText{
    &redex_class, "greedy_prometheus_text",
    "greedy_prometheus_text($self)\n--\n\n"
    "The greedy metrics as Prometheus text, the empty string when greedy is not enabled: the per-channel "
    "`duzarirad_greedy_cache_hits_total`, `duzarirad_greedy_serve_count_total`, `duzarirad_greedy_evictions_total`, "
    "`duzarirad_greedy_bytes_resident` and the cluster-wide `duzarirad_greedy_admit_rejected_total` (with a "
    "`reason` label) and `duzarirad_greedy_io_budget_used_bytes`. A channel's bytes resident are the payload "
    "bytes appended since it was admitted, not what its log still holds. The cache hits, serve counts, I/O "
    "budget used and capacity rejections are reported and stay 0. Blob references in cached events are counted "
    "as blob pulls, but no blob adapter is attached, so none is prefetched.",
    greedy_prometheus_text};

const MethodDecl<RedexObject> kEnableGravity{
    &redex_class, "enable_gravity_for_greedy",
    "enable_gravity_for_greedy($self, mesh, *, tick_interval_ms=500, enabled=True, emit_threshold_ratio=None, "
    "decay_half_life_secs=None, normalization_reference_rate=None)\n--\n\n"
    "Install data-gravity heat-counter emission on the already installed greedy runtime: validates the policy, "
    "installs it on the runtime and starts a task that runs the runtime's gravity tick every `tick_interval_ms`. "
    "Requires `enable_greedy_duzarirad(mesh)` first and raises `RedexError` otherwise. The fixed defaults are an "
    "emit threshold ratio of 2.0 and a decay half-life of 30 minutes. Idempotent in that a second call replaces "
    "the policy and restarts the tick task; the heat registry resets on each re-enable.",
    enable_gravity_for_greedy};

const MethodDecl<RedexObject> kDisableGravity{
    &redex_class, "disable_gravity_for_greedy",
    "disable_gravity_for_greedy($self)\n--\n\n"
    "Uninstall the gravity layer. Idempotent: a no-op when it is not enabled; greedy itself stays running.",
    disable_gravity_for_greedy};

// CPython walks this table until its end marker, so kMethodEnd stays last. A new MethodDecl is not
// reachable from Python until it is listed here.
PyMethodDef methods[] = {method<kOpenFile>(),
                         method<kEnableReplication>(),
                         method<kReplicationRuntimeCount>(),
                         method<kReplicationPrometheusText>(),
                         method<kReplicationStatus>(),
                         method<kEnableGreedy>(),
                         method<kDisableGreedy>(),
                         method<kGreedyCount>(),
                         method<kGreedyText>(),
                         method<kEnableGravity>(),
                         method<kDisableGravity>(),
                         kMethodEnd};
// The zero slot ends the list. The cast discards the type of repr, so the compiler will not notice
// if its signature stops matching what Py_tp_repr expects.
PyType_Slot slots[] = {constructor<kNew>(), {Py_tp_repr, reinterpret_cast<void*>(&repr)}, {0, nullptr}};

const Class<RedexObject> redex_class({.name = "_orv.Redex", .doc = kNew.doc, .methods = methods, .slots = slots});

}  // namespace

// The class object is local to this namespace block; register_redex_classes reaches the type
// through this accessor.
PyTypeObject* redex_type() { return redex_class.type(); }

// Lets other families use the manager behind a Python Redex. Both results are shared pointers, so
// the caller may keep them after the borrow taken here has ended.
ManagerUse manager_of(PyObject* redex, std::string_view argument) {
  // A lambda called on the spot, so that use is initialised directly from the borrow while a
  // failure can still be caught and annotated.
  Shared<RedexObject> use = [&] {
    try {
      return redex_class.borrow(redex);
    } catch (Error& e) {
      // The note names the argument being processed, and the bare throw then passes on the same
      // error object.
      e.add_note(processing_note(argument));
      throw;
    }
  }();
  // Done here because the caller's models need the runtime at once. It lies outside the try, so a
  // fork refusal carries no argument note.
  auto guard = attach_runtime(*use);
  return {use->redex, std::move(guard)};
}

// Returns the error instead of throwing it, so call sites write the throw themselves and the end
// of the path stays visible there.
Error redex_error(std::string_view prefix, const orv::redex::RedexError& e) {
  return error(Exc::RedexError, std::string(prefix) + e.to_string());
}

}  // namespace orv::py::redex
