// The module's blob functions: the adapter registry, publish and resolve
// (blocking and awaitable), and the exit hook that drains the registry while
// the interpreter can still release the Python objects adapters hold.
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <unistd.h>

#include "blob/blob_family.h"
#include "blob/dispatch.h"
#include "blob/fs_adapter.h"
#include "blob/py_adapter.h"
#include "blob/registry.h"
#include "common/async.h"
#include "core/awaitable.h"
#include "core/function.h"
#include "core/runtime_guard.h"

// GCC 12 pairs asio's coroutine-frame operator new (which may return a
// recycled block) with the global delete after inlining and warns about a
// mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::py::blob {
namespace {

namespace core = orv::blob;
using core::BlobError;
using BlobBytes = core::Bytes;

core::BlobAdapterRegistry& registry() { return core::BlobAdapterRegistry::global(); }

// Both register functions end here, so a refusal by the registry reaches Python as a BlobError
// whichever kind of adapter was offered.
void register_or_raise(std::shared_ptr<core::BlobAdapter> adapter) {
  auto r = registry().register_adapter(std::move(adapter));
  if (!r) throw error(Exc::BlobError, r.error());
}

// Looks an id up in three steps: a registered adapter is returned, an id the registry calls
// foreign raises a blob error, and one it does not know at all raises KeyError. Python callers can
// tell the last two apart by type, so the foreign test has to come before the KeyError.
std::shared_ptr<core::BlobAdapter> adapter_or_raise(const std::string& id) {
  auto a = registry().get(id);
  if (a) return a;
  if (registry().is_foreign(id)) throw blob_error(core::BlobAdapterRegistry::foreign_adapter(id));
  throw Error::pending(PyExc_KeyError, "blob adapter " + id + " not registered");
}

// The one place where a publish or resolve result becomes Python bytes or an exception. The
// blocking forms call it directly and the awaitable forms pass its address to spawn_awaitable, so
// both raise the same errors.
Ref bytes_or_raise(Result<BlobBytes, BlobError> r) {
  if (!r) throw blob_error(r.error());
  return bytes(*r);
}

// The work of the awaitable forms owns everything it uses.
asio::awaitable<Result<BlobBytes, BlobError>> publish_owned(std::shared_ptr<core::BlobAdapter> a, std::string uri,
                                                        BlobBytes data) {
  // The data is passed on without a move: it stays in this coroutine's frame, which outlives the
  // awaited dispatch, so the callee can read it across suspensions.
  co_return co_await core::dispatch_blob_publish(std::move(a), std::move(uri), data);
}
asio::awaitable<Result<BlobBytes, BlobError>> resolve_owned(std::shared_ptr<core::BlobAdapter> a, BlobBytes payload) {
  co_return co_await core::dispatch_blob_resolve(std::move(a), payload);
}

Ref register_filesystem(PyObject*, Args& a) {
  auto id = a.get<std::string>(0);
  auto root = a.get<PathText>(1).text;
  register_or_raise(std::make_shared<core::FileSystemAdapter>(std::move(id), std::filesystem::path(root)));
  return none();
}

Ref register_python(PyObject*, Args& a) {
  auto id = a.get<std::string>(0);
  // The adapter holds this reference to the Python object until its last owner lets go. That may
  // be a call still in flight after the id was unregistered, since each call holds its own share
  // of the adapter.
  Ref instance = Ref::borrow(a.get<Object>(1).obj);
  register_or_raise(std::make_shared<PyBlobAdapter>(std::move(id), std::move(instance)));
  return none();
}

// unregister hands back the removed adapter, or null if the id was not there. The temporary is
// dropped at the end of this statement, while the interpreter lock is held, which matters when it
// was the last owner of a Python object.
Ref unregister(PyObject*, Args& a) { return to_python(registry().unregister(a.get<std::string>(0)) != nullptr); }

Ref registered(PyObject*, Args& a) { return to_python(registry().contains(a.get<std::string>(0))); }

Ref ids(PyObject*, Args&) { return to_python(registry().ids()); }

Ref publish(PyObject*, Args& a) {
  auto id = a.get<std::string>(0);
  auto uri = a.get<std::string>(1);
  // Copied out of the Python object because the work reads it on a runtime thread while the
  // interpreter lock is released.
  BlobBytes data(a.get<py::Bytes>(2).begin(), a.get<py::Bytes>(2).end());
  // Looked up before the runtime is asked for, so an unknown id raises at once and does not cause
  // the first runtime to be built.
  auto adapter = adapter_or_raise(id);
  orv::Runtime& rt = shared_blob_runtime();
  return bytes_or_raise(block_on_runtime(rt, publish_owned(std::move(adapter), std::move(uri), std::move(data))));
}

Ref resolve(PyObject*, Args& a) {
  auto id = a.get<std::string>(0);
  BlobBytes payload(a.get<py::Bytes>(1).begin(), a.get<py::Bytes>(1).end());
  auto adapter = adapter_or_raise(id);
  orv::Runtime& rt = shared_blob_runtime();
  // block_on_runtime returns with the result in hand, and the conversion to a Python object
  // happens after it, on the calling thread.
  return bytes_or_raise(block_on_runtime(rt, resolve_owned(std::move(adapter), std::move(payload))));
}

Ref async_publish(PyObject*, Args& a) {
  auto id = a.get<std::string>(0);
  auto uri = a.get<std::string>(1);
  BlobBytes data(a.get<py::Bytes>(2).begin(), a.get<py::Bytes>(2).end());
  // An unknown id raises from the call itself, not later from the await, because the lookup runs
  // before there is an awaitable. The shared pointer then keeps the adapter alive if it is
  // unregistered before the work finishes.
  auto adapter = adapter_or_raise(id);
  return spawn_awaitable(publish_owned(std::move(adapter), std::move(uri), std::move(data)), &bytes_or_raise);
}

Ref async_resolve(PyObject*, Args& a) {
  auto id = a.get<std::string>(0);
  BlobBytes payload(a.get<py::Bytes>(1).begin(), a.get<py::Bytes>(1).end());
  auto adapter = adapter_or_raise(id);
  // The function pointer carries no state, so nothing but the coroutine's own arguments has to
  // survive until the result is converted.
  return spawn_awaitable(resolve_owned(std::move(adapter), std::move(payload)), &bytes_or_raise);
}

// A plain CPython method, not a FunctionDecl like the others, so it needs entry to turn the
// returned Ref, or a thrown error, into what the interpreter expects.
PyObject* drain(PyObject*, PyObject*) {
  return entry([&] {
    // A copy of the ids, because the loop removes entries from the registry as it goes.
    auto snapshot = registry().ids();
    uint64_t drained = 0, missing = 0;
    for (const std::string& id : snapshot) {
      // Dropped here, with the lock held, so a Python adapter's object goes
      // while the interpreter can still release it.
      if (registry().unregister(id)) {
        ++drained;
      } else {
        // Counts an id that was in the snapshot but had been removed by the time its turn came.
        // With three ids in the snapshot and one of them gone early, the trace reads total=3
        // drained=2 missing=1.
        ++missing;
      }
    }
    // The presence of the variable is what counts: set to an empty text or to 0, it still turns
    // the trace on.
    if (std::getenv("ORV_PY_TRACE_ATEXIT") != nullptr) {
      // The casts match %llu exactly; size_t and uint64_t may be unsigned long on some platforms,
      // which a variadic call would not convert.
      std::fprintf(stderr, "orv.py: atexit blob-adapter drain \xE2\x80\x94 total=%llu drained=%llu missing=%llu\n",
                   static_cast<unsigned long long>(snapshot.size()), static_cast<unsigned long long>(drained),
                   static_cast<unsigned long long>(missing));
      std::fflush(stderr);
    }
    return none();
  });
}

const FunctionDecl kRegisterFs{
    "register_filesystem_blob_adapter",
    "register_filesystem_blob_adapter(adapter_id, root)\n--\n\nRegisters an adapter that keeps blobs as files under "
    "`root` (created by the first store).",
    register_filesystem};
const FunctionDecl kRegister{
    "register_blob_adapter",
    "register_blob_adapter(adapter_id, instance)\n--\n\nRegisters a Python object with store, fetch, fetch_range and "
    "exists methods (plain or async def) as a blob adapter.",
    register_python};
const FunctionDecl kUnregister{"unregister_blob_adapter",
                               "unregister_blob_adapter(adapter_id)\n--\n\nRemoves a registration; True if one was "
                               "removed. Calls in flight complete.",
                               unregister};
const FunctionDecl kRegistered{"blob_adapter_registered",
                               "blob_adapter_registered(adapter_id)\n--\n\nWhether an adapter is registered under "
                               "the id.",
                               registered};
const FunctionDecl kIds{"blob_adapter_ids", "blob_adapter_ids()\n--\n\nThe registered ids, in no particular order.",
                        ids};
const FunctionDecl kPublish{"blob_publish",
                            "blob_publish(adapter_id, uri, data)\n--\n\nStores `data` through the adapter and "
                            "returns the encoded reference to use as an event payload.",
                            publish};
const FunctionDecl kResolve{"blob_resolve",
                            "blob_resolve(adapter_id, payload)\n--\n\nThe content of an event payload: inline "
                            "payloads unchanged, references fetched and verified.",
                            resolve};
const FunctionDecl kAsyncPublish{"async_blob_publish",
                                 "async_blob_publish(adapter_id, uri, data)\n--\n\nblob_publish as an awaitable.",
                                 async_publish};
const FunctionDecl kAsyncResolve{"async_blob_resolve",
                                 "async_blob_resolve(adapter_id, payload)\n--\n\nblob_resolve as an awaitable.",
                                 async_resolve};

PyMethodDef functions[] = {function<kRegisterFs>(), function<kRegister>(),     function<kUnregister>(),
                           function<kRegistered>(), function<kIds>(),          function<kPublish>(),
                           function<kResolve>(),    function<kAsyncPublish>(), function<kAsyncResolve>()};
// Kept out of the functions table because it is handed over separately, by
// register_blob_exit_hook. It is static because the interpreter keeps a pointer to it until exit.
PyMethodDef drain_def = {"_drain_blob_adapters", drain, METH_NOARGS,
                         "_drain_blob_adapters()\n--\n\nRemoves every blob-adapter registration."};

}  // namespace

