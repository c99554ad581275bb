#include "core/handler_loop.h"

#include <unistd.h>

#include "common/runtime.h"
#include "core/error.h"
#include "core/gil.h"

namespace orv::py {

namespace {

// The loop thread's target. asyncio lets a coroutine's SystemExit or
// KeyboardInterrupt escape run_forever after storing it in the task, so one
// handler raising either would end the thread and leave every later
// coroutine (and the done-callbacks of that one) unrun: their callers wait
// forever. The exception already reaches the handler's caller through its
// future, so the loop goes on running; any other escape ends it as before.
// A loop that lost the race to be kept is marked so before it is stopped.
constexpr const char* kDiscarded = "_orv_discarded";

PyObject* run_loop(PyObject* loop, PyObject*) {
  for (;;) {
    PyObject* r = PyObject_CallMethod(loop, "run_forever", nullptr);
    if (r != nullptr) {
      // A kept loop a handler stopped runs on: every coroutine handler of
      // the module shares it, so one handler would end all the others.
      const int discarded = PyObject_HasAttrString(loop, kDiscarded);
      if (!discarded) {
        Py_DECREF(r);
        continue;
      }
      // A loop that lost the race to be kept. Closed here, on its own
      // thread, so its finalizer has nothing left to do at exit.
      PyObject* closed = PyObject_CallMethod(loop, "close", nullptr);
      if (closed == nullptr) PyErr_Clear();
      Py_XDECREF(closed);
      return r;
    }
    if (!PyErr_ExceptionMatches(PyExc_SystemExit) && !PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) return nullptr;
    PyErr_Clear();
  }
}

// The handler loop's thread also makes its loop the thread's current one,
// as asyncio code run there expects.
PyObject* run_handler_loop(PyObject* loop, PyObject* unused) {
  PyObject* asyncio = PyImport_ImportModule("asyncio");
  if (asyncio == nullptr) return nullptr;
  PyObject* set = PyObject_CallMethod(asyncio, "set_event_loop", "O", loop);
  Py_DECREF(asyncio);
  if (set == nullptr) return nullptr;
  Py_DECREF(set);
  return run_loop(loop, unused);
}

PyMethodDef run_loop_def = {"_orv_run_adapter_loop", run_loop, METH_NOARGS, nullptr};
PyMethodDef run_handler_loop_def = {"_orv_run_handler_loop", run_handler_loop, METH_NOARGS, nullptr};

// A loop run for ever by a new daemon thread of that name (the
// interpreter's default name when `name` is null), kept in `slot` once made.
// A forked child has the slot but not the thread: it makes a loop of its
// own, leaving the parent's unreleased (tearing it down would touch state
// the parent's thread left half-way).
PyObject* started_loop(PyObject*& slot, pid_t& owner, const char* name, PyMethodDef& target) {
  if (slot != nullptr && owner == ::getpid()) return slot;
  slot = nullptr;
  Ref asyncio = take(PyImport_ImportModule("asyncio"));
  Ref threading = take(PyImport_ImportModule("threading"));
  Ref made = take(PyObject_CallMethod(asyncio.get(), "new_event_loop", nullptr));
  Ref run = take(PyCFunction_New(&target, made.get()));
  Ref kwargs = take(Py_BuildValue("{s:O,s:O}", "target", run.get(), "daemon", Py_True));
  if (name != nullptr) {
    Ref thread_name = take(PyUnicode_FromString(name));
    check(PyDict_SetItemString(kwargs.get(), "name", thread_name.get()));
  }
  Ref empty = take(PyTuple_New(0));
  Ref thread_type = take(PyObject_GetAttrString(threading.get(), "Thread"));
  Ref thread = take(PyObject_Call(thread_type.get(), empty.get(), kwargs.get()));
  take(PyObject_CallMethod(thread.get(), "start", nullptr));
  // Starting the thread lets other threads run; one of them may have made a
  // loop meanwhile. Keep the first.
  if (slot != nullptr && owner == ::getpid()) {
    check(PyObject_SetAttrString(made.get(), kDiscarded, Py_True));
    Ref stop = take(PyObject_GetAttrString(made.get(), "stop"));
    Ref ignored = Ref::steal(PyObject_CallMethod(made.get(), "call_soon_threadsafe", "O", stop.get()));
    PyErr_Clear();
    return slot;
  }
  slot = made.release();
  owner = ::getpid();
  return slot;
}

}  // namespace

PyObject* handler_loop() {
  static PyObject* loop = nullptr;
  static pid_t owner = 0;
  return started_loop(loop, owner, kHandlerLoopThread, run_handler_loop_def);
}

PyObject* adapter_loop() {
  static PyObject* loop = nullptr;
  static pid_t owner = 0;
  return started_loop(loop, owner, nullptr, run_loop_def);
}

namespace {
void cancel_future(const Ref& future) {
  Ref ignored = Ref::steal(PyObject_CallMethod(future.get(), "cancel", nullptr));
  PyErr_Clear();
}
}  // namespace

namespace {
constexpr const char* kGoneCapsule = "orv.loop_call_gone";

void free_gone(PyObject* capsule) {
  delete static_cast<std::shared_ptr<std::atomic<bool>>*>(PyCapsule_GetPointer(capsule, kGoneCapsule));
}

PyObject* is_gone(PyObject* capsule, PyObject*) {
  auto* gone = static_cast<std::shared_ptr<std::atomic<bool>>*>(PyCapsule_GetPointer(capsule, kGoneCapsule));
  if (gone == nullptr) return nullptr;
  return PyBool_FromLong((*gone)->load() ? 1 : 0);
}
PyMethodDef is_gone_def = {"_orv_loop_call_gone", is_gone, METH_NOARGS, nullptr};

// The coroutine every call runs as: its handler's, unless the call was
// given up first. Made once, from Python source, and never released.
PyObject* unless_gone() {
  static PyObject* fn = nullptr;
  if (fn != nullptr) return fn;
  static const char* const kSource =
      "import asyncio\n"
      "async def unless_gone(gone, coro):\n"
      "    if gone():\n"
      "        coro.close()\n"
      "        raise asyncio.CancelledError()\n"
      "    return await coro\n";
  fn = defined_by_source(kSource, "unless_gone").release();
  return fn;
}
}  // namespace

Ref submit_to_handler_loop(PyObject* coro, const LoopCall& call) {
  PyObject* loop = handler_loop();
  Ref asyncio = take(PyImport_ImportModule("asyncio"));
  Ref is_coro = take(PyObject_CallMethod(asyncio.get(), "iscoroutine", "O", coro));
  if (is_coro.get() != Py_True) {
    // Raises the TypeError callers have always seen.
    return take(PyObject_CallMethod(asyncio.get(), "run_coroutine_threadsafe", "OO", coro, loop));
  }
  auto held = std::make_unique<std::shared_ptr<std::atomic<bool>>>(call.gone);
  Ref capsule = take(PyCapsule_New(held.get(), kGoneCapsule, free_gone));
  held.release();  // owned by the capsule now
  Ref gone = take(PyCFunction_New(&is_gone_def, capsule.get()));
  Ref wrapped = take(PyObject_CallFunctionObjArgs(unless_gone(), gone.get(), coro, nullptr));
  return take(PyObject_CallMethod(asyncio.get(), "run_coroutine_threadsafe", "OO", wrapped.get(), loop));
}

void keep_on_handler_loop(LoopCall& call, Ref future) {
  if (call.abandoned) {
    cancel_future(future);
    return;
  }
  call.future = std::move(future);
}

void cancel_on_handler_loop(orv::Runtime* rt, std::shared_ptr<LoopCall> call) {
  call->gone->store(true);
  auto job = [call] {
    if (!interpreter_usable()) return;
    Gil gil;
    call->abandoned = true;
    if (call->future) cancel_future(call->future);
    call->future.reset();
  };
  if (rt != nullptr) (void)rt->post_blocking(std::move(job));
}

}  // namespace orv::py
