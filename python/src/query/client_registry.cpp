// RegistryClient and AsyncRegistryClient: list, spawn and unregister daemon
// groups on a target node through its "aggregator.registry" service.
//
// A blocking call waits on the runtime of the OrvMesh the client was built
// over, with the interpreter lock released; an awaitable one runs on the
// binding runtime. Both run the core call on a copy of the client taken at
// the call, and every argument is converted before anything is sent.
#include <cinttypes>
#include <cstdio>
#include <utility>

#include <asio/awaitable.hpp>

#include "core/awaitable.h"
#include "core/error_envelopes.h"
#include "mesh/mesh_family.h"
#include "query/client_family.h"

// GCC 12 pairs asio's coroutine-frame operator new (which may return a
// recycled block) with the global delete after inlining and warns about a
// mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::py::query {

using orv::rpc::RegistryClientError;
using orv::rpc::RegistryGroupSummary;
using orv::rpc::RegistryResult;

// Formats through uintptr_t because the text printf gives for %p differs between platforms. The
// buffer has room to spare: a 64-bit address needs at most 2 + 16 characters and the terminator,
// 19 bytes. A null pointer gives "0x0".
std::string core_address(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(p));
  return buf;
}

namespace {

using mesh::kNodeShutDown;

// The value inside a Python RegistryClient. The core is shared with the twins built from it; the
// guard is not passed on, since they do not block.
struct RegistryClientValue {
  std::shared_ptr<RegistryCore> core;
  std::shared_ptr<RuntimeGuard> guard;  // the OrvMesh's: blocking calls wait on its runtime
};
// Holding the core is enough to outlive the RegistryClient it may have come from: the core owns
// the client, which in turn keeps the node and its runtime.
struct AsyncRegistryClientValue {
  std::shared_ptr<RegistryCore> core;
};

// Forward declarations that break a cycle: async_registry_new and the method declarations need
// these objects, whose own definitions at the end need the finished tables.
extern const Class<RegistryClientValue> registry_class;
extern const Class<AsyncRegistryClientValue> async_registry_class;

// ---- records and failures ----

void set_registry_item(PyObject* dict, const char* key, Ref value) {
  // The dict takes its own reference, so the one in `value` is released on return whether or not
  // the insertion succeeded. A failure has to pass through check, or the Python error would stay
  // pending behind a normal return.
  check(PyDict_SetItemString(dict, key, value.get()));
}

// Turns one group into a dict with its replicas as a nested list; a group without replicas still
// has the key, with an empty list. Used for the single group of spawn and for the entries of list,
// so both show the same shape.
Ref group_to_python(const RegistryGroupSummary& g) {
  static constexpr char kHex[] = "0123456789abcdef";
  Ref d = take(PyDict_New());
  set_registry_item(d.get(), "name", to_python(g.name));
  std::string fingerprint;
  for (uint8_t b : g.group_seed_fingerprint) {
    // High half first, two digits for a byte: 0x3f gives "3f" and 0x0a gives "0a". Leading zeros
    // are kept, so the text is twice as long as the fingerprint has bytes.
    fingerprint += kHex[b >> 4];
    fingerprint += kHex[b & 15];
  }
  set_registry_item(d.get(), "group_seed_fingerprint_hex", to_python(fingerprint));
  Ref replicas = take(PyList_New(0));
  for (const auto& r : g.replicas) {
    Ref rd = take(PyDict_New());
    set_registry_item(rd.get(), "generation", to_python(r.generation));
    set_registry_item(rd.get(), "healthy", to_python(r.healthy));
    set_registry_item(rd.get(), "diagnostic", to_python(r.diagnostic));
    set_registry_item(rd.get(), "placement_node_id", to_python(r.placement_node_id));
    check(PyList_Append(replicas.get(), rd.get()));
  }
  set_registry_item(d.get(), "replicas", std::move(replicas));
  return d;
}

Ref groups_to_python(const std::vector<RegistryGroupSummary>& groups) {
  Ref out = take(PyList_New(0));
  for (const auto& g : groups) {
    Ref d = group_to_python(g);
    check(PyList_Append(out.get(), d.get()));
  }
  return out;
}

Error registry_error(const RegistryClientError& e) { return registry_client_error(e.kind(), e.server_detail()); }

// The reference points into `r`, so it is valid just as long as the caller's result. The three
// functions below take their result by value and convert it before returning, which keeps it alive
// long enough.
template <class T>
const T& value_or_raise(const RegistryResult<T>& r) {
  if (!r) throw registry_error(r.error());
  return *r;
}

// This and the next two are the completion steps of both faces. Their by-value parameters match
// what the coroutines return, because the awaitable calls pass these functions by address to
// spawn_awaitable.
Ref list_result(RegistryResult<std::vector<RegistryGroupSummary>> r) { return groups_to_python(value_or_raise(r)); }
Ref spawn_result(RegistryResult<RegistryGroupSummary> r) { return group_to_python(value_or_raise(r)); }
// False is an answer, not a failure: it means that no group had the name. An exception is raised
// when the call itself failed.
Ref unregister_result(RegistryResult<bool> r) { return to_python(value_or_raise(r)); }

// ---- the core calls, each owning its copy of the client ----

asio::awaitable<RegistryResult<std::vector<RegistryGroupSummary>>> run_list(rpc::RegistryClient c, uint64_t target) {
  co_return co_await c.list(target);
}

// The strings are taken by value, not by reference, because the coroutine may still be running
// after the Python call that supplied them has returned. They are moved on, since the frame has no
// further use for them.
asio::awaitable<RegistryResult<RegistryGroupSummary>> run_spawn(rpc::RegistryClient c, uint64_t target,
                                                                 std::string template_name, std::string group_name,
                                                                 uint8_t replicas) {
  co_return co_await c.spawn(target, std::move(template_name), std::move(group_name), replicas);
}

asio::awaitable<RegistryResult<bool>> run_unregister(rpc::RegistryClient c, uint64_t target, std::string group_name) {
  co_return co_await c.unregister(target, std::move(group_name));
}

struct SpawnArgs {
  uint64_t target;
  std::string template_name;
  std::string group_name;
  uint8_t replicas;
};
// Converts in signature order, so with several bad arguments the leftmost one raises. Both spawn
// methods finish this step before they take a snapshot or create a coroutine, and so a bad
// argument sends nothing.
SpawnArgs spawn_args(Args& a) {
  SpawnArgs s;
  s.target = a.get<uint64_t>(0);
  s.template_name = a.get<std::string>(1);
  s.group_name = a.get<std::string>(2);
  s.replicas = a.get<uint8_t>(3);
  return s;
}

// ---- construction ----

std::shared_ptr<RegistryCore> new_registry_core(const mesh::OrvMeshValue& mesh) {
  // Must come before the client is built: a mesh that was shut down has no node to give, and the
  // caller gets a runtime error at construction instead of at the first call.
  if (!mesh.node) throw runtime_error(kNodeShutDown);
  // The core keeps the node past any one call: it must keep its runtime too.
  return std::make_shared<RegistryCore>(rpc::RegistryClient(mesh::node_keeping_runtime(mesh)));
}

// The inner block ends the borrow of the mesh before the Python object is created; by then `v`
// holds its own references to the core and the guard.
Ref registry_new(PyTypeObject* subtype, Args& a) {
  RegistryClientValue v;
  {
    auto mesh = a.borrow(0, mesh::orv_mesh());
    v.core = new_registry_core(*mesh);
    v.guard = mesh->guard;
  }
  return registry_class.create(subtype, std::move(v));
}

// Shares the core of the given RegistryClient, so with_deadline on one is seen by the calls the
// other starts afterwards. The guard stays behind.
Ref async_registry_new(PyTypeObject* subtype, Args& a) {
  std::shared_ptr<RegistryCore> core = a.borrow(0, registry_class)->core;
  return async_registry_class.create(subtype, AsyncRegistryClientValue{std::move(core)});
}

// Unlike the constructor, this builds a separate core, so its deadline is independent of any other
// client on the same mesh.
Ref async_registry_from_mesh(Args& a) {
  std::shared_ptr<RegistryCore> core;
  {
    auto mesh = a.borrow(0, mesh::orv_mesh());
    core = new_registry_core(*mesh);
  }
  return async_registry_class.create(AsyncRegistryClientValue{std::move(core)});
}

// ---- blocking calls ----

Ref sync_list(Shared<RegistryClientValue>& self, Args& a) {
  const uint64_t target = a.get<uint64_t>(0);
  // A local reference keeps the guard alive for the whole wait without relying on `self`. The
  // other two blocking calls do the same.
  auto guard = self->guard;
  // The snapshot is taken while the coroutine is being created, so the core's lock is already
  // released when the wait begins, and a slow target does not hold up with_deadline on another
  // thread.
  return list_result(guard->block_on(run_list(self->core->snapshot(), target)));
}

Ref sync_spawn(Shared<RegistryClientValue>& self, Args& a) {
  SpawnArgs s = spawn_args(a);
  auto guard = self->guard;
  // The strings are moved out of `s` into the coroutine, so `s` must not be read after this
  // statement.
  return spawn_result(guard->block_on(
      run_spawn(self->core->snapshot(), s.target, std::move(s.template_name), std::move(s.group_name), s.replicas)));
}

Ref sync_unregister(Shared<RegistryClientValue>& self, Args& a) {
  const uint64_t target = a.get<uint64_t>(0);
  std::string group = a.get<std::string>(1);
  auto guard = self->guard;
  return unregister_result(guard->block_on(run_unregister(self->core->snapshot(), target, std::move(group))));
}

// ---- awaitable calls ----

Ref async_list(Shared<AsyncRegistryClientValue>& self, Args& a) {
  const uint64_t target = a.get<uint64_t>(0);
  // run_list is the coroutine the blocking call uses too; the difference is who drives it and when
  // list_result runs, here once the coroutine has completed.
  return spawn_awaitable(run_list(self->core->snapshot(), target), &list_result);
}

Ref async_spawn(Shared<AsyncRegistryClientValue>& self, Args& a) {
  SpawnArgs s = spawn_args(a);
  return spawn_awaitable(
      run_spawn(self->core->snapshot(), s.target, std::move(s.template_name), std::move(s.group_name), s.replicas),
      &spawn_result);
}

Ref async_unregister(Shared<AsyncRegistryClientValue>& self, Args& a) {
  const uint64_t target = a.get<uint64_t>(0);
  std::string group = a.get<std::string>(1);
  return spawn_awaitable(run_unregister(self->core->snapshot(), target, std::move(group)), &unregister_result);
}

// ---- declarations ----

constexpr const char* kRegistryDoc =
    "RegistryClient(mesh)\n--\n\n"
    "Client for the `aggregator.registry` RPC service. Construct\n"
    "against a live `OrvMesh`; every operation issues a synchronous\n"
    "RPC against the named target node.\n"
    "\n"
    "Async equivalent: :class:`AsyncRegistryClient` \xE2\x80\x94 awaitable\n"
    "`list` / `spawn` / `unregister`.";
constexpr const char* kAsyncRegistryDoc =
    "AsyncRegistryClient(client)\n--\n\n"
    "Async sibling of [`PyRegistryClient`].\n"
    "\n"
    "Sync equivalent: :class:`RegistryClient`.";

const ConstructorDecl<RegistryClientValue> kRegistryNew{&registry_class, kRegistryDoc, registry_new};
// Changes the shared core and returns the same object, not a copy: after `b =
// a.with_deadline(500)`, `a` and `b` are one client with a deadline of 500,000,000 ns.
const ChainDecl<RegistryClientValue> kRegistryWithDeadline{&registry_class, "with_deadline",
                                                           "with_deadline($self, millis)\n--\n\n"
                                                           "Override the per-call deadline in milliseconds. Mutates\n"
                                                           "`self` in place and returns it for chaining.",
                                                           set_deadline<RegistryClientValue>};
const MethodDecl<RegistryClientValue> kList{&registry_class, "list",
                                            "list($self, target_node_id)\n--\n\n"
                                            "Enumerate groups on `target_node_id`.",
                                            sync_list};
// The adjacent literals join into one string. The signature part must stay on a single line,
// closed by `)` and the `--` line, for Python to recognise it as the text signature.
const MethodDecl<RegistryClientValue> kSpawn{&registry_class, "spawn",
                                             "spawn($self, target_node_id, template_name, group_name, "
                                             "replica_count)\n--\n\n"
                                             "Spawn a new group by referencing a daemon-side template.",
                                             sync_spawn};
const MethodDecl<RegistryClientValue> kUnregister{&registry_class, "unregister",
                                                  "unregister($self, target_node_id, group_name)\n--\n\n"
                                                  "Tear down a registered group by name. Returns `True` when\n"
                                                  "the group was found and removed; `False` when no group\n"
                                                  "matched.",
                                                  sync_unregister};
PyMethodDef registry_methods[] = {chain_method<kRegistryWithDeadline>(), method<kList>(), method<kSpawn>(),
                                  method<kUnregister>(), kMethodEnd};
PyType_Slot registry_slots[] = {
    constructor<kRegistryNew>(),
    {Py_tp_repr, reinterpret_cast<void*>(&client_repr<RegistryClientValue, registry_class>)},
    {0, nullptr}};

const ConstructorDecl<AsyncRegistryClientValue> kAsyncRegistryNew{&async_registry_class, kAsyncRegistryDoc,
                                                                  async_registry_new};
// Carries its class name as text, and its signature has no `$self`, because a static method is
// called without an instance; `mesh` is therefore argument 0.
const StaticMethodDecl kRegistryFromMesh{"AsyncRegistryClient", "from_mesh",
                                         "from_mesh(mesh)\n--\n\n"
                                         "Build directly from a `OrvMesh`. Convenience constructor\n"
                                         "for callers that never need the sync sibling.",
                                         async_registry_from_mesh};
// The help text is empty, but the signature line is still required: the trampoline binds `millis`
// by it.
const ChainDecl<AsyncRegistryClientValue> kAsyncRegistryWithDeadline{&async_registry_class, "with_deadline",
                                                                     "with_deadline($self, millis)\n--\n\n",
                                                                     set_deadline<AsyncRegistryClientValue>};
const MethodDecl<AsyncRegistryClientValue> kAsyncList{&async_registry_class, "list",
                                                      "list($self, target_node_id)\n--\n\n"
                                                      "Awaitable \xE2\x80\x94 enumerate groups on `target_node_id`. "
                                                      "Resolves\nto ``list[dict]``.",
                                                      async_list};
const MethodDecl<AsyncRegistryClientValue> kAsyncSpawn{&async_registry_class, "spawn",
                                                       "spawn($self, target_node_id, template_name, group_name, "
                                                       "replica_count)\n--\n\n"
                                                       "Awaitable \xE2\x80\x94 spawn a new group. Resolves to "
                                                       "``dict``.",
                                                       async_spawn};
const MethodDecl<AsyncRegistryClientValue> kAsyncUnregister{&async_registry_class, "unregister",
                                                            "unregister($self, target_node_id, group_name)\n--\n\n"
                                                            "Awaitable \xE2\x80\x94 tear down a registered group.",
                                                            async_unregister};
// A method is visible from Python once it is listed here; declaring it above is not enough. The
// end marker must remain the last entry.
PyMethodDef async_registry_methods[] = {static_method<kRegistryFromMesh>(),
                                        chain_method<kAsyncRegistryWithDeadline>(),
                                        method<kAsyncList>(),
                                        method<kAsyncSpawn>(),
                                        method<kAsyncUnregister>(),
                                        kMethodEnd};
PyType_Slot async_registry_slots[] = {
    constructor<kAsyncRegistryNew>(),
    {Py_tp_repr, reinterpret_cast<void*>(&client_repr<AsyncRegistryClientValue, async_registry_class>)},
    {0, nullptr}};

// Placed below the tables so that they are initialised before being handed over. The class keeps
// to the same doc constant as its constructor declaration, so the two cannot drift apart.
const Class<RegistryClientValue> registry_class(
    {.name = "orv._orv.RegistryClient", .doc = kRegistryDoc, .methods = registry_methods, .slots = registry_slots});
const Class<AsyncRegistryClientValue> async_registry_class({.name = "orv._orv.AsyncRegistryClient",
                                                            .doc = kAsyncRegistryDoc,
                                                            .methods = async_registry_methods,
                                                            .slots = async_registry_slots});

}  // namespace

// The way out of the unnamed namespace: register_client_classes lives in another file and cannot
// name the class objects themselves.
PyTypeObject* registry_client_type() { return registry_class.type(); }
PyTypeObject* async_registry_client_type() { return async_registry_class.type(); }

}  // namespace orv::py::query
