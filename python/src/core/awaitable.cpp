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
  Ref future;
  orv::CancellationSource cancel;
};

const char* const kCancelCapsule = "orv.awaitable.cancel";

struct OnCancel {
  orv::CancellationSource source;
  std::function<void()> also;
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
      if (cancelled == Py_True) {
        if (on_cancel->also) on_cancel->also();
        on_cancel->source.cancel();
      }
      Py_DECREF(cancelled);
    }
    return Ref::borrow(Py_None);
  });
}

PyMethodDef done_def = {"_orv_awaitable_done", on_future_done, METH_O, nullptr};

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
  Ref future = take(PyObject_CallMethod(call->locals->loop.get(), "create_future", nullptr));
  call->future = future.clone();

  auto held = std::make_unique<OnCancel>(OnCancel{call->cancel, std::move(on_cancel)});
  Ref capsule = take(PyCapsule_New(held.get(), kCancelCapsule, free_cancel_capsule));
  held.release();  // owned by the capsule now
  Ref callback = take(PyCFunction_New(&done_def, capsule.get()));
  take(PyObject_CallMethod(future.get(), "add_done_callback", "O", callback.get()));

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
