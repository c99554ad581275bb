// PinStore, AsyncPinStore, AsyncPinWatcher and PinChange: the machine-shared
// pin file from Python. The handles hold only the path; every read loads a
// fresh snapshot and every change is one locked transaction. Blocking calls
// block on the binding runtime with the interpreter lock released; awaitable
// ones run on it.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/async.h"
#include "common/fs.h"
#include "common/async_cancel.h"
#include "core/awaitable.h"
#include "core/binding_runtime.h"
#include "core/convert.h"
#include "core/exceptions.h"
#include "core/function.h"
#include "core/gil.h"
#include "core/runtime_guard.h"
#include "identity/conversions.h"
#include "pins/pins_family.h"
#include "pins/pins_internal.h"
#include "sdk/pin_store.h"
#include "sdk/pin_watcher.h"

namespace orv::py::pins {
namespace {

namespace sdk = orv::sdk;
namespace stdfs = std::filesystem;

// Turns the SDK's pin store into Python handles, blocking and awaitable, that share one value
// type. A call converts its Python arguments first, copies the path into a coroutine that touches
// no Python object, and converts the coroutine's result afterwards. Both handles use the same verb
// and load coroutines, and the same functions build their answers, so they differ in how they wait
// and not in what they return. The watch calls open a watcher whose iterator step waits for a
// claim and turns it into a change object. A PinStoreError from any of these paths surfaces as
// PinsError.
struct StoreValue {
  // The order of the members matters: path is declared before file, so it is already constructed
  // when absolute_now reads it. Swapping the two declarations would read a string that does not
  // exist yet.
  explicit StoreValue(std::string given) : path(std::move(given)), file(orv::fs::absolute_now(path).native()) {}
  std::string path;  // as the host gave it, for the getter and the repr
  // What every call opens. Each reopens the store by path, so a relative one
  // is fixed at construction: after the host changed directory it named an
  // empty store elsewhere, and the approvals were gone.
  std::string file;
};
// Shared ownership lets a pending wait hold the watcher itself, so the wait stays valid if the
// Python iterator is collected first.
struct WatcherValue {
  std::shared_ptr<sdk::PinWatcher> watcher;
};
struct ChangeValue {
  sdk::PinChange change;
};

// Two class objects over one value type: the path getter function serves both, but each repr must
// borrow through the class its object belongs to.
extern const Class<StoreValue> store_cls;
extern const Class<StoreValue> async_store_cls;
extern const Class<WatcherValue> watcher_cls;
extern const Class<ChangeValue> change_cls;

[[noreturn]] void raise_pins(const sdk::PinStoreError& e) { throw error(Exc::PinsError, "pins: " + e.to_string()); }

// Takes the result by value and moves the payload out, so callers pass theirs with std::move and
// must not use it afterwards.
template <class T>
T value_or_raise(Result<T, sdk::PinStoreError> r) {
  if (!r) raise_pins(r.error());
  return std::move(*r);
}

// Bytes that are not valid UTF-8 become U+FFFD instead of raising UnicodeDecodeError, so a getter
// or repr still works for such a path.
Ref path_text(const std::string& path) {
  return take(PyUnicode_DecodeUTF8(path.data(), static_cast<Py_ssize_t>(path.size()), "replace"));
}

Ref state_text(sdk::PinState s) { return to_python(sdk::pin_state_text(s)); }

// Keeps the order it is given; a caller that needs sorted output sorts first, as
// a_snapshot_and_watch does.
Ref display_list(const std::vector<sdk::CapabilityId>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(id.display());
  return to_python(out);
}

// Builds the list of (id text, state text) tuples in the order the store listed them; an empty
// store gives an empty list.
Ref entries_list(const std::vector<std::pair<std::string, sdk::PinState>>& entries) {
  // The list starts with null slots, and the loop fills each one before the list is handed out.
  Ref list = take(PyList_New(static_cast<Py_ssize_t>(entries.size())));
  for (size_t i = 0; i < entries.size(); ++i) {
    Ref pair = take(PyTuple_New(2));
    // PyTuple_SET_ITEM and PyList_SET_ITEM steal the reference, hence release(). Keeping ownership
    // in the Ref as well would drop the count twice.
    PyTuple_SET_ITEM(pair.get(), 0, to_python(entries[i].first).release());
    PyTuple_SET_ITEM(pair.get(), 1, state_text(entries[i].second).release());
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair.release());
  }
  return list;
}

// One verb's Python result.
Ref verb_result(sdk::PinVerb verb, const sdk::PinVerbResult& r) {
  // A request answers with the state the record now has, "pending" or "approved", because the
  // caller needs to know whether it may go on. Approve and reject answer with a bool telling
  // whether anything changed.
  if (verb == sdk::PinVerb::Request) return state_text(r.state);
  return to_python(r.changed);
}

// What a snapshot read answers.
enum class Read { IsApproved, State, Approved, Pending, List };

// id must hold a value for IsApproved and State, which dereference it without a check; the other
// reads ignore it. The wrappers keep this rule through the with_id flag they pass next to the
// enumerator.
Ref read_result(Read what, const sdk::PinStore& store, const std::optional<sdk::CapabilityId>& id) {
  switch (what) {
    case Read::IsApproved:
      return to_python(store.is_approved(*id));
    case Read::State: {
      // A capability without a record is None in Python, distinct from the text "pending".
      auto s = store.state(*id);
      return s ? state_text(*s) : none();
    }
    case Read::Approved:
      return display_list(store.ids_in_state(sdk::PinState::Approved));
    case Read::Pending:
      return display_list(store.ids_in_state(sdk::PinState::Pending));
    case Read::List:
      return entries_list(store.list());
  }
  // Every enumerator returns inside the switch; this line gives the function a result for any
  // other value.
  return none();
}

// Construction stores the path and makes it absolute but does not load the store, so a problem
// with the file shows up at the first operation.
Ref store_new(PyTypeObject* subtype, Args& a) { return store_cls.create(subtype, StoreValue{a.get<FsPath>(0).path}); }
Ref async_store_new(PyTypeObject* subtype, Args& a) {
  return async_store_cls.create(subtype, StoreValue{a.get<FsPath>(0).path});
}

// Returns the spelling the host passed in: a store made from "pins.json" reports "pins.json"
// although it opens the absolute path.
Ref store_path(Shared<StoreValue>& self) { return path_text(self->path); }

// The blocking calls run this before they wait. The null check comes first, since without a
// runtime there is nothing to block on.
void require_runtime() {
  if (binding_runtime() == nullptr) throw runtime_error("pins: async bridge runtime not initialized");
  // A forked child has the parent's runtime without its threads: a lock wait
  // there needs a timer that never fires, so the call would never return.
  if (binding_runtime_inherited_through_fork()) throw runtime_error(kRuntimeOfParentProcess);
}

// The store operations, as tasks: the lock is waited for on the runtime's
// timers and the file work runs on its blocking pool.

asio::awaitable<Result<sdk::PinVerbResult, sdk::PinStoreError>> verb_task(std::string path, sdk::PinVerb verb,
                                                                          sdk::CapabilityId id) {
  // The parameters are taken by value so that they live in the coroutine frame; references could
  // dangle once an awaitable call has returned to Python.
  co_return co_await sdk::transact(stdfs::path(path), verb, std::move(id));
}

asio::awaitable<Result<sdk::PinStore, sdk::PinStoreError>> load_task(std::string path) {
  // The path moves into the job, which therefore owns all it needs while it runs on a pool thread.
  auto job = [p = std::move(path)] { return sdk::PinStore::load(p); };
  co_return co_await spawn_blocking(std::move(job));
}

// --- blocking: the calling thread blocks on the binding runtime, the
// interpreter lock released, until the operation has finished.

Ref sync_verb(Shared<StoreValue>& self, Args& a, sdk::PinVerb verb) {
  // Arguments are converted before the wait, while the interpreter lock is still held, and a bad
  // cap_id raises before the runtime or the file is touched.
  sdk::CapabilityId id = extract_cap_id(a.raw(0));
  std::string path = self->file;
  require_runtime();
  // The task gets only the path, verb and id, all plain C++ values, which is what allows it to run
  // while the interpreter lock is released.
  auto r = block_on_runtime(*binding_runtime(), verb_task(std::move(path), verb, std::move(id)));
  // Back on the calling thread with the lock held again, so raising and building Python objects is
  // allowed here.
  return verb_result(verb, value_or_raise(std::move(r)));
}

// with_id must be true exactly for the reads whose answer concerns one capability. For the others
// the argument slot is not read, because those Python methods take no arguments.
Ref sync_read(Shared<StoreValue>& self, Args& a, Read what, bool with_id) {
  std::optional<sdk::CapabilityId> id;
  if (with_id) id = extract_cap_id(a.raw(0));
  std::string path = self->file;
  require_runtime();
  // Loads the whole store for each read, so two reads in a row may see different contents if
  // another process wrote in between.
  auto store = block_on_runtime(*binding_runtime(), load_task(std::move(path)));
  return read_result(what, value_or_raise(std::move(store)), id);
}

// The blocking wrappers differ only in the enumerator and the id flag they pass. A new read that
// dereferences the id in read_result must pass true here and in its awaitable twin.
Ref s_request(Shared<StoreValue>& s, Args& a) { return sync_verb(s, a, sdk::PinVerb::Request); }
Ref s_approve(Shared<StoreValue>& s, Args& a) { return sync_verb(s, a, sdk::PinVerb::Approve); }
Ref s_reject(Shared<StoreValue>& s, Args& a) { return sync_verb(s, a, sdk::PinVerb::Reject); }
Ref s_is_approved(Shared<StoreValue>& s, Args& a) { return sync_read(s, a, Read::IsApproved, true); }
Ref s_state(Shared<StoreValue>& s, Args& a) { return sync_read(s, a, Read::State, true); }
Ref s_approved(Shared<StoreValue>& s, Args& a) { return sync_read(s, a, Read::Approved, false); }
Ref s_pending(Shared<StoreValue>& s, Args& a) { return sync_read(s, a, Read::Pending, false); }
Ref s_list(Shared<StoreValue>& s, Args& a) { return sync_read(s, a, Read::List, false); }

// --- awaitable

using Watched = std::pair<std::vector<sdk::CapabilityId>, std::shared_ptr<sdk::PinWatcher>>;

// One watch call yields both the approved ids and the watcher, so no separate load is needed and
// callers cannot pair a snapshot with an unrelated subscription.
asio::awaitable<Result<Watched, sdk::PinStoreError>> watch_task(std::string path) {
  auto job = [p = std::move(path)] { return sdk::PinWatcher::watch(p); };
  co_return co_await spawn_blocking(std::move(job));
}

Ref async_verb(Shared<StoreValue>& self, Args& a, sdk::PinVerb verb) {
  // Converted before the task is spawned, so a bad cap_id raises at the call itself and not when
  // the result is awaited.
  sdk::CapabilityId id = extract_cap_id(a.raw(0));
  // The second argument turns the finished result into a Python value. It runs after this function
  // has returned, so verb is captured by value.
  return spawn_awaitable(verb_task(self->file, verb, std::move(id)),
                         [verb](Result<sdk::PinVerbResult, sdk::PinStoreError> r) {
                           return verb_result(verb, value_or_raise(std::move(r)));
                         });
}

Ref async_read(Shared<StoreValue>& self, Args& a, Read what, bool with_id) {
  std::optional<sdk::CapabilityId> id;
  if (with_id) id = extract_cap_id(a.raw(0));
  // what and id are captured by value for the same reason as in async_verb: the callback outlives
  // this frame.
  return spawn_awaitable(load_task(self->file), [what, id](Result<sdk::PinStore, sdk::PinStoreError> r) {
    return read_result(what, value_or_raise(std::move(r)), id);
  });
}

// These mirror the blocking wrappers one for one, with the same enumerators and id flags, so the
// two handles give the same answers.
Ref a_request(Shared<StoreValue>& s, Args& a) { return async_verb(s, a, sdk::PinVerb::Request); }
Ref a_approve(Shared<StoreValue>& s, Args& a) { return async_verb(s, a, sdk::PinVerb::Approve); }
Ref a_reject(Shared<StoreValue>& s, Args& a) { return async_verb(s, a, sdk::PinVerb::Reject); }
Ref a_is_approved(Shared<StoreValue>& s, Args& a) { return async_read(s, a, Read::IsApproved, true); }
Ref a_state(Shared<StoreValue>& s, Args& a) { return async_read(s, a, Read::State, true); }
Ref a_approved(Shared<StoreValue>& s, Args& a) { return async_read(s, a, Read::Approved, false); }
Ref a_pending(Shared<StoreValue>& s, Args& a) { return async_read(s, a, Read::Pending, false); }
Ref a_list(Shared<StoreValue>& s, Args& a) { return async_read(s, a, Read::List, false); }

Ref a_snapshot_and_watch(Shared<StoreValue>& self, Args&) {
  return spawn_awaitable(watch_task(self->file), [](Result<Watched, sdk::PinStoreError> r) {
    if (!r) raise_pins(r.error());
    // Sorted by display form before conversion because display_list keeps the order it receives.
    std::sort(r->first.begin(), r->first.end(), sdk::display_less);
    Ref pair = take(PyTuple_New(2));
    PyTuple_SET_ITEM(pair.get(), 0, display_list(r->first).release());
    // The tuple takes over the new watcher object, while the watcher inside it is shared with the
    // result being discarded.
    PyTuple_SET_ITEM(pair.get(), 1, watcher_cls.create(WatcherValue{r->second}).release());
    return pair;
  });
}

// Same task as a_snapshot_and_watch, but the approved ids are dropped. A caller that needs a
// starting list should use the other call, since a later read through approved() is a separate
// load.
Ref a_watch(Shared<StoreValue>& self, Args&) {
  return spawn_awaitable(watch_task(self->file), [](Result<Watched, sdk::PinStoreError> r) {
    if (!r) raise_pins(r.error());
    return watcher_cls.create(WatcherValue{r->second});
  });
}

PyObject* store_repr(PyObject* self) {
  return entry([&] {
    // The Ref has to outlive the formatting call, because %U borrows the str object and does not
    // take over its reference.
    Ref path = path_text(store_cls.borrow(self)->path);
    return take(PyUnicode_FromFormat("PinStore(path='%U')", path.get()));
  });
}

PyObject* async_store_repr(PyObject* self) {
  // Separate from store_repr because the borrow goes through async_store_cls, the class these
  // objects belong to.
  return entry([&] {
    Ref path = path_text(async_store_cls.borrow(self)->path);
    return take(PyUnicode_FromFormat("AsyncPinStore(path='%U')", path.get()));
  });
}

// --- watcher and change

PyObject* self_iter(PyObject* self) {
  // __aiter__ must return a new reference; without the increment the caller's release would free
  // an iterator that is still in use.
  Py_INCREF(self);
  return self;
}

using NextResult = Result<std::optional<sdk::PinWatcher::Claim>, sdk::PinStoreError>;

// A cancelled wait (a timeout, a cancelled task) is abandoned even when the
// cancellation lands between two of its waits: the source stays cancelled.
// A change that was found all the same travels as a claim: if the future
// was cancelled meanwhile, the claim is dropped and the watcher reports the
// change again to the next wait.
asio::awaitable<std::optional<NextResult>> next_task(std::shared_ptr<sdk::PinWatcher> w, CancellationToken token) {
  // Races the watcher's next claim against the token. An empty result means the cancellation won,
  // which is kept apart from an error and from the end of the stream.
  auto raced = co_await with_cancel(std::move(token), w->next_claim());
  if (!raced) co_return std::nullopt;
  co_return std::move(*raced);
}

// Each call creates its own cancellation source, so cancelling one wait does not cancel a later
// one on the same iterator. The source is shared by the task, through its token, and by the last
// callback, which fires it when the Python side gives up.
PyObject* watcher_anext(PyObject* self) {
  return entry([&] {
    // Copies the shared pointer out so that the borrow ends with this statement and is not held
    // for the whole wait.
    std::shared_ptr<sdk::PinWatcher> w = watcher_cls.borrow(self)->watcher;
    CancellationSource cancel;
    return spawn_awaitable(
        next_task(std::move(w), cancel.token()),
        [](std::optional<NextResult> r) -> Ref {
          // The result has three layers, unwrapped in order: no outer value means cancelled, a
          // failed Result means a store error, and an empty inner optional means the watcher has
          // ended. Testing them in another order would dereference something empty.
          if (!r) throw runtime_error("pins: the wait was cancelled");
          if (!*r) raise_pins(r->error());
          if (!**r) {
            // The end of the stream must be StopAsyncIteration, the exception that lets "async
            // for" finish normally.
            PyErr_SetNone(PyExc_StopAsyncIteration);
            throw_current();
          }
          // The claim is taken only here, once the change is really being delivered to Python.
          // Taking it earlier, inside the task, would lose the change if the future were cancelled
          // before this callback ran.
          return change_cls.create(ChangeValue{(**r)->take()});
        },
        [cancel] { cancel.cancel(); });
  });
}

Ref change_added(Shared<ChangeValue>& self) { return to_python(self->change.added); }
Ref change_removed(Shared<ChangeValue>& self) { return to_python(self->change.removed); }

// Joins the quoted items with ", " inside brackets: no items give "[]", and two items give one
// separator, since the first is written without one.
std::string render(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += identity::debug_quoted(items[i]);
  }
  return out + "]";
}

