// FoldQueryClient and AsyncFoldQueryClient: a target's fold summaries through
// its "fold.query" service, the latest ones cached per (target, kind) for the
// TTL, fresh ones never cached.
//
// Every face of one core shares its cache: an answer cached through the
// blocking face serves the awaitable one while fresh, and an invalidation
// through either empties it for both. The cache is written only when a call
// completes, so a failed or cancelled call leaves it as it was.
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include "core/awaitable.h"
#include "core/error_envelopes.h"
#include "mesh/mesh_family.h"
#include "query/client_family.h"
#include "query/query_family.h"
#include "subnet/subnet_id.h"

// GCC 12 pairs asio's coroutine-frame operator new (which may return a
// recycled block) with the global delete after inlining and warns about a
// mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::py::query {

using orv::rpc::FoldQueryResult;
using orv::rpc::FoldSummary;
using Summaries = std::vector<FoldSummary>;

namespace {

using mesh::kNodeShutDown;

// The value inside a Python FoldQueryClient. It co-owns the core with the awaitable twins built
// from it, so destroying this client leaves their settings and cache in place.
struct FoldClientValue {
  std::shared_ptr<FoldCore> core;
  std::shared_ptr<RuntimeGuard> guard;  // the OrvMesh's: blocking calls wait on its runtime
};
// No guard: this face hands its coroutine to spawn_awaitable and does not block on the mesh's
// runtime. The core keeps alive the node and the runtime it needs.
struct AsyncFoldClientValue {
  std::shared_ptr<FoldCore> core;
};

// Declared ahead because the two sides refer to each other: the functions and method declarations
// below name the class objects, and the class objects are built from those method tables. Without
// `extern` these lines would be definitions.
extern const Class<FoldClientValue> fold_class;
extern const Class<AsyncFoldClientValue> async_fold_class;

// ---- records and failures ----

void set_item(PyObject* dict, const char* key, Ref value) { check(PyDict_SetItemString(dict, key, value.get())); }

// Keeps the order of the records; no records gives an empty list, not None. It creates Python
// objects, so the caller must hold the interpreter lock.
Ref summaries_to_python(const Summaries& records) {
  Ref out = take(PyList_New(0));
  for (const auto& s : records) {
    Ref d = take(PyDict_New());
    set_item(d.get(), "fold_kind", to_python(s.fold_kind));
    set_item(d.get(), "source_subnet", to_python(subnet::SubnetId(s.source_subnet).to_string()));
    set_item(d.get(), "generation", to_python(s.generation));
    Ref buckets = take(PyList_New(0));
    for (const auto& b : s.buckets) {
      Ref bd = take(PyDict_New());
      set_item(bd.get(), "name", to_python(b.name));
      set_item(bd.get(), "count", to_python(b.count));
      // PyList_Append takes a reference of its own, so `bd` still releases its one at the end of
      // the pass. Appending to an empty list also leaves no unfilled slot if a later conversion
      // throws.
      check(PyList_Append(buckets.get(), bd.get()));
    }
    set_item(d.get(), "buckets", std::move(buckets));
    check(PyList_Append(out.get(), d.get()));
  }
  return out;
}

// The last step of both faces: the blocking query calls it directly, the awaitable one passes its
// address to spawn_awaitable. A failed result is thrown as the exception built from the error's
// kind and the server's detail.
Ref query_result(FoldQueryResult<Summaries> r) {
  if (!r) throw fold_query_client_error(r.error().kind(), r.error().server_detail());
  return summaries_to_python(*r);
}

// ---- the core calls, each owning its copy of the client ----

asio::awaitable<FoldQueryResult<Summaries>> run_latest(rpc::FoldQueryClient c, uint64_t target, uint16_t kind) {
  // `c` is a by-value parameter, so it lives in the coroutine frame while co_await is suspended.
  // Were it a reference, the query could resume on a client that its caller had already destroyed.
  co_return co_await c.query_latest(target, kind);
}

asio::awaitable<FoldQueryResult<Summaries>> run_now(rpc::FoldQueryClient c, uint64_t target, uint16_t kind) {
  co_return co_await c.query_summarize_now(target, kind);
}

using Run = asio::awaitable<FoldQueryResult<Summaries>> (*)(rpc::FoldQueryClient, uint64_t, uint16_t);

// ---- construction and settings ----

std::shared_ptr<FoldCore> new_core(const mesh::OrvMeshValue& mesh) {
  // A mesh whose node is gone is refused here, before a client is built around a null node.
  if (!mesh.node) throw runtime_error(kNodeShutDown);
  // The core keeps the node past any one call: it must keep its runtime too.
  return std::make_shared<FoldCore>(rpc::FoldQueryClient(mesh::node_keeping_runtime(mesh)));
}

// Node and guard come from the same borrowed mesh, so blocking calls wait on the runtime of the
// node they use. Passing `subtype` on gives a Python subclass an instance of its own type.
Ref fold_new(PyTypeObject* subtype, Args& a) {
  FoldClientValue v;
  {
    auto mesh = a.borrow(0, mesh::orv_mesh());
    v.core = new_core(*mesh);
    v.guard = mesh->guard;
  }
  return fold_class.create(subtype, std::move(v));
}

// Copies the pointer to the core, not the client in it: a later with_ttl on either object changes
// both. The borrow ends with this statement, and the copied pointer keeps the core alive after it.
Ref async_fold_new(PyTypeObject* subtype, Args& a) {
  std::shared_ptr<FoldCore> core = a.borrow(0, fold_class)->core;
  return async_fold_class.create(subtype, AsyncFoldClientValue{std::move(core)});
}

// Starts a new core, so two clients made this way from one mesh share neither settings nor cache.
// A static method receives no class, so the result is a plain AsyncFoldQueryClient even when
// called through a subclass.
Ref async_fold_from_mesh(Args& a) {
  std::shared_ptr<FoldCore> core;
  {
    auto mesh = a.borrow(0, mesh::orv_mesh());
    core = new_core(*mesh);
  }
  return async_fold_class.create(AsyncFoldClientValue{std::move(core)});
}

template <class V>
void set_ttl(Shared<V>& self, Args& a) {
  // Converted before the lock is taken, so an argument that fails to convert leaves the TTL as it
  // was. For example 1500 becomes 1,500,000,000 ns, and a count above 9,223,372,036,854 is held at
  // that value.
  const auto span = millis_span(a.get<uint64_t>(0));
  // Exclusive, because snapshot() copies the whole client under the read lock and must not see a
  // half-written setting. Readers hold the lock for a copy or an invalidation, not for the length
  // of a query.
  std::unique_lock lock(self->core->mu);
  self->core->client.set_ttl(span);
}

// Works on the shared client itself, not on a snapshot. The read lock keeps the setters out but
// lets other invalidations and snapshots overlap, so it gives no order between them.
template <class V>
Ref invalidate_cache(Shared<V>& self, Args&) {
  std::shared_lock lock(self->core->mu);
  self->core->client.invalidate_cache();
  return none();
}

// Entries are keyed by (target, kind), so one call drops a target under all its kinds: with (7,
// 1), (7, 2) and (8, 1) cached, invalidating 7 leaves (8, 1).
template <class V>
Ref invalidate_target(Shared<V>& self, Args& a) {
  const uint64_t target = a.get<uint64_t>(0);
  std::shared_lock lock(self->core->mu);
  self->core->client.invalidate_target(target);
  return none();
}

// ---- queries ----

template <Run R>
Ref sync_query(Shared<FoldClientValue>& self, Args& a) {
  const uint64_t target = a.get<uint64_t>(0);
  const uint16_t kind = a.get<uint16_t>(1);
  // Fixes the settings of this call: a with_deadline from another thread during the wait changes
  // the shared client, not this copy. Copies still share the cache, so an answer stored by
  // run_latest is found by later calls.
  rpc::FoldQueryClient client = self->core->snapshot();
  auto guard = self->guard;
  return query_result(guard->block_on(R(std::move(client), target, kind)));
}

// The arguments and the snapshot are evaluated at the call, so a bad argument raises there rather
// than at the await. The coroutine owns its client and does not refer back to `self`, which may be
// gone before it finishes.
template <Run R>
Ref async_query(Shared<AsyncFoldClientValue>& self, Args& a) {
  const uint64_t target = a.get<uint64_t>(0);
  const uint16_t kind = a.get<uint16_t>(1);
  return spawn_awaitable(R(self->core->snapshot(), target, kind), &query_result);
}

// ---- declarations ----

constexpr const char* kFoldDoc =
    "FoldQueryClient(mesh)\n--\n\n"
    "Client for the `fold.query` RPC service. Caches recent\n"
    "`QueryLatest` responses by `(target, kind)` with a configurable\n"
    "TTL; `SummarizeNow` always goes to the wire.\n"
    "\n"
    "Async equivalent: :class:`AsyncFoldQueryClient` \xE2\x80\x94 awaitable\n"
    "`query_latest` / `query_summarize_now`.";
constexpr const char* kAsyncFoldDoc =
    "AsyncFoldQueryClient(client)\n--\n\n"
    "Async sibling of [`PyFoldQueryClient`].\n"
    "\n"
    "Sync equivalent: :class:`FoldQueryClient`.";

const ConstructorDecl<FoldClientValue> kNew{&fold_class, kFoldDoc, fold_new};
// The doc text does work here: chain_trampoline builds its Signature from it. The line before `--`
// must therefore name the arguments in the order set_ttl reads them, with `millis` at index 0.
const ChainDecl<FoldClientValue> kWithTtl{&fold_class, "with_ttl",
                                          "with_ttl($self, millis)\n--\n\n"
                                          "Override the cache TTL in milliseconds. `0` disables the\n"
                                          "cache entirely. Warmed cache survives the adjustment.",
                                          set_ttl<FoldClientValue>};
const ChainDecl<FoldClientValue> kWithDeadline{&fold_class, "with_deadline",
                                               "with_deadline($self, millis)\n--\n\n"
                                               "Override the per-call deadline in milliseconds.",
                                               set_deadline<FoldClientValue>};
const MethodDecl<FoldClientValue> kFoldLatest{&fold_class, "query_latest",
                                              "query_latest($self, target_node_id, kind)\n--\n\n"
                                              "Query the aggregator's latest cached summaries. Cache hit\n"
                                              "returns immediately; miss issues a wire RPC, caches the\n"
                                              "response, and returns.",
                                              sync_query<&run_latest>};
const MethodDecl<FoldClientValue> kNow{&fold_class, "query_summarize_now",
                                       "query_summarize_now($self, target_node_id, kind)\n--\n\n"
                                       "Force a fresh `SummarizeNow` query \xE2\x80\x94 never cached.",
                                       sync_query<&run_now>};
const MethodDecl<FoldClientValue> kInvalidateCache{&fold_class, "invalidate_cache",
                                                   "invalidate_cache($self)\n--\n\n"
                                                   "Drop every cached entry. Use after a topology change so the\n"
                                                   "next query re-resolves.",
                                                   invalidate_cache<FoldClientValue>};
const MethodDecl<FoldClientValue> kInvalidateTarget{&fold_class, "invalidate_target",
                                                    "invalidate_target($self, target_node_id)\n--\n\n"
                                                    "Drop only entries matching `target_node_id`.",
                                                    invalidate_target<FoldClientValue>};
// The type's method descriptors point into this table, so it needs static storage and must outlive
// the type. kMethodEnd marks the end and has to stay last.
PyMethodDef fold_methods[] = {chain_method<kWithTtl>(),
                              chain_method<kWithDeadline>(),
                              method<kFoldLatest>(),
                              method<kNow>(),
                              method<kInvalidateCache>(),
                              method<kInvalidateTarget>(),
                              kMethodEnd};
PyType_Slot fold_slots[] = {constructor<kNew>(),
                            {Py_tp_repr, reinterpret_cast<void*>(&client_repr<FoldClientValue, fold_class>)},
                            {0, nullptr}};

const ConstructorDecl<AsyncFoldClientValue> kAsyncNew{&async_fold_class, kAsyncFoldDoc, async_fold_new};
const StaticMethodDecl kFromMesh{"AsyncFoldQueryClient", "from_mesh",
                                 "from_mesh(mesh)\n--\n\nBuild directly from a `OrvMesh`.", async_fold_from_mesh};
const ChainDecl<AsyncFoldClientValue> kAsyncWithTtl{&async_fold_class, "with_ttl", "with_ttl($self, millis)\n--\n\n",
                                                    set_ttl<AsyncFoldClientValue>};
const ChainDecl<AsyncFoldClientValue> kAsyncWithDeadline{&async_fold_class, "with_deadline",
                                                         "with_deadline($self, millis)\n--\n\n",
                                                         set_deadline<AsyncFoldClientValue>};
const MethodDecl<AsyncFoldClientValue> kAsyncLatest{&async_fold_class, "query_latest",
                                                    "query_latest($self, target_node_id, kind)\n--\n\n"
                                                    "Awaitable cached-summary query. Resolves to ``list[dict]``.",
                                                    async_query<&run_latest>};
const MethodDecl<AsyncFoldClientValue> kAsyncNow{&async_fold_class, "query_summarize_now",
                                                 "query_summarize_now($self, target_node_id, kind)\n--\n\n"
                                                 "Awaitable force-fresh summary query.",
                                                 async_query<&run_now>};
const MethodDecl<AsyncFoldClientValue> kAsyncInvalidateCache{&async_fold_class, "invalidate_cache",
                                                             "invalidate_cache($self)\n--\n\n",
                                                             invalidate_cache<AsyncFoldClientValue>};
const MethodDecl<AsyncFoldClientValue> kAsyncInvalidateTarget{&async_fold_class, "invalidate_target",
                                                              "invalidate_target($self, target_node_id)\n--\n\n",
                                                              invalidate_target<AsyncFoldClientValue>};
PyMethodDef async_fold_methods[] = {static_method<kFromMesh>(),
                                    chain_method<kAsyncWithTtl>(),
                                    chain_method<kAsyncWithDeadline>(),
                                    method<kAsyncLatest>(),
                                    method<kAsyncNow>(),
                                    method<kAsyncInvalidateCache>(),
                                    method<kAsyncInvalidateTarget>(),
                                    kMethodEnd};
PyType_Slot async_fold_slots[] = {
    constructor<kAsyncNew>(),
    {Py_tp_repr, reinterpret_cast<void*>(&client_repr<AsyncFoldClientValue, async_fold_class>)},
    {0, nullptr}};

// Defined after the tables because namespace-scope objects of one file are initialised from top to
// bottom: the method entries are filled in before this constructor receives them. The declarations
// above need just the address of the class.
const Class<FoldClientValue> fold_class(
    {.name = "orv._orv.FoldQueryClient", .doc = kFoldDoc, .methods = fold_methods, .slots = fold_slots});
const Class<AsyncFoldClientValue> async_fold_class({.name = "orv._orv.AsyncFoldQueryClient",
                                                    .doc = kAsyncFoldDoc,
                                                    .methods = async_fold_methods,
                                                    .slots = async_fold_slots});

}  // namespace

PyTypeObject* fold_query_client_type() { return fold_class.type(); }
PyTypeObject* async_fold_query_client_type() { return async_fold_class.type(); }

// Covers both client families. The class objects are local to their own files, so the types are
// reached through the accessor functions.
void register_client_classes(ModuleBuilder& m) {
  for (PyTypeObject* t : {registry_client_type(), fold_query_client_type(), async_registry_client_type(),
                          async_fold_query_client_type()}) {
    m.add_class(t);
  }
}

}  // namespace orv::py::query
