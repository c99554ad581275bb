#include "core/awaitable.h"

#include <memory>

#include "common/async.h"
#include "common/async_cancel.h"
#include "common/runtime.h"
#include "core/binding_runtime.h"
#include "core/completion_queue.h"
#include "core/entry.h"
#include "core/error.h"
#include "core/loop_locals.h"
#include "core/runtime_guard.h"

namespace orv::py {
namespace {

struct Call {
  std::shared_ptr<const LoopLocals> locals;
  HeldRef future;  // held by a shared_ptr (ref.h)
  orv::CancellationSource cancel;
};

const char* const kCancelCapsule = "orv.awaitable.cancel";

struct OnCancel {
  orv::CancellationSource source;
  std::function<void()> also;
  bool ran = false;  // under the interpreter lock, on the loop's thread

  void run() {
    if (ran) return;
    ran = true;
    if (also) also();
    source.cancel();
  }
};

// The future's done-callback: cancels the work when the future was cancelled.
PyObject* on_future_done(PyObject* capsule, PyObject* future) {
  return entry([&] {
    auto* on_cancel = static_cast<OnCancel*>(PyCapsule_GetPointer(capsule, kCancelCapsule));
    if (on_cancel == nullptr) throw_current();
    PyObject* cancelled = PyObject_CallMethod(future, "cancelled", nullptr);
    if (cancelled == nullptr) {
      // Counts as not cancelled; the failure is shown, not raised into the loop.
      PyErr_WriteUnraisable(future);
    } else {
      if (cancelled == Py_True) on_cancel->run();
      Py_DECREF(cancelled);
    }
    return Ref::borrow(Py_None);
  });
}

PyMethodDef done_def = {"_orv_awaitable_done", on_future_done, METH_O, nullptr};

// The stoppable future's stop, called by its cancel() before the future is
// marked cancelled.
PyObject* on_future_stop(PyObject* capsule, PyObject*) {
  return entry([&] {
    auto* on_cancel = static_cast<OnCancel*>(PyCapsule_GetPointer(capsule, kCancelCapsule));
    if (on_cancel == nullptr) throw_current();
    on_cancel->run();
    return Ref::borrow(Py_None);
  });
}

PyMethodDef stop_def = {"_orv_awaitable_stop", on_future_stop, METH_NOARGS, nullptr};

// A done-callback runs at the loop's next turn, after `task.cancel(); await
// task` has gone on to what follows: a handshake still unwinding would race
// the next one for the peer's answer. This future's cancel() stops the work
// first. Made once, from Python source, and never released.
PyObject* stoppable_future_type() {
  static PyObject* type = nullptr;
  if (type != nullptr) return type;
  static const char* const kSource =
      "import asyncio\n"
      "class StoppableFuture(asyncio.Future):\n"
      "    _orv_stop = None\n"
      "    def cancel(self, msg=None):\n"
      "        stop, self._orv_stop = self._orv_stop, None\n"
      "        if stop is not None and not self.done():\n"
      "            stop()\n"
      "        return super().cancel(msg)\n";
  type = defined_by_source(kSource, "StoppableFuture").release();
  return type;
}

void free_cancel_capsule(PyObject* capsule) {
  delete static_cast<OnCancel*>(PyCapsule_GetPointer(capsule, kCancelCapsule));
}

void deliver(orv::Runtime& rt, Call& call, Outcome outcome) {
  std::shared_ptr<const LoopLocals> locals = call.locals;
  if (!queue_completion(Completion{locals, std::move(call.future), std::move(outcome)})) return;
  // Taking the interpreter lock may take a while: do it on the blocking pool,
  // never on a worker.
  if (!rt.post_blocking([locals] { wake_loop(locals); })) wake_loop(locals);
}

asio::awaitable<void> run_bridged(orv::Runtime* rt, std::shared_ptr<Call> call, asio::awaitable<Outcome> work) {
  Outcome outcome;
  try {
    auto r = co_await orv::with_cancel(call->cancel.token(), std::move(work));
    // Cancelled: the future is cancelled already and nobody waits for a result.
    if (!r) co_return;
    outcome = std::move(*r);
  } catch (...) {
    outcome = Outcome::from_exception(std::current_exception());
  }
  deliver(*rt, *call, std::move(outcome));
}

}  // namespace

Ref spawn_awaitable(asio::awaitable<Outcome> work, std::function<void()> on_cancel) {
  orv::Runtime* rt = binding_runtime();
  if (rt == nullptr) throw runtime_error(kBridgeNotInitialized);
  if (binding_runtime_inherited_through_fork()) throw runtime_error(kRuntimeOfParentProcess);
  auto call = std::make_shared<Call>();
  call->locals = current_loop_locals();
  const bool stoppable = static_cast<bool>(on_cancel);
  Ref future;
  if (stoppable) {
    Ref args = take(PyTuple_New(0));
    Ref kwargs = take(Py_BuildValue("{s:O}", "loop", call->locals->loop.get()));
    future = take(PyObject_Call(stoppable_future_type(), args.get(), kwargs.get()));
  } else {
    future = take(PyObject_CallMethod(call->locals->loop.get(), "create_future", nullptr));
  }
  call->future = future.clone();

  auto held = std::make_unique<OnCancel>(OnCancel{call->cancel, std::move(on_cancel)});
  Ref capsule = take(PyCapsule_New(held.get(), kCancelCapsule, free_cancel_capsule));
  held.release();  // owned by the capsule now
  Ref callback = take(PyCFunction_New(&done_def, capsule.get()));
  take(PyObject_CallMethod(future.get(), "add_done_callback", "O", callback.get()));
  if (stoppable) {
    Ref stop = take(PyCFunction_New(&stop_def, capsule.get()));
    if (PyObject_SetAttrString(future.get(), "_orv_stop", stop.get()) != 0) throw_current();
  }

  orv::spawn(*rt, run_bridged(rt, std::move(call), std::move(work)));
  return future;
}

Ref ready_awaitable(Ref value) {
  Ref asyncio = take(PyImport_ImportModule("asyncio"));
  Ref loop = take(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
  Ref future = take(PyObject_CallMethod(loop.get(), "create_future", nullptr));
  take(PyObject_CallMethod(future.get(), "set_result", "O", value.get()));
  return future;
}

}  // namespace orv::py