PyObject* change_repr(PyObject* self) {
  return entry([&] {
    auto use = change_cls.borrow(self);
    return to_python("PinChange(added=" + render(use->change.added) + ", removed=" + render(use->change.removed) +
                     ")");
  });
}

// Only works out the path and does not open the store. When no path resolves, the host gets None
// instead of an exception.
Ref default_path(PyObject*, Args&) {
  auto p = sdk::default_pin_store_path();
  if (!p) return none();
  return path_text(p->native());
}

// Joins adjacent string literals, so all three arguments must be literals. With "approved" and
// "$self" the text begins "approved($self)", then a line "--" and a blank line, the form from
// which CPython takes the signature shown by help() and inspect.
#define PIN_DOC(name, sig, text) name "(" sig ")\n--\n\n" text

// The literal is split between the arrow and "apply" on purpose: a hex escape takes every hex
// digit that follows, so the "a" would be read as part of \x92. Keep the split when editing this
// text.
const ConstructorDecl<StoreValue> kStoreNew{
    &store_cls,
    "PinStore(path)\n--\n\n"
    "The persistent, machine-shared pin store \xE2\x80\x94 a *path-scoped handle*.\n\n"
    "Reads load a fresh snapshot of the file; every mutation runs a full\n"
    "load\xE2\x86\x92" "apply\xE2\x86\x92save transaction under the SDK's cross-process advisory\n"
    "lock, so a concurrent `orv mcp pin` CLI invocation, a running\n"
    "`orv mcp serve` shim, or another Python thread/process can never be\n"
    "clobbered by a stale snapshot. The GIL is released for the duration of\n"
    "every store operation.\n\n"
    "`request` is the model-callable verb (only ever writes a *pending*\n"
    "record); `approve` / `reject` are operator verbs \xE2\x80\x94 keep them out of any\n"
    "model loop.",
    store_new};
