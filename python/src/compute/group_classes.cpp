// ReplicaGroup, ForkGroup and StandbyGroup over the core groups. A spawn
// keeps the interpreter lock (its group is not visible to anyone yet); every
// other call lets it go before it waits for the group's lock, since the
// group calls Python factories and daemons while it holds that lock.
#include "compute/compute_family.h"
#include "core/convert.h"
#include "core/gil.h"

namespace orv::py::compute {

namespace {

using behavior::LoadBalanceStrategy;

// Runs `f` with the interpreter lock released.
template <class F>
auto released(F&& f) {
  // The lock is taken back when this object is destroyed, also when f throws. f must not touch
  // Python objects, and its result is returned by value, so nothing refers into the unlocked
  // section.
  AllowThreads unlocked;
  return f();
}

// Unwraps a core result or throws its failure as GroupError. Callers wrap it around released and
// not inside it, so the error is built with the interpreter lock held again. The void form has
// nothing to return.
template <class T>
T group_value(Result<T, core::GroupFailure> r) {
  if (!r) throw group_error_to_python(r.error());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

LoadBalanceStrategy parse_lb_strategy(const std::string& name) {
  static const std::pair<std::string_view, LoadBalanceStrategy> kNames[] = {
      {"round-robin", LoadBalanceStrategy::RoundRobin},
      {"least-connections", LoadBalanceStrategy::LeastConnections},
      {"random", LoadBalanceStrategy::Random},
      {"consistent-hash", LoadBalanceStrategy::ConsistentHash},
      {"least-load", LoadBalanceStrategy::LeastLoaded},
  };
  // Exact comparison, so "round_robin" with an underscore matches nothing and the error below
  // quotes it. Note that the Python spelling "least-load" stands for LeastLoaded.
  for (const auto& [text, code] : kNames) {
    if (text == name) return code;
  }
  throw daemon_error("group: invalid-config: unknown lb strategy '" + name + "'");
}

// The conversions raise the interpreter's own errors, unwrapped.
core::DaemonHostConfig parse_group_host_config(PyObject* dict) {
  core::DaemonHostConfig c;
  // With no dict given, the core's defaults stand; the same holds for a key that is absent from
  // the dict.
  if (dict == nullptr) return c;
  // Returns a borrowed pointer that the dict keeps alive, or null for an absent key. A failed
  // lookup throws, so null needs no further check by the callers.
  auto lookup = [&](const char* key) -> PyObject* {
    Ref name = take(PyUnicode_FromString(key));
    PyObject* v = PyDict_GetItemWithError(dict, name.get());
    if (v == nullptr && PyErr_Occurred()) throw_current();
    return v;
  };
  if (PyObject* v = lookup("auto_snapshot_interval")) c.auto_snapshot_interval = from_python<uint64_t>(v);
  if (PyObject* v = lookup("max_log_entries")) {
    const uint64_t n = from_python<uint64_t>(v);
    // Read as 64 bits and narrowed by hand, so that the range error carries the shared text:
    // 4294967295 passes and 4294967296 raises. A plain cast would turn the latter into 0.
    if (n > UINT32_MAX) throw overflow_error(kOutOfRangeText);
    c.max_log_entries = static_cast<uint32_t>(n);
  }
  return c;
}

behavior::RouteContext parse_routing_context(PyObject* dict) {
  behavior::RouteContext ctx;
  // No dict means a context with none of the three texts set.
  if (dict == nullptr) return ctx;
  // Leaves out untouched when the key is missing, so the router can tell an absent key from an
  // empty text.
  auto read = [&](const char* key, std::optional<std::string>& out) {
    Ref name = take(PyUnicode_FromString(key));
    PyObject* v = PyDict_GetItemWithError(dict, name.get());
    if (v == nullptr) {
      if (PyErr_Occurred()) throw_current();
      return;
    }
    out = from_python<std::string>(v);
  };
  read("routing_key", ctx.routing_key);
  read("session_id", ctx.session_id);
  read("request_id", ctx.request_id);
  return ctx;
}

// Checked once every argument has been read: a wrong argument type is
// reported before a seed of the wrong length.
core::GroupSeed group_seed(Bytes seed) {
  // A 31-byte seed raises "daemon: group: invalid-config: group_seed must be 32 bytes, got 31".
  // The check also bounds the copy below, which writes as many bytes as it is given.
  if (seed.size() != 32) {
    throw daemon_error("group: invalid-config: group_seed must be 32 bytes, got " + std::to_string(seed.size()));
  }
  core::GroupSeed s;
  std::copy(seed.begin(), seed.end(), s.begin());
  return s;
}

// The pointer is borrowed from the call's arguments and may be used just while that call runs.
// Null stands for no dict, which both parsers above accept.
PyObject* dict_argument(Args& a, size_t i) {
  auto d = a.get<std::optional<Dict>>(i);
  return d ? d->obj : nullptr;
}

// PyDict_SetItemString takes a reference of its own, so the one in v is released on return. check
// turns the failure code into an error.
void set_item(PyObject* d, const char* key, Ref v) { check(PyDict_SetItemString(d, key, v.get())); }

// Needs the interpreter lock, so callers fetch the health value first and build the dict
// afterwards. The counts are added for the degraded status alone; readers must test status before
// they look for healthy or total.
Ref health_dict(const core::GroupHealth& h) {
  Ref d = take(PyDict_New());
  switch (h.status) {
    case core::GroupStatus::Healthy: set_item(d.get(), "status", to_python("healthy")); break;
    case core::GroupStatus::Dead: set_item(d.get(), "status", to_python("dead")); break;
    case core::GroupStatus::Degraded:
      set_item(d.get(), "status", to_python("degraded"));
      set_item(d.get(), "healthy", to_python(h.healthy));
      set_item(d.get(), "total", to_python(h.total));
      break;
  }
  return d;
}

// Works on a copied member list after the interpreter lock is back, so the group lock is not held
// while Python objects are made.
Ref members_list(const std::vector<core::GroupMember>& members) {
  Ref list = take(PyList_New(0));
  for (const auto& m : members) {
    Ref d = take(PyDict_New());
    set_item(d.get(), "index", to_python(m.index));
    set_item(d.get(), "origin_hash", to_python(m.origin()));
    set_item(d.get(), "node_id", to_python(m.node));
    set_item(d.get(), "entity_id", bytes(m.entity_id.bytes));
    set_item(d.get(), "healthy", to_python(m.healthy));
    // The list adds its own reference, and d drops its reference at the end of the iteration.
    check(PyList_Append(list.get(), d.get()));
  }
  return list;
}

// The result is a bytes object, not a list: indexes 0 and 2 come back as two bytes that iterate as
// the ints 0 and 2.
Ref index_bytes(const std::vector<uint8_t>& indexes) { return bytes(indexes); }

// Clamps instead of wrapping: 300 becomes 255, where a bare cast would give 44.
uint8_t saturate(size_t n) { return static_cast<uint8_t>(std::min<size_t>(n, 255)); }

// Hands out shared ownership of the core runtime, so the spawn does not depend on the Python
// runtime object afterwards. The argument must be at index 0 in each spawn signature.
std::shared_ptr<core::DaemonRuntime> runtime_argument(Args& a) {
  return a.borrow(0, daemon_runtime_class())->parts.core;
}

// What the three groups share, one body for each group's class: the call
// runs on a copy of the group's pointer, with the interpreter lock let go.
template <class V>
Ref group_scale_to(Shared<V>& self, Args& a) {
  // Arguments are read while the interpreter lock is held; the lambda sees a plain integer.
  const auto n = a.get<uint8_t>(0);
  // The copy keeps the group alive while other Python threads run, even if the wrapping object
  // goes away meanwhile.
  auto g = self->group;
  group_value(released([&] { return g->scale_to(n); }));
  return none();
}
template <class V>
Ref group_route(Shared<V>& self, Args& a) {
  // The dict becomes C++ strings before the lock is released, so routing needs no access to Python
  // objects.
  const auto ctx = parse_routing_context(dict_argument(a, 0));
  auto g = self->group;
  // The innermost call runs unlocked; unwrapping and conversion follow with the lock back. Moving
  // either into the lambda would touch Python without the lock.
  return to_python(group_value(released([&] { return g->route_event(ctx); })));
}
// The indexes of the members re-created elsewhere.
template <class V>
Ref group_failure_indexes(Shared<V>& self, Args& a) {
  const auto node = a.get<uint64_t>(0);
  auto g = self->group;
  // An empty result from the core gives an empty bytes object; a failure of the core raises
  // instead.
  return index_bytes(group_value(released([&] { return g->on_node_failure(node); })));
}
template <class V>
Ref group_recovery(Shared<V>& self, Args& a) {
  const auto node = a.get<uint64_t>(0);
  auto g = self->group;
  // Called for its effect; nothing the core may say about the node is passed on, and Python
  // receives None.
  released([&] {
    g->on_node_recovery(node);
    return true;
  });
  return none();
}
template <class V>
Ref group_health(Shared<V>& self) {
  auto g = self->group;
  // health() is evaluated unlocked and its value returned, then the dict is made from that value.
  return health_dict(released([&] { return g->health(); }));
}
template <class V>
Ref group_members(Shared<V>& self) {
  auto g = self->group;
  // The members are copied out of the group in one call, so the list shows a single state and does
  // not follow later changes.
  return members_list(released([&] { return g->members(); }));
}
template <class V>
Ref group_member_count(Shared<V>& self) {
  auto g = self->group;
  // Counts a fresh copy of the member list and caps the number at 255.
  return to_python(saturate(released([&] { return g->members().size(); })));
}
template <class V>
Ref group_healthy(Shared<V>& self) {
  auto g = self->group;
  // The core's own count is passed on as it is, without the cap used for the member count.
  return to_python(released([&] { return g->healthy_count(); }));
}
template <class V>
Ref group_id(Shared<V>& self) {
  // Read without giving up the interpreter lock. This getter therefore relies on group_id() not
  // waiting for the group lock; if it ever did, it would break the lock order that released keeps.
  return to_python(self->group->group_id());
}

// Texts of the getters the three groups share.
constexpr const char* kHealthDoc =
    "Group health: {\"status\": \"healthy\"}, {\"status\": \"dead\"}, or {\"status\": \"degraded\", "
    "\"healthy\": int, \"total\": int}. It changes only through `on_node_failure`, `on_node_recovery` and "
    "(standby groups) promotion: the group watches neither the nodes nor the runtime, so a member stopped with "
    "`DaemonRuntime.stop` still counts as healthy and is still routed to.";
constexpr const char* kMembersDoc =
    "The members as dicts (index, origin_hash, node_id, entity_id, healthy), in index order; a new list "
    "each time.";
constexpr const char* kGroupIdDoc = "The 32-bit group id derived from the group seed.";

// The three groups recover alike: only health changes, nothing is placed.
constexpr const char* kRecoveryDoc = "on_node_recovery($self, recovered_node_id)\n--\n\n";

// ---- ReplicaGroup ----

struct ReplicaValue {
  // Shared, so that a running call can hold the group independently of the Python object.
  std::shared_ptr<core::ReplicaGroup> group;
};
// Declared ahead because the functions and the method tables below name the class, while its
// definition in turn needs those tables.
extern const Class<ReplicaValue> replica_class;

Ref replica_spawn(Args& a) {
  // All six arguments are converted first, then checked in the order seed, strategy, host config.
  // A call with both a short seed and an unknown strategy thus reports the seed.
  auto runtime = runtime_argument(a);
  auto kind = a.get<std::string>(1);
  auto count = a.get<uint8_t>(2);
  const Bytes seed_bytes = a.get<Bytes>(3);
  auto strategy_name = a.get<std::string>(4);
  PyObject* host = dict_argument(a, 5);
  const auto seed = group_seed(seed_bytes);
  const auto strategy = parse_lb_strategy(strategy_name);
  const auto config = parse_group_host_config(host);
  // A failed spawn throws here, before a Python object for the group exists.
  auto g = group_value(core::ReplicaGroup::spawn(std::move(runtime), std::move(kind), count, seed, strategy, config));
  return replica_class.create(ReplicaValue{std::move(g)});
}

PyObject* replica_repr(PyObject* self) {
  // This is a raw type slot with no declaration wrapper around it, so the body runs inside entry,
  // which yields the PyObject pointer the slot has to return.
  return entry([&] {
    auto g = replica_class.borrow(self)->group;
    // Both numbers come from one health value and so agree with each other. A group of three with
    // one member down ends in "replicas=3, healthy=2)".
    auto h = released([&] { return g->health(); });
    return to_python("ReplicaGroup(group_id=" + core::hex_u64(g->group_id()) + ", replicas=" + std::to_string(h.total) +
                     ", healthy=" + std::to_string(h.healthy) + ")");
  });
}

// CPython takes the text before the -- line as the call signature. Its parameter order must match
// the indexes 0 to 5 that replica_spawn reads, since nothing here ties the two together.
const StaticMethodDecl kReplicaSpawn{
    "ReplicaGroup", "spawn",
    "spawn(runtime, kind, replica_count, group_seed, lb_strategy, host_config=None)\n--\n\nSpawn `replica_count` "
    "replicas of `kind` on `runtime`, each under the\nidentity derived from the 32-byte `group_seed` and its index, "
    "routed\nby `lb_strategy` (\"round-robin\", \"least-connections\", \"random\",\n\"consistent-hash\", "
    "\"least-load\"). Every replica runs on this\nruntime; placement assigns each one a distinct node of the\n"
    "capability index, which is the node `on_node_failure` and\n`on_node_recovery` act on.\n"
    "`host_config` is a dict with `auto_snapshot_interval` and\n"
    "`max_log_entries`.\n\nRaises `GroupError` of kind `not-ready`, `factory-not-found`,\n`placement-failed`, "
    "`invalid-config` or `registry-failed`.",
    replica_spawn};
using RM = MethodDecl<ReplicaValue>;
// The shared template is instantiated for this group's value type; the class pointer and the
// template argument have to name the same group.
const RM kReplicaScale{&replica_class, "scale_to",
                       "scale_to($self, n)\n--\n\nGrow or shrink the group to `n` replicas. The daemon kind is\nthe "
                       "one fixed at spawn. Releases the GIL while it works.",
                       group_scale_to<ReplicaValue>};
const RM kReplicaRoute{&replica_class, "route_event",
                       "route_event($self, ctx=None)\n--\n\nRoute to the best-available replica. Returns the target\n"
                       "`origin_hash`; caller hands it to `runtime.deliver(...)`.",
                       group_route<ReplicaValue>};
const RM kReplicaFailure{&replica_class, "on_node_failure",
                         "on_node_failure($self, failed_node_id)\n--\n\nHandle failure of a node hosting one or more "
                         "replicas.\nReturns the indices of replicas that were re-spawned.\nReuses the group's spawn "
                         "kind.\n\nReleases the GIL while it places and re-creates replicas.",
                         group_failure_indexes<ReplicaValue>};
const RM kReplicaRecovery{&replica_class, "on_node_recovery", kRecoveryDoc,
                          group_recovery<ReplicaValue>};
const GetterDecl<ReplicaValue> kReplicaHealth{&replica_class, "health", kHealthDoc, group_health<ReplicaValue>};
const GetterDecl<ReplicaValue> kReplicaGroupId{&replica_class, "group_id", kGroupIdDoc, group_id<ReplicaValue>};
// The same getter body is published as replicas here and as members on the other two groups.
const GetterDecl<ReplicaValue> kReplicaMembers{&replica_class, "replicas", kMembersDoc, group_members<ReplicaValue>};
const GetterDecl<ReplicaValue> kReplicaCount{&replica_class, "replica_count", "Number of replicas.",
                                             group_member_count<ReplicaValue>};
const GetterDecl<ReplicaValue> kReplicaHealthy{&replica_class, "healthy_count", "Number of replicas marked healthy.",
                                               group_healthy<ReplicaValue>};
// kMethodEnd must stay last: the interpreter walks the table until it meets the end entry. A
// declaration that is not listed here does not reach Python.
PyMethodDef replica_methods[] = {static_method<kReplicaSpawn>(), method<kReplicaScale>(), method<kReplicaRoute>(),
                                 method<kReplicaFailure>(), method<kReplicaRecovery>(), kMethodEnd};
// Ends with its own marker for the same reason as the method table.
PyGetSetDef replica_getset[] = {getter<kReplicaHealth>(), getter<kReplicaGroupId>(), getter<kReplicaMembers>(),
                                getter<kReplicaCount>(), getter<kReplicaHealthy>(), kGetSetEnd};
// The zero entry closes the slot list.
PyType_Slot replica_slots[] = {{Py_tp_repr, reinterpret_cast<void*>(&replica_repr)}, {0, nullptr}};
// Defined after the tables it refers to; the address was already in use through the declaration
// further up.
const Class<ReplicaValue> replica_class(
    {.name = "orv._orv.ReplicaGroup",
     .doc = "N interchangeable copies of a daemon with deterministic\nper-replica identity, load-balanced inbound "
            "routing, and\nauto-replacement on node failure.",
     .methods = replica_methods,
     .getset = replica_getset,
     .slots = replica_slots});

// ---- ForkGroup ----

struct ForkValue {
  // Same ownership as in the replica value: calls copy this pointer before they release the
  // interpreter lock.
  std::shared_ptr<core::ForkGroup> group;
};
extern const Class<ForkValue> fork_class;

// There is no seed argument; parent and seq are passed in its place. With nothing to check about
// them here, an unknown strategy name is the first fault after the conversions, then the host
// config.
Ref fork_fork(Args& a) {
  auto runtime = runtime_argument(a);
  auto kind = a.get<std::string>(1);
  const auto parent = a.get<uint64_t>(2);
  const auto seq = a.get<uint64_t>(3);
  const auto count = a.get<uint8_t>(4);
  auto strategy_name = a.get<std::string>(5);
  PyObject* host = dict_argument(a, 6);
  const auto strategy = parse_lb_strategy(strategy_name);
  const auto config = parse_group_host_config(host);
  // The core's failure is thrown as GroupError before any ForkGroup object is made.
  auto g = group_value(core::ForkGroup::fork(std::move(runtime), std::move(kind), parent, seq, count, strategy, config));
  return fork_class.create(ForkValue{std::move(g)});
}

Ref fork_verify(Shared<ForkValue>& self, Args&) {
  auto g = self->group;
  // The check runs unlocked on the copied pointer and its result is handed back as it is; a failed
  // verification is an answer here, not an exception.
  return to_python(released([&] { return g->verify_lineage(); }));
}
// This getter and the next read the group with the interpreter lock held, so they rely on the core
// answering without the group lock, as group_id does.
Ref fork_parent(Shared<ForkValue>& self) { return to_python(self->group->parent_origin()); }
Ref fork_seq(Shared<ForkValue>& self) { return to_python(self->group->fork_seq()); }
Ref fork_records(Shared<ForkValue>& self) {
  auto g = self->group;
  // Copied out in one unlocked call; the dicts are then made with the lock held.
  auto records = released([&] { return g->fork_records(); });
  Ref list = take(PyList_New(0));
  for (const auto& r : records) {
    Ref d = take(PyDict_New());
    set_item(d.get(), "original_origin", to_python(r.original_origin));
    set_item(d.get(), "forked_origin", to_python(r.forked_origin));
    set_item(d.get(), "fork_seq", to_python(r.fork_seq));
    // Passed through the same conversion as the other fields; an optional without a value is what
    // becomes None.
    set_item(d.get(), "from_snapshot_seq", to_python(r.from_snapshot_seq));
    check(PyList_Append(list.get(), d.get()));
  }
  return list;
}
// Names the group by parent and fork position instead of a group id. Those two are read with the
// interpreter lock held, just the health call releases it.
PyObject* fork_repr(PyObject* self) {
  return entry([&] {
    auto g = fork_class.borrow(self)->group;
    auto h = released([&] { return g->health(); });
    return to_python("ForkGroup(parent=" + core::hex_u64(g->parent_origin()) + ", fork_seq=" +
                     std::to_string(g->fork_seq()) + ", forks=" + std::to_string(h.total) +
                     ", healthy=" + std::to_string(h.healthy) + ")");
  });
}

// The signature has seven parameters, matching the indexes 0 to 6 read in fork_fork.
const StaticMethodDecl kForkFork{
    "ForkGroup", "fork",
    "fork(runtime, kind, parent_origin, fork_seq, fork_count, lb_strategy, host_config=None)\n--\n\nFork N new "
    "daemons from `parent_origin` at `fork_seq`.",
    fork_fork};
using FM = MethodDecl<ForkValue>;
const FM kForkScale{&fork_class, "scale_to",
                    "scale_to($self, n)\n--\n\nSee `PyReplicaGroup::scale_to`; same fix applies\nto fork groups.",
                    group_scale_to<ForkValue>};
const FM kForkRoute{&fork_class, "route_event", "route_event($self, ctx=None)\n--\n\n", group_route<ForkValue>};
const FM kForkFailure{&fork_class, "on_node_failure", "on_node_failure($self, failed_node_id)\n--\n\n",
                      group_failure_indexes<ForkValue>};
const FM kForkRecovery{&fork_class, "on_node_recovery", kRecoveryDoc,
                       group_recovery<ForkValue>};
const FM kForkVerify{&fork_class, "verify_lineage", "verify_lineage($self)\n--\n\n", fork_verify};
const GetterDecl<ForkValue> kForkHealth{&fork_class, "health", kHealthDoc, group_health<ForkValue>};
const GetterDecl<ForkValue> kForkMembers{&fork_class, "members", kMembersDoc, group_members<ForkValue>};
const GetterDecl<ForkValue> kForkParent{&fork_class, "parent_origin",
                                        "Origin hash of the parent the members were forked from, as given to `fork`; the parent is not looked up.", fork_parent};
const GetterDecl<ForkValue> kForkSeq{&fork_class, "fork_seq",
                                     "Position in the parent's causal chain the fork was taken at.", fork_seq};
// Uses the shared member count, so the number shown to Python stops at 255.
const GetterDecl<ForkValue> kForkCount{&fork_class, "fork_count", "Current number of members.",
                                       group_member_count<ForkValue>};
const GetterDecl<ForkValue> kForkRecords{
    &fork_class, "fork_records",
    "One lineage record per member, in member order: dicts with \"original_origin\", \"forked_origin\", "
    "\"fork_seq\" and \"from_snapshot_seq\" (int or None). Members start as fresh daemons of the kind with "
    "none of the parent's state, so \"from_snapshot_seq\" is None.",
    fork_records};
const GetterDecl<ForkValue> kForkHealthy{&fork_class, "healthy_count", "Number of members marked healthy.",
                                         group_healthy<ForkValue>};
// As in the replica table, the end entry must stay last and a new method has to be added here to
// be visible.
PyMethodDef fork_methods[] = {static_method<kForkFork>(), method<kForkScale>(),    method<kForkRoute>(),
                              method<kForkFailure>(),     method<kForkRecovery>(), method<kForkVerify>(),
                              kMethodEnd};
PyGetSetDef fork_getset[] = {getter<kForkHealth>(), getter<kForkMembers>(), getter<kForkParent>(),
                             getter<kForkSeq>(),    getter<kForkCount>(),   getter<kForkRecords>(),
                             getter<kForkHealthy>(), kGetSetEnd};
PyType_Slot fork_slots[] = {{Py_tp_repr, reinterpret_cast<void*>(&fork_repr)}, {0, nullptr}};
// No doc is set for this class, unlike the replica one.
const Class<ForkValue> fork_class({.name = "orv._orv.ForkGroup",
                                   .methods = fork_methods,
                                   .getset = fork_getset,
                                   .slots = fork_slots});

// ---- StandbyGroup ----

struct StandbyValue {
  // Copied by the calls below before they release the interpreter lock, so a long sync or
  // promotion does not depend on the Python object.
  std::shared_ptr<core::StandbyGroup> group;
};
extern const Class<StandbyValue> standby_class;

// No strategy is read, so the host config sits at index 4, one place earlier than in
// replica_spawn. The seed is checked before the host config.
Ref standby_spawn(Args& a) {
  auto runtime = runtime_argument(a);
  auto kind = a.get<std::string>(1);
  const auto count = a.get<uint8_t>(2);
  const Bytes seed_bytes = a.get<Bytes>(3);
  PyObject* host = dict_argument(a, 4);
  const auto seed = group_seed(seed_bytes);
  const auto config = parse_group_host_config(host);
  auto g = group_value(core::StandbyGroup::spawn(std::move(runtime), std::move(kind), count, seed, config));
  return standby_class.create(StandbyValue{std::move(g)});
}

Ref standby_sync(Shared<StandbyValue>& self, Args&) {
  auto g = self->group;
  // The interpreter lock must be free here: a sync takes snapshots, and a Python daemon's snapshot
  // needs that lock, possibly on another thread.
  return to_python(group_value(released([&] { return g->sync_standbys(); })));
}
Ref standby_promote(Shared<StandbyValue>& self, Args&) {
  auto g = self->group;
  // Promotion can restore state into a Python daemon, which needs the interpreter lock as well.
  // The value the core returns is converted after the lock is back.
  return to_python(group_value(released([&] { return g->promote(); })));
}
// Has its own body because the core's result for a standby group is converted directly, not packed
// as index bytes like in group_failure_indexes.
Ref standby_failure(Shared<StandbyValue>& self, Args& a) {
  const auto node = a.get<uint64_t>(0);
  auto g = self->group;
  return to_python(group_value(released([&] { return g->on_node_failure(node); })));
}
Ref standby_role(Shared<StandbyValue>& self, Args& a) {
  // Converted to uint8_t, so the index that reaches the core lies between 0 and 255.
  const auto index = a.get<uint8_t>(0);
  auto g = self->group;
  auto role = released([&] { return g->member_role(index); });
  // An empty role is how the core reports an index without a member; it becomes None and not an
  // exception.
  if (!role) return none();
  return to_python(*role == core::StandbyGroup::Role::Active ? "active" : "standby");
}
Ref standby_synced(Shared<StandbyValue>& self, Args& a) {
  const auto index = a.get<uint8_t>(0);
  auto g = self->group;
  // Unlike member_role there is no None case: whatever the core answers for the index is passed
  // on.
  return to_python(released([&] { return g->synced_through(index); }));
}
Ref standby_active_index(Shared<StandbyValue>& self) {
  auto g = self->group;
  // The index is a momentary value; a promotion on another thread can change it before the caller
  // uses it.
  return to_python(released([&] { return g->active_index(); }));
}
Ref standby_active_origin(Shared<StandbyValue>& self) {
  auto g = self->group;
  return to_python(released([&] { return g->active_origin(); }));
}
Ref standby_active_healthy(Shared<StandbyValue>& self) {
  auto g = self->group;
  return to_python(released([&] { return g->active_healthy(); }));
}
Ref standby_standby_count(Shared<StandbyValue>& self) {
  auto g = self->group;
  const size_t n = released([&] { return g->members().size(); });
  // The active member is left out. Zero is handled apart because 0 - 1 wraps in size_t and would
  // be capped to 255. Subtracting before the cap matters too: 256 members give 255 standbys, not
  // 254.
  return to_python(saturate(n == 0 ? 0 : n - 1));
}
Ref standby_buffered(Shared<StandbyValue>& self) {
  auto g = self->group;
  // The cast fixes the integer type handed to to_python, whatever type the core counts in.
  return to_python(uint64_t(released([&] { return g->buffered_event_count(); })));
}
PyObject* standby_repr(PyObject* self) {
  return entry([&] {
    auto g = standby_class.borrow(self)->group;
    // Three separate unlocked calls, so the numbers may stem from different moments when another
    // thread changes the group in between. The text is meant for reading, not for decisions.
    const auto active = released([&] { return g->active_index(); });
    const auto members = released([&] { return g->members().size(); });
    const auto buffered = released([&] { return g->buffered_event_count(); });
    return to_python("StandbyGroup(group_id=" + core::hex_u64(g->group_id()) + ", active_index=" +
                     std::to_string(active) + ", members=" + std::to_string(members) +
                     ", buffered=" + std::to_string(buffered) + ")");
  });
}

// Five parameters, matching the indexes 0 to 4 read in standby_spawn.
const StaticMethodDecl kStandbySpawn{
    "StandbyGroup", "spawn",
    "spawn(runtime, kind, member_count, group_seed, host_config=None)\n--\n\nSpawn a standby group. Member 0 starts as "
    "active; the rest\nstart as standbys with no snapshot (`synced_through == 0`).",
    standby_spawn};
using SM = MethodDecl<StandbyValue>;
const SM kStandbySync{&standby_class, "sync_standbys",
                      "sync_standbys($self)\n--\n\nSnapshot serialization can take significant time\nfor large daemon "
                      "states; release the GIL while it runs.",
                      standby_sync};
const SM kStandbyPromote{&standby_class, "promote",
                         "promote($self)\n--\n\nPromotion may run a snapshot-restore on the\npromoted standby; release "
                         "the GIL.",
                         standby_promote};
// Bound to standby_failure, while recovery below uses the template shared with the other groups.
const SM kStandbyFailure{&standby_class, "on_node_failure", "on_node_failure($self, failed_node_id)\n--\n\n",
                         standby_failure};
const SM kStandbyRecovery{&standby_class, "on_node_recovery", kRecoveryDoc,
                          group_recovery<StandbyValue>};
const SM kStandbyRole{&standby_class, "member_role",
                      "member_role($self, index)\n--\n\n`\"active\"` | `\"standby\"` | `None` (out-of-range index).",
                      standby_role};
const SM kStandbySynced{&standby_class, "synced_through", "synced_through($self, index)\n--\n\n", standby_synced};
const GetterDecl<StandbyValue> kStandbyHealth{&standby_class, "health", kHealthDoc, group_health<StandbyValue>};
const GetterDecl<StandbyValue> kStandbyMembers{&standby_class, "members", kMembersDoc, group_members<StandbyValue>};
const GetterDecl<StandbyValue> kStandbyGroupId{&standby_class, "group_id", kGroupIdDoc, group_id<StandbyValue>};
const GetterDecl<StandbyValue> kStandbyActiveIndex{&standby_class, "active_index", "Index of the active member.",
                                                   standby_active_index};
const GetterDecl<StandbyValue> kStandbyActiveOrigin{&standby_class, "active_origin",
                                                    "Origin hash of the active member, where the group's events go: an event delivered to a standby is not "
    "buffered, and the next sync overwrites it.", standby_active_origin};
const GetterDecl<StandbyValue> kStandbyActiveHealthy{
    &standby_class, "active_healthy", "Whether the active member is marked healthy.", standby_active_healthy};
// Includes the active member, so for a group of three this is 3 and standby_count is 2.
const GetterDecl<StandbyValue> kStandbyMemberCount{
    &standby_class, "member_count", "Number of members, the active one included.", group_member_count<StandbyValue>};
const GetterDecl<StandbyValue> kStandbyStandbyCount{&standby_class, "standby_count",
                                                    "Number of standbys: the members other than the active one.",
                                                    standby_standby_count};
const GetterDecl<StandbyValue> kStandbyBuffered{
    &standby_class, "buffered_event_count",
    "Events delivered to the active member since the last complete sync that a member may still lack, kept "
    "for replay at a promotion.",
    standby_buffered};
// Both tables of this class end with their marker, and the entries before it decide what Python
// sees.
PyMethodDef standby_methods[] = {static_method<kStandbySpawn>(), method<kStandbySync>(),     method<kStandbyPromote>(),
                                 method<kStandbyFailure>(),      method<kStandbyRecovery>(), method<kStandbyRole>(),
                                 method<kStandbySynced>(),       kMethodEnd};
PyGetSetDef standby_getset[] = {getter<kStandbyHealth>(),        getter<kStandbyMembers>(),
                                getter<kStandbyGroupId>(),       getter<kStandbyActiveIndex>(),
                                getter<kStandbyActiveOrigin>(),  getter<kStandbyActiveHealthy>(),
                                getter<kStandbyMemberCount>(),   getter<kStandbyStandbyCount>(),
                                getter<kStandbyBuffered>(),      kGetSetEnd};
PyType_Slot standby_slots[] = {{Py_tp_repr, reinterpret_cast<void*>(&standby_repr)}, {0, nullptr}};
// Defined last because it takes the three tables above by name.
const Class<StandbyValue> standby_class({.name = "orv._orv.StandbyGroup",
                                         .methods = standby_methods,
                                         .getset = standby_getset,
                                         .slots = standby_slots});

}  // namespace

// Adds the three classes to the module. They are namespace-scope objects whose addresses the
// declarations above hold, so they must not become locals of this function.
void register_group_classes(ModuleBuilder& m) {
  m.add_class(replica_class);
  m.add_class(fork_class);
  m.add_class(standby_class);
}

}  // namespace orv::py::compute
