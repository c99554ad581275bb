// MeshBlobAdapter and its awaitable twin: the Python handles of one core
// mesh blob adapter over a Redex manager. Both hold the same shared core
// adapter, so a write or a setting through either is seen through both.
// The blocking data calls release the interpreter lock and wait on the
// shared blob runtime; the awaitable ones run on the binding runtime.
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "blob/blob_family.h"
#include "blob/byte_stream.h"
#include "blob/chunking.h"
#include "blob/mesh_blob_adapter.h"
#include "core/awaitable.h"
#include "core/runtime_guard.h"
#include "redex/redex_family.h"

// GCC 12 pairs asio's coroutine-frame operator new (which may return a
// recycled block) with the global delete after inlining and warns about a
// mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::py::blob {
namespace {

namespace core = orv::blob;
using core::BlobError;
using Adapter = std::shared_ptr<core::MeshBlobAdapter>;
// Each core operation below has this shape: a coroutine that gives either a T or a BlobError. The
// blocking and the awaitable class start the same coroutines and differ only in who waits and in
// how the result is converted.
template <class T>
using Work = asio::awaitable<Result<T, BlobError>>;

// 4 MiB, that is 4 * 1024 * 1024 bytes: the fixed chunk size of every tree stored through
// store_stream_tree_from_bytes. Python callers cannot change it.
constexpr uint32_t kTreeChunkBytes = 4194304;
// The keys the dict form accepts, in the order the error message lists them. A name added here
// also needs a field line in overflow_from_python, or it would be accepted and ignored, and a put
// line in overflow_dict to be shown.
constexpr std::array<const char*, 6> kOverflowKeys = {"enabled",           "high_water_ratio", "low_water_ratio",
                                                      "max_pushes_per_tick", "scope",          "tick_interval_ms"};

struct MeshBlobValue {
  std::string id;
  Adapter adapter;
  // A shared owner, so the guard can still be asked about a fork after the Python Redex object is
  // gone.
  std::shared_ptr<RuntimeGuard> manager_runtime;  // the runtime of its Redex manager's tasks
};
// Holds a second share of the core adapter and a copy of the id, so it works on after the
// MeshBlobAdapter it was made from has been collected.
struct AsyncMeshBlobValue {
  std::string id;
  Adapter adapter;
};

// Declared ahead because the definitions form a circle: the method declarations need the address
// of the class, and the class needs the finished method tables.
extern const Class<MeshBlobValue> mesh_blob_cls;
extern const Class<AsyncMeshBlobValue> async_mesh_blob_cls;

// Overflow settings from Python

std::string quoted_list(const std::vector<std::string>& keys) {
  std::string out = "[";
  for (size_t i = 0; i < keys.size(); ++i) out += (i ? ", " : "") + quoted_literal(keys[i]);
  return out + "]";
}

// Accepts a bool, which sets the switch and leaves the rest at the core defaults, or a dict. Keys
// left out of the dict also get the defaults, not the adapter's present values: {"enabled": True,
// "high_water_ratio": 0.9} resets a scope set earlier. The constructor and set_overflow_config
// both use it, so they accept and refuse the same input.
core::OverflowConfig overflow_from_python(PyObject* value) {
  core::OverflowConfig out;
  try {
    out.enabled = to_bool(value);
    return out;
  } catch (Error&) {
    // not a bool: a dict, or refused below
  }
  // PyDict_Check also accepts subclasses of dict; other mappings are refused.
  if (!PyDict_Check(value)) throw type_error("overflow: expected bool or dict; got a different type");
  std::vector<std::string> unknown;
  PyObject* key = nullptr;
  PyObject* item = nullptr;
  // PyDict_Next keeps its place in pos, which has to start at zero. The key and item it gives are
  // borrowed, and the dict must not change during the walk, so the loop only reads.
  Py_ssize_t pos = 0;
  while (PyDict_Next(value, &pos, &key, &item)) {
    std::string_view k = to_str_view(key);
    bool known = false;
    // k is a string view, so this compares characters, not pointers.
    for (const char* allowed : kOverflowKeys) known = known || k == allowed;
    if (!known) unknown.emplace_back(k);
  }
  // Raised after the whole dict has been walked, so one error names each misspelt key: {"enabld":
  // True, "scop": "node"} reports both. It also comes before the test for a missing 'enabled',
  // which would hide the actual mistake in that example.
  if (!unknown.empty()) {
    std::vector<std::string> allowed(kOverflowKeys.begin(), kOverflowKeys.end());
    throw type_error("overflow: unknown key(s) " + quoted_list(unknown) + "; allowed: " + quoted_list(allowed));
  }
  // Returns a borrowed reference, or null for an absent key, which leaves the default in place. An
  // explicit None is not absent: it goes to the converter like any other value.
  auto field = [&](const char* name) { return PyDict_GetItemString(value, name); };
  PyObject* enabled = field("enabled");
  // A dict that only tunes, such as {"high_water_ratio": 0.9}, is refused, so that nobody has to
  // guess whether it also turns overflow on or off.
  if (enabled == nullptr) {
    throw type_error(
        "overflow: dict form requires explicit 'enabled' key (True or False); pass overflow=True for the simple "
        "master-switch case");
  }
  out.enabled = to_bool(enabled);
  if (PyObject* v = field("high_water_ratio")) out.high_water_ratio = to_f64(v);
  if (PyObject* v = field("low_water_ratio")) out.low_water_ratio = to_f64(v);
  if (PyObject* v = field("max_pushes_per_tick")) out.max_pushes_per_tick = to_u64(v);
  if (PyObject* v = field("scope")) {
    // A copy, because the text is lowered in place and a Python string's own buffer must not be
    // written to.
    std::string text(to_str_view(v));
    for (char& c : text) {
      // Lowers ASCII letters only and so does not depend on the locale. "Zone" becomes "zone": 'Z'
      // is 90, and 90 - 65 + 97 is 122, which is 'z'. The error below quotes the lowered text, not
      // the caller's spelling.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    auto scope = core::parse_scope(text);
    if (!scope) throw value_error("overflow.scope: expected 'node'|'zone'|'region'|'mesh'; got " + text);
    out.scope = *scope;
  }
  if (PyObject* v = field("tick_interval_ms")) out.tick_interval_ms = to_u64(v);
  // No tick could run with a zero period; the ratios pass unchecked.
  if (auto ok = core::validate_overflow(out); !ok) throw value_error("overflow: " + ok.error());
  return out;
}

// Builds a new dict on each call with the six keys that overflow_from_python accepts. Editing the
// dict changes nothing in the adapter; a caller has to pass it to set_overflow_config.
Ref overflow_dict(const core::OverflowConfig& c) {
  Ref d = take(PyDict_New());
  // PyDict_SetItemString takes its own reference, so v still releases its one when the lambda
  // returns. check turns a failed insert into an exception, so a half-filled dict is not returned.
  auto put = [&](const char* k, Ref v) { check(PyDict_SetItemString(d.get(), k, v.get())); };
  put("enabled", to_python(c.enabled));
  put("high_water_ratio", take(PyFloat_FromDouble(c.high_water_ratio)));
  put("low_water_ratio", take(PyFloat_FromDouble(c.low_water_ratio)));
  put("max_pushes_per_tick", to_python(c.max_pushes_per_tick));
  put("scope", to_python(std::string(core::scope_name(c.scope))));
  put("tick_interval_ms", to_python(c.tick_interval_ms));
  return d;
}

// Serves both classes, so the tuple has the same order in each. An adapter without a tree-node
// cache has no statistics, which becomes None and not four zeros: zeros mean a cache that has not
// been used yet.
Ref cache_stats(const Adapter& a) {
  auto s = a->trees().tree_node_cache_stats();
  if (!s) return none();
  // Each K reads an unsigned long long from the variable arguments, where no conversion takes
  // place, so the casts have to match the format exactly.
  return take(Py_BuildValue("(KKKK)", static_cast<unsigned long long>(s->hits),
                            static_cast<unsigned long long>(s->misses), static_cast<unsigned long long>(s->bytes),
                            static_cast<unsigned long long>(s->entries)));
}

// The core operations, owning everything they use.

Work<void> store_work(Adapter a, core::BlobRef r, core::Bytes data) { co_return co_await a->store(r, data); }
// The shared pointer parameter keeps the core adapter alive while the work runs, even if the
// Python handle is collected during the wait.
Work<core::Bytes> fetch_work(Adapter a, core::BlobRef r) { co_return co_await a->fetch(r); }
Work<core::Bytes> range_work(Adapter a, core::BlobRef r, uint64_t start, uint64_t end) {
  co_return co_await a->fetch_range(r, start, end);
}
Work<bool> exists_work(Adapter a, core::BlobRef r) { co_return co_await a->exists(r); }
Work<core::RepairReport> repair_work(Adapter a, core::BlobRef r) { co_return co_await a->trees().repair_blob(r); }
Work<core::BlobRef> tree_work(Adapter a, core::Bytes data, core::Encoding encoding) {
  // The whole buffer enters the stream as one item, and the chunking strategy does the cutting.
  // The stream is a local of this coroutine and is passed by reference, so it has to live here, in
  // the frame, until the store has finished.
  auto stream = core::ItemsStream::one(std::move(data));
  co_return co_await a->trees().store_stream_tree(core::ChunkingStrategy::fixed(kTreeChunkBytes), stream, encoding);
}

// The common way out for all core results: throws the Python form of a BlobError or moves the
// value out. A store has no value, and the constexpr test leaves the return out for void, where it
// would not compile.
template <class T>
T value_or_raise(Result<T, BlobError> r) {
  if (!r) throw blob_error(r.error());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// The position of a count is its meaning. The blocking method pairs index i with kRepairKeys[i],
// and the awaitable one returns the bare tuple, so reordering this list alone would mislabel the
// dict and silently change the tuple for Python callers.
std::array<uint64_t, 7> repair_counts(const core::RepairReport& r) {
  return {r.stripes_walked,          r.stripes_already_healthy,    r.stripes_repaired,       r.chunks_restored,
          r.stripes_unrecoverable,   r.replicated_stripes_skipped, r.replicated_leaves_skipped};
}
// Has to stay in step with repair_counts: index 3 is chunks_restored in both. The fixed size
// catches an extra name at compile time but not a missing one, which would leave a null key at the
// end.
constexpr std::array<const char*, 7> kRepairKeys = {
    "stripes_walked",        "stripes_already_healthy",    "stripes_repaired",         "chunks_restored",
    "stripes_unrecoverable", "replicated_stripes_skipped", "replicated_leaves_skipped"};

// Copies the bytes out of the Python object while the interpreter lock is held. The work then
// reads its own copy from a runtime thread, possibly after the Python call has returned.
core::Bytes owned(Bytes data) { return core::Bytes(data.begin(), data.end()); }

// Every blocking data method passes through here. The work is still unstarted when it arrives, so
// if the runtime cannot be built the call raises without having touched the store.
template <class T>
T blocking(Work<T> work) {
  orv::Runtime& rt = shared_blob_runtime();
  return value_or_raise(block_on_runtime(rt, std::move(work)));
}

// MeshBlobAdapter

Ref adapter_new(PyTypeObject* subtype, Args& a) {
  auto manager = redex::manager_of(a.raw(0), "redex");
  // Read once and stored twice: the core options take a copy, and the handle keeps the original
  // for adapter_id and repr.
  auto id = a.get<std::string>(1);
  bool persistent = a.get_or<bool>(2, false);
  // Taken raw because it may be a bool or a dict, which overflow_from_python tells apart. A null
  // pointer skips that step and keeps the overflow settings the options start with.
  PyObject* overflow = a.raw(3);
  // An empty optional is passed on as it is; it means no cache was asked for, and
  // tree_node_cache_stats then returns None.
  auto cache_bytes = a.get<std::optional<uint64_t>>(4);
  core::MeshBlobAdapterOptions o;
  o.id = id;
  o.chunks.persistent = persistent;
  o.tree_node_cache_bytes = cache_bytes;
  if (overflow != nullptr) o.overflow = overflow_from_python(overflow);
  auto made = core::MeshBlobAdapter::create(manager.redex, std::move(o));
  if (!made) throw value_error("overflow: " + made.error());
  // Created as subtype, not as the base class, so a Python subclass gets an instance of its own
  // type. The moves come last, after everything that can refuse the arguments.
  return mesh_blob_cls.create(subtype, MeshBlobValue{std::move(id), std::move(*made), std::move(manager.runtime)});
}

Ref adapter_id(Shared<MeshBlobValue>& self) { return to_python(self->id); }
// Asks the core adapter each time and keeps no copy in the handle, so a change made through
// another handle of the same adapter shows at once.
Ref overflow_enabled(Shared<MeshBlobValue>& self) { return to_python(self->adapter->overflow().enabled); }
// Not the same as overflow_enabled: that is the setting, this is the state the adapter is in at
// the moment.
Ref overflow_active(Shared<MeshBlobValue>& self) { return to_python(self->adapter->overflow_active()); }
Ref overflow_config(Shared<MeshBlobValue>& self) { return overflow_dict(self->adapter->overflow()); }

Ref set_overflow_enabled(Shared<MeshBlobValue>& self, Args& a) {
  // Changes the switch alone, unlike set_overflow_config, which puts a whole new configuration in
  // place.
  self->adapter->set_overflow_enabled(a.get<bool>(0));
  return none();
}

Ref set_overflow_config(Shared<MeshBlobValue>& self, Args& a) {
  // Fully parsed and checked before the adapter is touched, so a bad key or scope leaves the
  // present configuration as it was.
  auto config = overflow_from_python(a.get<Object>(0).obj);
  if (auto ok = self->adapter->set_overflow(config); !ok) throw value_error("overflow: " + ok.error());
  return none();
}

Ref prometheus_text(Shared<MeshBlobValue>& self, Args&) { return to_python(self->adapter->trees().prometheus_text()); }
Ref tree_node_cache_stats(Shared<MeshBlobValue>& self, Args&) { return cache_stats(self->adapter); }

PyObject* adapter_repr(PyObject* self) {
  // The class name is a literal, so an instance of a Python subclass also prints as
  // MeshBlobAdapter. The slot receives a bare PyObject, hence peek, and entry turns the result
  // into the pointer CPython wants.
  return entry([&] { return to_python("MeshBlobAdapter(id=" + quoted_literal(mesh_blob_cls.peek(self)->id) + ")"); });
}

// An adapter made before fork() writes the parent's chunk files, whose
// sequence numbers the parent goes on handing out: refused in the child.
const Adapter& own_adapter(Shared<MeshBlobValue>& self) {
  // Asked on each data call, not once at construction, because the fork can happen at any time
  // after the adapter was made. The settings and metrics methods skip it, as they do not read or
  // write blobs through this handle.
  if (self->manager_runtime->inherited_through_fork()) throw runtime_error(kRuntimeOfParentProcess);
  // A reference into the handle. The work functions take their adapter by value, so passing it on
  // makes the extra share that keeps the core adapter alive during the wait.
  return self->adapter;
}

Ref store(Shared<MeshBlobValue>& self, Args& a) {
  auto ref = blob_ref_arg(a, 0);
  auto data = owned(a.get<Bytes>(1));
  // own_adapter runs while the arguments are being built, before blocking asks for the runtime. A
  // forked child is therefore refused without starting a runtime of its own.
  blocking(store_work(own_adapter(self), std::move(ref), std::move(data)));
  return none();
}

Ref fetch(Shared<MeshBlobValue>& self, Args& a) {
  auto ref = blob_ref_arg(a, 0);
  // The Python bytes object is made after the wait is over, since creating one needs the
  // interpreter lock.
  return bytes(blocking(fetch_work(own_adapter(self), std::move(ref))));
}

Ref fetch_range(Shared<MeshBlobValue>& self, Args& a) {
  auto ref = blob_ref_arg(a, 0);
  auto start = a.get<uint64_t>(1);
  auto end = a.get<uint64_t>(2);
  // The bounds go to the core as given: start 2 and end 5 ask for the three bytes at offsets 2, 3
  // and 4. What is out of range is for the core to decide, and its error arrives as a BlobError.
  return bytes(blocking(range_work(own_adapter(self), std::move(ref), start, end)));
}

Ref exists(Shared<MeshBlobValue>& self, Args& a) {
  auto ref = blob_ref_arg(a, 0);
  // A failed probe raises; it is not reported as False, so False can be taken as a real answer.
  return to_python(blocking(exists_work(own_adapter(self), std::move(ref))));
}

Ref repair_blob(Shared<MeshBlobValue>& self, Args& a) {
  auto ref = blob_ref_arg(a, 0);
  auto counts = repair_counts(blocking(repair_work(own_adapter(self), std::move(ref))));
  Ref d = take(PyDict_New());
  // The temporary Ref lives until the end of the statement, long enough for the dict to take its
  // own reference.
  for (size_t i = 0; i < counts.size(); ++i) check(PyDict_SetItemString(d.get(), kRepairKeys[i], to_python(counts[i]).get()));
  return d;
}

Ref store_stream_tree_from_bytes(Shared<MeshBlobValue>& self, Args& a) {
  // Copied before the encoding is read, so even a call refused for its encoding pays for one copy
  // of the data.
  auto data = owned(a.get<Bytes>(0));
  auto encoding = encoding_arg(a, 1);
  // Anything but Reed-Solomon stores replicated.
  core::Encoding e = encoding && encoding->reed_solomon ? *encoding : core::Encoding::replicated();
  // The reference returned is the one the core worked out while storing. The caller has to keep
  // it, as it is what fetch and repair_blob take to find the tree again.
  return new_blob_ref(blocking(tree_work(own_adapter(self), std::move(data), e)));
}

// Takes just the address of the class, so it does not matter that the class object is defined
// further down, after the tables that use these declarations.
const ConstructorDecl<MeshBlobValue> kAdapterNew{
    &mesh_blob_cls,
    "MeshBlobAdapter(redex, adapter_id, *, persistent=False, overflow=None, tree_node_cache_bytes=None)\n--\n\n"
    "The content-addressed blob store of a node, each chunk a Redex channel \"duzarirad/blob/<hex32>\" of `redex`.\n"
    "The data methods block from Python's perspective and release the GIL for the duration of each call.\n"
    "Async equivalent: :class:`AsyncMeshBlobAdapter`, over the same inner adapter.",
    adapter_new};
const GetterDecl<MeshBlobValue> kAdapterId{&mesh_blob_cls, "adapter_id", "The adapter id.", adapter_id};
const GetterDecl<MeshBlobValue> kOverflowEnabled{
    &mesh_blob_cls, "overflow_enabled",
    "True when the adapter advertises `duzarirad.blob.overflow` and accepts inbound `OverflowPush` requests. One "
    "read-lock acquire, so it is safe on a hot dashboard path.",
    overflow_enabled};
const GetterDecl<MeshBlobValue> kOverflowActive{
    &mesh_blob_cls, "overflow_active",
    "True when the last tick saw local disk at or above the high-water mark; false again only at or below the "
    "low-water mark. Tracks the gauge `duzarirad_blob_overflow_active`.",
    overflow_active};
const GetterDecl<MeshBlobValue> kOverflowConfig{
    &mesh_blob_cls, "overflow_config",
    "A snapshot dict of the overflow settings, for inspection only; change them with set_overflow_enabled or "
    "set_overflow_config.",
    overflow_config};
const MethodDecl<MeshBlobValue> kSetOverflowEnabled{
    &mesh_blob_cls, "set_overflow_enabled",
    "set_overflow_enabled($self, enabled)\n--\n\nFlips the overflow master switch at run time; the other settings "
    "stay. The next capability rebroadcast adds or removes the `duzarirad.blob.overflow` tag and peers see it on "
    "the following announcement cycle; the rebroadcast is left to the caller (call OrvMesh.announce_capabilities "
    "after the toggle, or rely on the scheduled cadence).",
    set_overflow_enabled};
const MethodDecl<MeshBlobValue> kSetOverflowConfig{
    &mesh_blob_cls, "set_overflow_config",
    "set_overflow_config($self, config)\n--\n\nReplaces the whole overflow configuration in one call (a bool or a "
    "dict, as the constructor's `overflow`), for an atomic enable plus tuning.",
    set_overflow_config};
const MethodDecl<MeshBlobValue> kPrometheusText{
    &mesh_blob_cls, "prometheus_text",
    "prometheus_text($self)\n--\n\nThe adapter's metrics in the Prometheus text format, for operators to serve "
    "from an HTTP scrape endpoint of their own.",
    prometheus_text};
const MethodDecl<MeshBlobValue> kCacheStats{
    &mesh_blob_cls, "tree_node_cache_stats",
    "tree_node_cache_stats($self)\n--\n\n(hits, misses, bytes, entries) of the tree-node cache when one was "
    "configured through the constructor's `tree_node_cache_bytes`; None otherwise.",
    tree_node_cache_stats};
const MethodDecl<MeshBlobValue> kStore{
    &mesh_blob_cls, "store",
    "store($self, blob_ref, data)\n--\n\nStore `data` under the content-address declared by\n`blob_ref`. The "
    "substrate verifies that `blake3(data)`\nmatches `blob_ref.hash` before persisting; mismatches\nraise "
    "`BlobError`. Idempotent \xE2\x80\x94 repeated stores of\nidentical bytes against the same hash are a "
    "no-op.\n\nReleases the GIL during the actual store.",
    store};
const MethodDecl<MeshBlobValue> kFetch{
    &mesh_blob_cls, "fetch",
    "fetch($self, blob_ref)\n--\n\nFetch the content-addressed bytes for `blob_ref`. Verifies\n`blake3(returned) == "
    "blob_ref.hash`; raises `BlobError` on\nmismatch or missing content.",
    fetch};
const MethodDecl<MeshBlobValue> kFetchRange{
    &mesh_blob_cls, "fetch_range",
    "fetch_range($self, blob_ref, start, end)\n--\n\nFetch a byte range of `blob_ref`'s content. The range "
    "is\nhalf-open `[start, end)` \xE2\x80\x94 `start` is inclusive, `end` is\nexclusive, matching Python slice "
    "semantics\n(`payload[start:end]`). The substrate does NOT verify\npartial fetches against the full-content "
    "hash \xE2\x80\x94 callers\nusing range fetch accept that trade-off.",
    fetch_range};
const MethodDecl<MeshBlobValue> kExists{
    &mesh_blob_cls, "exists",
    "exists($self, blob_ref)\n--\n\nProbe local presence. Returns `True` when every chunk of\n`blob_ref` is "
    "reachable on the local node, `False`\notherwise. Doesn't go over the wire.",
    exists};
const MethodDecl<MeshBlobValue> kRepairBlob{
    &mesh_blob_cls, "repair_blob",
    "repair_blob($self, blob_ref)\n--\n\nv0.3: repair a Tree-encoded RS blob in-place. Walks every\nstripe, "
    "reconstructs missing data chunks from parity, and\nre-stores them under their original content-addressed\nhashes. "
    "Returns a dict carrying the `RepairReport` counts.\n\nThis is the unauthenticated system-internal entry "
    "point;\ncallers behind a network surface should route through\n`repair_blob_authorized` (not yet exposed in "
    "bindings).",
    repair_blob};
const MethodDecl<MeshBlobValue> kStoreTree{
    &mesh_blob_cls, "store_stream_tree_from_bytes",
    "store_stream_tree_from_bytes($self, data, *, encoding=None)\n--\n\nv0.3: store `data` as a "
    "hierarchical-manifest blob\n([`BlobRef::Tree`]). Returns the resulting BlobRef.\nWraps "
    "`MeshBlobAdapter::store_stream_tree` for callers\nthat have the bytes in memory; for true streaming "
    "Python\nconsumers should chunk into multiple stores via the\nsubstrate's streaming-store-token API "
    "(post-v0.3).\n\n`encoding` defaults to `Encoding::replicated()`. Pass\n`Encoding::reed_solomon(k, m)` for "
    "RS-encoded storage.\n\nReturns a Python `BlobRef` carrying the Tree's (uri,\nroot_hash, total_size, depth).",
    store_stream_tree_from_bytes};

// CPython walks a type's method table until it meets an empty entry, so kMethodEnd has to stay
// last; a method listed after it would not exist in Python.
PyMethodDef adapter_methods[] = {method<kSetOverflowEnabled>(), method<kSetOverflowConfig>(),
                                 method<kPrometheusText>(),     method<kCacheStats>(),
                                 method<kStore>(),              method<kFetch>(),
                                 method<kFetchRange>(),         method<kExists>(),
                                 method<kRepairBlob>(),         method<kStoreTree>(),
                                 kMethodEnd};
PyGetSetDef adapter_getset[] = {getter<kAdapterId>(), getter<kOverflowEnabled>(), getter<kOverflowActive>(),
                                getter<kOverflowConfig>(), kGetSetEnd};
// The slot table also ends at a zero entry. The repr slot takes a void pointer, so the compiler
// cannot check the function's signature here: it has to be PyObject* from PyObject*.
PyType_Slot adapter_slots[] = {constructor<kAdapterNew>(),
                               {Py_tp_repr, reinterpret_cast<void*>(&adapter_repr)},
                               {0, nullptr}};
// Placed after its tables and after kAdapterNew, whose doc text it reads and shares as the class
// documentation. The base-type flag is what lets Python code subclass it.
const Class<MeshBlobValue> mesh_blob_cls({.name = "_orv.MeshBlobAdapter",
                                          .doc = kAdapterNew.doc,
                                          .methods = adapter_methods,
                                          .getset = adapter_getset,
                                          .slots = adapter_slots,
                                          .flags = Py_TPFLAGS_BASETYPE});

// AsyncMeshBlobAdapter

Ref async_new(PyTypeObject* subtype, Args& a) {
  // Requires a MeshBlobAdapter and makes no new core adapter: settings, cache and stored blobs are
  // those of the handle passed in.
  auto sync = a.borrow(0, mesh_blob_cls);
  return async_mesh_blob_cls.create(subtype, AsyncMeshBlobValue{sync->id, sync->adapter});
}

Ref async_store(Shared<AsyncMeshBlobValue>& self, Args& a) {
  auto ref = blob_ref_arg(a, 0);
  // Arguments are parsed and copied during the call, so a wrong type raises at once and not at the
  // await, and the caller may reuse a mutable buffer as soon as the call returns.
  auto data = owned(a.get<Bytes>(1));
  return spawn_awaitable(store_work(self->adapter, std::move(ref), std::move(data)), [](Result<void, BlobError> r) {
    value_or_raise(std::move(r));
    // Success resolves to an empty tuple, where the blocking store returns None.
    return take(PyTuple_New(0));
  });
}

Ref async_fetch(Shared<AsyncMeshBlobValue>& self, Args& a) {
  auto ref = blob_ref_arg(a, 0);
  return spawn_awaitable(fetch_work(self->adapter, std::move(ref)),
                         [](Result<core::Bytes, BlobError> r) { return bytes(value_or_raise(std::move(r))); });
}

Ref async_fetch_range(Shared<AsyncMeshBlobValue>& self, Args& a) {
  auto ref = blob_ref_arg(a, 0);
  auto start = a.get<uint64_t>(1);
  auto end = a.get<uint64_t>(2);
  // The handle's shared pointer is copied into the coroutine, so dropping the Python object before
  // awaiting does not end the work.
  return spawn_awaitable(range_work(self->adapter, std::move(ref), start, end),
                         [](Result<core::Bytes, BlobError> r) { return bytes(value_or_raise(std::move(r))); });
}

Ref async_exists(Shared<AsyncMeshBlobValue>& self, Args& a) {
  auto ref = blob_ref_arg(a, 0);
  return spawn_awaitable(exists_work(self->adapter, std::move(ref)),
                         [](Result<bool, BlobError> r) { return to_python(value_or_raise(std::move(r))); });
}

Ref async_repair_blob(Shared<AsyncMeshBlobValue>& self, Args& a) {
  auto ref = blob_ref_arg(a, 0);
  // Uses the same repair_counts as the blocking method but gives no names: index 2 is
  // stripes_repaired, index 4 stripes_unrecoverable.
  return spawn_awaitable(repair_work(self->adapter, std::move(ref)), [](Result<core::RepairReport, BlobError> r) {
    auto counts = repair_counts(value_or_raise(std::move(r)));
    Ref t = take(PyTuple_New(static_cast<Py_ssize_t>(counts.size())));
    for (size_t i = 0; i < counts.size(); ++i) {
      // PyTuple_SET_ITEM takes over the reference it is given, hence release; with get, the Ref
      // would drop the same reference a second time. The macro is meant for a new tuple that
      // nothing else has seen, as here. If a conversion throws halfway, the slots still empty are
      // null, which the tuple's destructor accepts.
      PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(i), to_python(counts[i]).release());
    }
    return t;
  });
}

Ref async_prometheus_text(Shared<AsyncMeshBlobValue>& self, Args&) {
  // Returns a string directly and not an awaitable, so Python code calls this without await, as it
  // does tree_node_cache_stats.
  return to_python(self->adapter->trees().prometheus_text());
}
Ref async_cache_stats(Shared<AsyncMeshBlobValue>& self, Args&) { return cache_stats(self->adapter); }

const ConstructorDecl<AsyncMeshBlobValue> kAsyncNew{
    &async_mesh_blob_cls,
    "AsyncMeshBlobAdapter(adapter)\n--\n\nThe async sibling of :class:`MeshBlobAdapter`, wrapping the same inner "
    "adapter.\nSync equivalent: :class:`MeshBlobAdapter`.",
    async_new};
const MethodDecl<AsyncMeshBlobValue> kAsyncStore{
    &async_mesh_blob_cls, "store",
    "store($self, blob_ref, data)\n--\n\nAwaitable variant of :meth:`MeshBlobAdapter.store`.", async_store};
const MethodDecl<AsyncMeshBlobValue> kAsyncFetch{
    &async_mesh_blob_cls, "fetch",
    "fetch($self, blob_ref)\n--\n\nAwaitable variant of :meth:`MeshBlobAdapter.fetch`.", async_fetch};
const MethodDecl<AsyncMeshBlobValue> kAsyncFetchRange{
    &async_mesh_blob_cls, "fetch_range",
    "fetch_range($self, blob_ref, start, end)\n--\n\nAwaitable variant of :meth:`MeshBlobAdapter.fetch_range`.",
    async_fetch_range};
const MethodDecl<AsyncMeshBlobValue> kAsyncExists{
    &async_mesh_blob_cls, "exists",
    "exists($self, blob_ref)\n--\n\nAwaitable variant of :meth:`MeshBlobAdapter.exists`.", async_exists};
const MethodDecl<AsyncMeshBlobValue> kAsyncRepair{
    &async_mesh_blob_cls, "repair_blob",
    "repair_blob($self, blob_ref)\n--\n\nAwaitable variant of :meth:`MeshBlobAdapter.repair_blob`. Resolves to "
    "the seven counts as a tuple, the same fields in the same order as the synchronous method's dict.",
    async_repair_blob};
const MethodDecl<AsyncMeshBlobValue> kAsyncPrometheus{
    &async_mesh_blob_cls, "prometheus_text",
    "prometheus_text($self)\n--\n\nSync \xE2\x80\x94 pure rendering, no I/O.", async_prometheus_text};
const MethodDecl<AsyncMeshBlobValue> kAsyncCacheStats{
    &async_mesh_blob_cls, "tree_node_cache_stats",
    "tree_node_cache_stats($self)\n--\n\nSync: (hits, misses, bytes, entries) of the tree-node cache; None "
    "without one.",
    async_cache_stats};

// Ends with the same marker as adapter_methods. The names in it repeat those of the blocking
// class, so code can switch classes and add the awaits.
PyMethodDef async_methods[] = {method<kAsyncStore>(),      method<kAsyncFetch>(),      method<kAsyncFetchRange>(),
                               method<kAsyncExists>(),     method<kAsyncRepair>(),     method<kAsyncPrometheus>(),
                               method<kAsyncCacheStats>(), kMethodEnd};
PyType_Slot async_slots[] = {constructor<kAsyncNew>(), {0, nullptr}};
const Class<AsyncMeshBlobValue> async_mesh_blob_cls({.name = "_orv.AsyncMeshBlobAdapter",
                                                     .doc = kAsyncNew.doc,
                                                     .methods = async_methods,
                                                     .slots = async_slots,
                                                     .flags = Py_TPFLAGS_BASETYPE});

}  // namespace

// Lets other binding functions, such as store_tree, take a MeshBlobAdapter argument and get its
// core adapter with the fork check already done. The result is a share of its own, copied out
// before self is released on return. An AsyncMeshBlobAdapter is not accepted here.
Adapter mesh_blob_adapter_arg(const Args& a, std::size_t i) {
  Shared<MeshBlobValue> self = a.borrow(i, mesh_blob_cls);
  return own_adapter(self);
}

void register_mesh_blob_classes(ModuleBuilder& m) {
  m.add_class(mesh_blob_cls);
  m.add_class(async_mesh_blob_cls);
}

}  // namespace orv::py::blob