// Uses the same store_path function as the async class; only the class pointer differs.
const GetterDecl<StoreValue> kStorePath{&store_cls, "path", "The store's file path.", store_path};
const MethodDecl<StoreValue> kSRequest{
    &store_cls, "request",
    PIN_DOC("request", "$self, cap_id",
            "Record a pin **request** (the model-callable verb). Writes a\n"
            "`\"pending\"` record if none exists; an existing record \xE2\x80\x94 pending or\n"
            "approved \xE2\x80\x94 is left untouched (a request never upgrades a pin).\n"
            "Returns the resulting state."),
    s_request};
const MethodDecl<StoreValue> kSApprove{&store_cls, "approve",
                                       PIN_DOC("approve", "$self, cap_id",
                                               "**Approve** a pin (operator verb; creates the record if absent).\n"
                                               "Returns whether this changed the stored state."),
                                       s_approve};
const MethodDecl<StoreValue> kSReject{&store_cls, "reject",
                                      PIN_DOC("reject", "$self, cap_id",
                                              "**Reject / remove** a pin entirely (operator verb). Returns whether\n"
                                              "a record was removed."),
                                      s_reject};
const MethodDecl<StoreValue> kSIsApproved{
    &store_cls, "is_approved", PIN_DOC("is_approved", "$self, cap_id", "Is the capability approved (fresh snapshot)?"),
    s_is_approved};
