// MigrationHandle, AsyncMigrationHandle and MigrationPhasesIter: a view of
// one migration the orchestrator drives in the background. Waiting polls
// the orchestrator every 50 ms on a runtime timer, so no thread or worker is
// held while it sleeps.
#include <thread>

#include "common/async.h"
#include "compute/compute_family.h"
#include "core/awaitable.h"
#include "core/convert.h"
#include "core/gil.h"

namespace orv::py::compute {

namespace {

using core::DaemonRuntimeError;
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// State behind the sync handle. The guard travels with the handle because the blocking methods
// need a runtime to run their coroutine on. Being shared, it stays alive while this Python object
// exists, even after the runtime object that started the migration is gone.
struct HandleValue {
  core::MigrationHandle handle;
  std::shared_ptr<RuntimeGuard> guard;
};
// Holds no guard: the async methods pass their coroutines to spawn_awaitable instead of blocking
// on a mesh's runtime.
struct AsyncHandleValue {
  core::MigrationHandle handle;
};
// The iterator keeps its own copy of the core handle, so it stays usable after the Python handle
// that produced it has been dropped.
struct PhasesValue {
  core::MigrationHandle handle;
  const char* last = nullptr;  // the phase name yielded last
};

// Declared ahead because the functions below use these class objects, while the definitions
// further down point at tables built from those same functions. `extern` makes these lines
// declarations, since a const object could not otherwise be left without an initializer.
extern const Class<HandleValue> handle_class;
extern const Class<AsyncHandleValue> async_handle_class;
extern const Class<PhasesValue> phases_class;

// Indexed by the numeric value of core::MigrationPhase, so the order here must follow that enum.
// Python sees these strings as they stand.
constexpr const char* kMigrationPhaseNames[] = {"snapshot", "transfer", "restore", "replay", "cutover", "complete"};

// The record's lock is also held while a migration takes its daemon's
// snapshot, which runs the daemon's Python code: waiting for it with the
// interpreter lock held would deadlock.
const char* phase_of(const core::MigrationHandle& h) {
  // Lives outside the inner block so that the answer survives the scope in which the interpreter
  // lock is released.
  std::optional<core::MigrationPhase> p;
  {
    AllowThreads released;
    p = h.phase();
  }
  // An empty phase becomes null, which callers turn into `None` or the end of an iteration. The
  // remainder bounds the index to the six names; a value of 4 gives "cutover". The pointer refers
  // to the static table, so it never expires.
  return p ? kMigrationPhaseNames[static_cast<uint8_t>(*p) % 6] : nullptr;
}

// The handle is taken by value so that the coroutine frame owns it: in the async case the frame
// outlives the method call that made it. An empty deadline means the wait has no time bound.
asio::awaitable<Result<void, DaemonRuntimeError>> wait_task(core::MigrationHandle handle, Deadline deadline) {
  core::MigrationWait w(handle, deadline);
  for (;;) {
    // A step yields either the final result or the delay before the next poll. The result ends the
    // loop, moved out of `step` before that local dies; otherwise the coroutine suspends for the
    // given delay and asks again.
    auto step = w.step();
    if (auto* done = std::get_if<Result<void, DaemonRuntimeError>>(&step)) co_return std::move(*done);
    co_await orv::sleep_for(std::get<std::chrono::milliseconds>(step));
  }
}

// A coroutine only so that block_on and spawn_awaitable can take it like wait_task. An asio
// awaitable starts lazily, so handle.cancel() runs when the coroutine is driven, not when this
// function is called.
asio::awaitable<Result<void, DaemonRuntimeError>> cancel_task(core::MigrationHandle handle) {
  co_return handle.cancel();
}

// Shared last step of wait and cancel: the sync methods call it on block_on's result, the async
// ones pass it as the converter. It makes Python objects, so it must run with the interpreter lock
// held.
Ref done_or_raise(Result<void, DaemonRuntimeError> r) {
  if (!r) throw daemon_error_to_python(r.error());
  return none();
}

// Turns the relative timeout into a fixed point on the steady clock, so changes to the system time
// do not stretch or shorten the wait.
Deadline timeout_argument(Args& a) { return core::deadline_after_ms(a.get<uint64_t>(0)); }

// Leaves the phase out of the text, so a repr does not make the one query that may wait for the
// record's lock.
std::string handle_repr_of(const char* name, const core::MigrationHandle& h) {
  return std::string(name) + "(origin_hash=" + core::hex_u64(h.origin_hash()) +
         ", source=" + core::hex_u64(h.source_node()) + ", target=" + core::hex_u64(h.target_node()) + ")";
}

// Both handle classes return this same iterator type. The null `last` differs from any phase name,
// so the first phase seen is yielded.
Ref make_phases(const core::MigrationHandle& h) { return phases_class.create(PhasesValue{h, nullptr}); }

// ---- MigrationHandle ----

Ref h_origin(Shared<HandleValue>& self) { return to_python(self->handle.origin_hash()); }
Ref h_source(Shared<HandleValue>& self) { return to_python(self->handle.source_node()); }
Ref h_target(Shared<HandleValue>& self) { return to_python(self->handle.target_node()); }
// `None` covers success and abort alike, since both end with no phase to report.
Ref h_phase(Shared<HandleValue>& self, Args&) {
  const char* p = phase_of(self->handle);
  return p ? to_python(p) : none();
}
// The local copy of the guard keeps it alive for the whole block_on call. With no deadline, the
// loop in wait_task ends only when the core reports a result.
Ref h_wait(Shared<HandleValue>& self, Args&) {
  auto guard = self->guard;
  auto work = wait_task(self->handle, std::nullopt);
  return done_or_raise(guard->block_on(std::move(work)));
}
// The argument is converted first, so a bad timeout raises before any work is created.
Ref h_wait_with_timeout(Shared<HandleValue>& self, Args& a) {
  const Deadline deadline = timeout_argument(a);
  auto guard = self->guard;
  auto work = wait_task(self->handle, deadline);
  return done_or_raise(guard->block_on(std::move(work)));
}
// Takes the same path as wait, so a failed cancel reaches Python through the same error
// conversion.
Ref h_cancel(Shared<HandleValue>& self, Args&) {
  auto guard = self->guard;
  auto work = cancel_task(self->handle);
  return done_or_raise(guard->block_on(std::move(work)));
}
Ref h_phases(Shared<HandleValue>& self, Args&) { return make_phases(self->handle); }
// Python calls this slot with a bare object, so the function borrows the value itself, and entry
// turns the resulting Ref into the raw pointer a slot returns.
PyObject* h_repr(PyObject* self) {
  return entry([&] { return to_python(handle_repr_of("MigrationHandle", handle_class.borrow(self)->handle)); });
}

// These declarations take only the address of handle_class, so it does not matter that the class
// object is initialized further down.
const GetterDecl<HandleValue> kHOrigin{&handle_class, "origin_hash",
                                       "64-bit origin hash of the daemon being migrated.", h_origin};
const GetterDecl<HandleValue> kHSource{&handle_class, "source_node", "Source node ID (currently hosting the daemon).",
                                       h_source};
const GetterDecl<HandleValue> kHTarget{&handle_class, "target_node", "Target node ID (post-cutover).", h_target};
using HM = MethodDecl<HandleValue>;
// By CPython's convention, the text before the "--" line becomes the signature that `inspect`
// shows, and the rest becomes the doc string. Changing that layout loses the signature.
const HM kHPhase{&handle_class, "phase",
                 "phase($self)\n--\n\nCurrent migration phase, or `None` once the migration has\nleft the "
                 "orchestrator's records (terminal success or\nabort). Callers distinguish success from abort by\n"
                 "remembering the last non-None phase they observed.",
                 h_phase};
const HM kHWait{&handle_class, "wait",
                "wait($self)\n--\n\nBlock until the migration reaches a terminal state.\nReturns on `complete`; raises "
                "`MigrationError` on abort\nor structured failure. No wall-clock timeout \xE2\x80\x94 use\n"
                "`wait_with_timeout` for a bound.",
                h_wait};
const HM kHWaitWithTimeout{&handle_class, "wait_with_timeout",
                           "wait_with_timeout($self, timeout_ms)\n--\n\nLike `wait` with a caller-controlled timeout "
                           "in\nmilliseconds. On timeout, the orchestrator record is\naborted and the call raises "
                           "`MigrationError`.",
                           h_wait_with_timeout};
const HM kHCancel{&handle_class, "cancel",
                  "cancel($self)\n--\n\nRequest cancellation of the migration. Best-effort: past\n`cutover`, the "
                  "routing flip cannot be undone cleanly, and\nthis call resolves without aborting.",
                  h_cancel};
const HM kHPhases{&handle_class, "phases",
                  "phases($self)\n--\n\nReturn a sync iterator that yields each distinct migration\nphase as the "
                  "orchestrator transitions through them, and\nterminates (via `StopIteration`) once the migration\n"
                  "reaches a terminal state. 50 ms polling cadence \xE2\x80\x94 the\nsame cadence used by the SDK's "
                  "`wait()`.\n\n**Call-site ordering:** iterate as soon as the handle is\nreturned. If you call "
                  "`wait()` first and then iterate,\nthe orchestrator record may already be cleared and the\niterator "
                  "yields nothing.",
                  h_phases};
// CPython walks these tables until the end marker and keeps pointers into them, so the marker must
// stay last and the arrays need static storage.
PyGetSetDef migration_handle_getset[] = {getter<kHOrigin>(), getter<kHSource>(), getter<kHTarget>(), kGetSetEnd};
PyMethodDef handle_methods[] = {method<kHPhase>(), method<kHWait>(), method<kHWaitWithTimeout>(), method<kHCancel>(),
                                method<kHPhases>(), kMethodEnd};
PyType_Slot migration_handle_slots[] = {{Py_tp_repr, reinterpret_cast<void*>(&h_repr)}, {0, nullptr}};
// Defined after the tables it points at. No constructor slot is listed; instances are made by
// make_migration_handle.
const Class<HandleValue> handle_class(
    {.name = "orv._orv.MigrationHandle",
     .doc = "Handle to an in-flight migration. Returned by\n`DaemonRuntime.start_migration` /\n"
            "`DaemonRuntime.start_migration_with`.\n\nDropping the handle does NOT cancel the migration \xE2\x80\x94 "
            "the\norchestrator keeps driving it to completion in the background.\nKeep the handle to observe phase "
            "transitions or request abort.\n\nAsync equivalent: :class:`AsyncMigrationHandle` \xE2\x80\x94 same "
            "handle\nshape; awaitable `wait` / `wait_with_timeout` / `cancel`.",
     .methods = handle_methods,
     .getset = migration_handle_getset,
     .slots = migration_handle_slots});

// ---- MigrationPhasesIter ----

PyObject* phases_iter(PyObject* self) {
  // An iterator's `__iter__` returns the object itself, and the slot must hand back an owned
  // reference, which Ref::borrow adds.
  return entry([&] {
    auto use = phases_class.borrow(self);
    return Ref::borrow(self);
  });
}

// The mutable borrow lasts for the whole call, sleeps included, so a second thread calling
// `__next__` on the same iterator meanwhile finds it still in force.
PyObject* phases_next(PyObject* self) {
  return entry([&]() -> Ref {
    auto use = phases_class.borrow_mut(self);
    for (;;) {
      const char* p = phase_of(use->handle);
      // The record is gone, so the iteration ends; on a finished migration this happens at the
      // first call and nothing is yielded.
      if (p == nullptr) {
        PyErr_SetNone(PyExc_StopIteration);
        return Ref();
      }
      // Comparing addresses is enough, because phase_of returns pointers into one static table.
      // Polling sees only the current phase: if snapshot, transfer and restore pass within one 50
      // ms sleep, "restore" is the next name yielded and "transfer" is skipped.
      if (p != use->last) {
        use->last = p;
        return to_python(p);
      }
      {
        // The block ends before the signal check below, which needs the interpreter lock again.
        AllowThreads released;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      // A phase can last as long as a transfer to a silent target (90 s):
      // Ctrl-C must not wait for it.
      if (PyErr_CheckSignals() != 0) throw_current();
    }
  });
}

PyType_Slot phases_slots[] = {{Py_tp_iter, reinterpret_cast<void*>(&phases_iter)},
                              {Py_tp_iternext, reinterpret_cast<void*>(&phases_next)},
                              {0, nullptr}};
const Class<PhasesValue> phases_class(
    {.name = "orv._orv.MigrationPhasesIter",
     .doc = "Sync iterator returned by `MigrationHandle.phases()`. Each\n`__next__` polls the orchestrator and yields "
            "the current\nphase when it differs from the previously yielded one.\nRaises `StopIteration` when the "
            "orchestrator clears its\nrecord (terminal success or abort).",
     .slots = phases_slots});

// ---- AsyncMigrationHandle ----

Ref a_origin(Shared<AsyncHandleValue>& self) { return to_python(self->handle.origin_hash()); }
Ref a_source(Shared<AsyncHandleValue>& self) { return to_python(self->handle.source_node()); }
Ref a_target(Shared<AsyncHandleValue>& self) { return to_python(self->handle.target_node()); }
Ref a_phase(Shared<AsyncHandleValue>& self, Args&) {
  const char* p = phase_of(self->handle);
  return p ? to_python(p) : none();
}
// Returns at once. The coroutine owns a copy of the handle, so Python may drop this object while
// the awaitable is pending.
Ref a_wait(Shared<AsyncHandleValue>& self, Args&) {
  return spawn_awaitable(wait_task(self->handle, std::nullopt), done_or_raise);
}
// The deadline is fixed during this call, not at the `await`: with a 500 ms timeout, awaiting 200
// ms later leaves about 300 ms.
Ref a_wait_with_timeout(Shared<AsyncHandleValue>& self, Args& a) {
  const Deadline deadline = timeout_argument(a);
  return spawn_awaitable(wait_task(self->handle, deadline), done_or_raise);
}
Ref a_cancel(Shared<AsyncHandleValue>& self, Args&) {
  return spawn_awaitable(cancel_task(self->handle), done_or_raise);
}
// The iterator stays synchronous here too, so between polls it sleeps on the thread that iterates,
// which on an event loop's thread holds up the loop.
Ref a_phases(Shared<AsyncHandleValue>& self, Args&) { return make_phases(self->handle); }
PyObject* a_repr(PyObject* self) {
  return entry(
      [&] { return to_python(handle_repr_of("AsyncMigrationHandle", async_handle_class.borrow(self)->handle)); });
}

const GetterDecl<AsyncHandleValue> kAOrigin{&async_handle_class, "origin_hash", nullptr, a_origin};
const GetterDecl<AsyncHandleValue> kASource{&async_handle_class, "source_node", nullptr, a_source};
const GetterDecl<AsyncHandleValue> kATarget{&async_handle_class, "target_node", nullptr, a_target};
using AHM = MethodDecl<AsyncHandleValue>;
const AHM kAHPhase{&async_handle_class, "phase", "phase($self)\n--\n\n", a_phase};
const AHM kAWait{&async_handle_class, "wait",
                 "wait($self)\n--\n\nBlock until the migration reaches a terminal state.\nReturns an awaitable "
                 "resolving to ``None`` on success;\nraises `MigrationError` on abort.",
                 a_wait};
const AHM kAWaitWithTimeout{&async_handle_class, "wait_with_timeout",
                            "wait_with_timeout($self, timeout_ms)\n--\n\nAwaitable variant with a wall-clock bound.",
                            a_wait_with_timeout};
const AHM kACancel{&async_handle_class, "cancel", "cancel($self)\n--\n\nRequest cancellation. Awaitable.", a_cancel};
const AHM kAPhases{&async_handle_class, "phases",
                   "phases($self)\n--\n\nSync iterator over phase transitions \xE2\x80\x94 same shape as\n"
                   ":meth:`MigrationHandle.phases`. Use this for polling-style\nobservation; for terminal wait, prefer "
                   "the awaitable\n`wait` method.",
                   a_phases};
PyGetSetDef async_getset[] = {getter<kAOrigin>(), getter<kASource>(), getter<kATarget>(), kGetSetEnd};
PyMethodDef async_handle_methods[] = {method<kAHPhase>(), method<kAWait>(),   method<kAWaitWithTimeout>(),
                                      method<kACancel>(), method<kAPhases>(), kMethodEnd};
PyType_Slot async_handle_slots[] = {{Py_tp_repr, reinterpret_cast<void*>(&a_repr)}, {0, nullptr}};
// Like the sync class it lists no constructor slot; instances come from
// make_async_migration_handle.
const Class<AsyncHandleValue> async_handle_class(
    {.name = "orv._orv.AsyncMigrationHandle",
     .doc = "Async sibling of [`PyMigrationHandle`]. Awaitable `wait` /\n`wait_with_timeout` / `cancel`; getters and "
            "`phase` / `phases`\nstay sync.\n\nSync equivalent: :class:`MigrationHandle`.",
     .methods = async_handle_methods,
     .getset = async_getset,
     .slots = async_handle_slots});

}  // namespace

// Takes over the caller's share of the guard, which wait and cancel later block on.
Ref make_migration_handle(core::MigrationHandle handle, std::shared_ptr<RuntimeGuard> guard) {
  return handle_class.create(HandleValue{std::move(handle), std::move(guard)});
}

Ref make_async_migration_handle(core::MigrationHandle handle) {
  return async_handle_class.create(AsyncHandleValue{std::move(handle)});
}

// The iterator class is added once and serves both handle classes.
void register_migration_classes(ModuleBuilder& m) {
  m.add_class(handle_class);
  m.add_class(phases_class);
  m.add_class(async_handle_class);
}

}  // namespace orv::py::compute