// Gives every blocking blob call in this process the same runtime, built on first use. The process
// id stored beside it tells a forked child apart: a runtime built by process 100 is found in child
// 101 with owner 100, so the child drops the pointer, builds its own and records 101. The mutex
// keeps two first callers from building two.
orv::Runtime& shared_blob_runtime() {
  static std::mutex mu;
  // A raw pointer on purpose: no static destructor tears the runtime down at exit, and a child can
  // forget its parent's runtime without running a destructor that would wait for threads it does
  // not have.
  static orv::Runtime* rt = nullptr;
  static pid_t owner = 0;
  std::lock_guard<std::mutex> lock(mu);
  // A forked child has the parent's runtime without its threads: it builds
  // its own and leaves that one unreleased.
  if (rt != nullptr && owner != ::getpid()) rt = nullptr;
  if (rt == nullptr) {
    // Set before the build can fail, which does no harm: rt is still null then, so the next call
    // tries again.
    owner = ::getpid();
    orv::RuntimeOptions options;
    options.thread_name = "orv-py-blob";
    auto built = orv::Runtime::create(options);
    if (!built) throw error(Exc::DaduzoError, "blob runtime: " + built.error().message);
    // release takes the runtime out of its owning pointer. From here on nothing deletes it, so the
    // reference returned below stays valid for the life of the process.
    rt = built->release();
  }
  return *rt;
}

void register_blob_functions(ModuleBuilder& m) {
  for (PyMethodDef& def : functions) m.add_function(def);
}

// Separate from register_blob_functions so that the module can choose where the hook goes among
// its other exit hooks; Python runs those in the reverse of the order they were registered in.
void register_blob_exit_hook(ModuleBuilder& m) { m.register_atexit(drain_def); }

}  // namespace orv::py::blob