const MethodDecl<StoreValue> kSState{
    &store_cls, "state",
    PIN_DOC("state", "$self, cap_id", "The capability's state \xE2\x80\x94 `\"pending\"`, `\"approved\"`, or `None`."),
    s_state};
const MethodDecl<StoreValue> kSApproved{&store_cls, "approved",
                                        PIN_DOC("approved", "$self", "Every approved capability's display id, sorted."),
                                        s_approved};
const MethodDecl<StoreValue> kSPending{&store_cls, "pending",
                                       PIN_DOC("pending", "$self", "Every pending capability's display id, sorted."),
                                       s_pending};
const MethodDecl<StoreValue> kSList{&store_cls, "list",
                                    PIN_DOC("list", "$self", "All records as `(cap_id, state)` tuples, sorted by cap_id."),
                                    s_list};

// A method declared above becomes visible in Python only once it is listed here, before the end
// marker.
PyMethodDef store_methods[] = {method<kSRequest>(), method<kSApprove>(),  method<kSReject>(),
                               method<kSIsApproved>(), method<kSState>(), method<kSApproved>(),
                               method<kSPending>(),  method<kSList>(),    kMethodEnd};
PyGetSetDef store_getset[] = {getter<kStorePath>(), kGetSetEnd};
PyType_Slot store_slots[] = {constructor<kStoreNew>(), {Py_tp_repr, reinterpret_cast<void*>(&store_repr)},
                             {0, nullptr}};
// Placed after the tables it points to, so that they and kStoreNew.doc are initialized before this
// object reads them.
const Class<StoreValue> store_cls(
    {.name = "_orv.PinStore", .doc = kStoreNew.doc, .methods = store_methods, .getset = store_getset, .slots = store_slots});

// The constructor takes the same single path argument and builds the same StoreValue, so both
// handles can be opened on one file.
const ConstructorDecl<StoreValue> kAsyncStoreNew{
    &async_store_cls,
    "AsyncPinStore(path)\n--\n\n"
    "Async dual of :class:`PinStore` \xE2\x80\x94 the same path-scoped, lock-protected\n"
    "operations as awaitables on the shared bridge runtime. Construct with\n"
    "the store path; use from `asyncio` code that must not block the loop on\n"
    "the cross-process lock.",
    async_store_new};
const GetterDecl<StoreValue> kAsyncStorePath{&async_store_cls, "path", "The store's file path.", store_path};
const MethodDecl<StoreValue> kARequest{&async_store_cls, "request",
                                       PIN_DOC("request", "$self, cap_id", "Awaitable :meth:`PinStore.request`."),
                                       a_request};
const MethodDecl<StoreValue> kAApprove{&async_store_cls, "approve",
                                       PIN_DOC("approve", "$self, cap_id", "Awaitable :meth:`PinStore.approve`."),
                                       a_approve};
const MethodDecl<StoreValue> kAReject{&async_store_cls, "reject",
                                      PIN_DOC("reject", "$self, cap_id", "Awaitable :meth:`PinStore.reject`."),
                                      a_reject};
const MethodDecl<StoreValue> kAIsApproved{
    &async_store_cls, "is_approved",
    PIN_DOC("is_approved", "$self, cap_id", "Awaitable :meth:`PinStore.is_approved`."), a_is_approved};
const MethodDecl<StoreValue> kAState{&async_store_cls, "state",
                                     PIN_DOC("state", "$self, cap_id", "Awaitable :meth:`PinStore.state`."), a_state};
const MethodDecl<StoreValue> kAApproved{&async_store_cls, "approved",
                                        PIN_DOC("approved", "$self", "Awaitable :meth:`PinStore.approved`."),
                                        a_approved};
const MethodDecl<StoreValue> kAPending{&async_store_cls, "pending",
                                       PIN_DOC("pending", "$self", "Awaitable :meth:`PinStore.pending`."), a_pending};
const MethodDecl<StoreValue> kAList{&async_store_cls, "list",
                                    PIN_DOC("list", "$self", "Awaitable :meth:`PinStore.list`."), a_list};
// The awaited value is a plain two-element tuple. The list in it is a copy made at subscription
// time and is not updated by later changes; those arrive only through the watcher.
const MethodDecl<StoreValue> kASnapshotAndWatch{
    &async_store_cls, "snapshot_and_watch",
    PIN_DOC("snapshot_and_watch", "$self",
            "Snapshot the currently-approved capabilities AND subscribe to changes,\n"
            "atomically. Returns ``(approved: list[str], AsyncPinWatcher)`` \xE2\x80\x94 promote\n"
            "the snapshot, then ``async for change in watcher:`` to consume deltas.\n"
            "The subscription is an OS file watcher, so a cross-process ``orv mcp pin\n"
            "approve`` (or another SDK client) arrives as an event, not a poll."),
    a_snapshot_and_watch};
const MethodDecl<StoreValue> kAWatch{&async_store_cls, "watch",
                                     PIN_DOC("watch", "$self",
                                             "Subscribe to approved-pin changes, discarding the initial snapshot.\n"
                                             "Returns an :class:`AsyncPinWatcher`."),
                                     a_watch};
#undef PIN_DOC

// Holds the awaitable twins of the PinStore methods plus the two watch calls, which have no
// blocking counterpart.
PyMethodDef async_store_methods[] = {method<kARequest>(),  method<kAApprove>(),          method<kAReject>(),
                                     method<kAIsApproved>(), method<kAState>(),          method<kAApproved>(),
                                     method<kAPending>(),  method<kAList>(), method<kASnapshotAndWatch>(),
                                     method<kAWatch>(),    kMethodEnd};
PyGetSetDef async_store_getset[] = {getter<kAsyncStorePath>(), kGetSetEnd};
PyType_Slot async_store_slots[] = {constructor<kAsyncStoreNew>(),
                                   {Py_tp_repr, reinterpret_cast<void*>(&async_store_repr)},
                                   {0, nullptr}};
const Class<StoreValue> async_store_cls({.name = "_orv.AsyncPinStore",
                                         .doc = kAsyncStoreNew.doc,
                                         .methods = async_store_methods,
                                         .getset = async_store_getset,
                                         .slots = async_store_slots});

// No constructor is listed, as watchers are made by snapshot_and_watch and watch. Both slots are
// needed for "async for": the first returns the iterator, the second an awaitable for each step.
PyType_Slot watcher_slots[] = {{Py_am_aiter, reinterpret_cast<void*>(&self_iter)},
                               {Py_am_anext, reinterpret_cast<void*>(&watcher_anext)},
                               {0, nullptr}};
const Class<WatcherValue> watcher_cls(
    {.name = "_orv.AsyncPinWatcher",
     .doc = "An async iterator over approved-pin changes in the machine-shared store,\n"
            "backed by an OS file watcher (not polling). Consume it with\n"
            "``async for change in watcher:``; each ``change`` is a :class:`PinChange`.",
     .slots = watcher_slots});

const GetterDecl<ChangeValue> kAdded{&change_cls, "added", "Capabilities newly `approved` (display ids).",
                                     change_added};
const GetterDecl<ChangeValue> kRemoved{&change_cls, "removed", "Capabilities no longer `approved` (display ids).",
                                       change_removed};
// Getters without setters, so both lists are read-only attributes. Each access converts the stored
// ids anew, and editing a returned list does not alter the change object.
PyGetSetDef change_getset[] = {getter<kAdded>(), getter<kRemoved>(), kGetSetEnd};
PyType_Slot change_slots[] = {{Py_tp_repr, reinterpret_cast<void*>(&change_repr)}, {0, nullptr}};
// Has no constructor slot either; watcher_anext creates the instances from claims.
const Class<ChangeValue> change_cls(
    {.name = "_orv.PinChange",
     .doc = "A single approved-pin change: which capabilities became approved, and which\n"
            "are no longer approved, since the previous event. Yielded by\n"
            ":class:`AsyncPinWatcher`.",
     .getset = change_getset,
     .slots = change_slots});

const FunctionDecl kDefaultPath{
    "default_pin_store_path",
    "default_pin_store_path()\n--\n\n"
    "The per-user default pin-store path \xE2\x80\x94 `<local data>/orv-mesh/mcp-pins.json`,\n"
    "falling back to the home directory \xE2\x80\x94 or `None` if neither resolves.\n\n"
    "This is the same file the `orv mcp pin` command and a running `orv mcp serve`\n"
    "shim use: passing it to `PinStore` / `AsyncPinStore` (or a `CapabilityGateway`)\n"
    "shares consent decisions with the rest of the machine without hard-coding the\n"
    "path. The resolver exists once, in the core, so all of them agree on the file.",
    default_path};
// Static for the same reason as the credential function's entry: the function object keeps
// pointing at it.
PyMethodDef default_path_def = function<kDefaultPath>();

}  // namespace

// The single entry point for this family of types. It also adds what consent_classes.cpp defines,
// its classes through register_capability_and_policy and its function through the accessor. A new
// class or function stays unknown to Python until it is added here or in that helper.
void register_consent_classes(ModuleBuilder& m) {
  register_capability_and_policy(m);
  m.add_class(store_cls);
  m.add_class(async_store_cls);
  m.add_class(watcher_cls);
  m.add_class(change_cls);
  m.add_function(credential_requires_consent_def());
  m.add_function(default_path_def);
}

}  // namespace orv::py::pins
