#include "core/completion_queue.h"

#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/entry.h"
#include "core/gil.h"

namespace orv::py {
namespace {

struct Batch {
  std::vector<Completion> items;
  bool wake_scheduled = false;
};

// Keyed by the loop object's address. An entry exists only while it holds
// completions (which keep the loop alive), so an address is never confused
// with a later loop's.
struct Queues {
  std::mutex mu;
  std::unordered_map<PyObject*, Batch> by_loop;
};

Queues& queues() {
  static auto* q = new Queues;
  return *q;
}

std::vector<Completion> take_batch(PyObject* loop) {
  Queues& q = queues();
  std::lock_guard lock(q.mu);
  auto it = q.by_loop.find(loop);
  if (it == q.by_loop.end()) return {};
  std::vector<Completion> items = std::move(it->second.items);
  q.by_loop.erase(it);
  return items;
}

void report_failure(PyObject* loop, PyObject* future) noexcept {
  Error e = Error::fetch();
  Ref exc = e.instance();
  PyObject* context = Py_BuildValue("{s:s,s:O,s:O}", "message", "orv: completing an awaitable failed", "exception",
                                    exc ? exc.get() : Py_None, "future", future);
  PyObject* r = context != nullptr ? PyObject_CallMethod(loop, "call_exception_handler", "O", context) : nullptr;
  Py_XDECREF(context);
  if (r == nullptr) {
    PyErr_WriteUnraisable(loop);
  } else {
    Py_DECREF(r);
  }
}

void complete(PyObject* loop, Completion& c) noexcept {
  PyObject* future = c.future.get();
  PyObject* done = PyObject_CallMethod(future, "done", nullptr);
  if (done == nullptr) {
    report_failure(loop, future);
    return;
  }
  bool already = done == Py_True;
  Py_DECREF(done);
  if (already) return;  // cancelled while the result travelled: drop it
  auto [is_error, obj] = c.outcome.resolve();
  // One argument, never unpacked: a "O" format would spread a tuple result
  // over several arguments.
  Ref name = take(PyUnicode_FromString(is_error ? "set_exception" : "set_result"));
  PyObject* r = PyObject_CallMethodOneArg(future, name.get(), obj ? obj.get() : Py_None);
  if (r == nullptr) {
    report_failure(loop, future);
    return;
  }
  Py_DECREF(r);
}

// The one scheduled drain of a loop's batch. A loop closed before the drain
// runs drops it unrun: the batch then goes with it, so that what its
// completions hold (an item taken off a queue, a wait's turn) is given back
// instead of waiting forever for a loop that never turns again.
struct PendingDrain {
  PyObject* loop;  // a strong reference
  bool ran = false;
};

const char* const kDrainCapsule = "orv.completion.drain";

void free_drain(PyObject* capsule) {
  auto* pending = static_cast<PendingDrain*>(PyCapsule_GetPointer(capsule, kDrainCapsule));
  if (pending == nullptr) {
    PyErr_WriteUnraisable(capsule);
    return;
  }
  if (!pending->ran) {
    // What the dropped completions release may run Python code: not with
    // the error of whoever dropped the drain pending.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    { std::vector<Completion> dropped = take_batch(pending->loop); }
    PyErr_Restore(type, value, traceback);
  }
  Py_DECREF(pending->loop);
  delete pending;
}

PyObject* drain(PyObject* capsule, PyObject*) {
  return entry([&] {
    auto* pending = static_cast<PendingDrain*>(PyCapsule_GetPointer(capsule, kDrainCapsule));
    if (pending == nullptr) throw_current();
    pending->ran = true;
    std::vector<Completion> items = take_batch(pending->loop);
    for (Completion& c : items) complete(pending->loop, c);
    return Ref::borrow(Py_None);
  });
}

PyMethodDef drain_def = {"_orv_complete_awaitables", drain, METH_NOARGS, nullptr};

// The drain callable for `loop`; nullptr with the Python error set.
PyObject* new_drain(PyObject* loop) {
  auto* pending = new PendingDrain{loop};
  Py_INCREF(loop);
  PyObject* capsule = PyCapsule_New(pending, kDrainCapsule, free_drain);
  if (capsule == nullptr) {
    Py_DECREF(loop);
    delete pending;
    return nullptr;
  }
  PyObject* fn = PyCFunction_New(&drain_def, capsule);
  Py_DECREF(capsule);
  return fn;
}

// Whether `loop` reports itself closed; a failing question counts as open,
// with the pending error kept as it was.
bool loop_is_closed(PyObject* loop) noexcept {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyObject* closed = PyObject_CallMethod(loop, "is_closed", nullptr);
  const bool is_closed = closed == Py_True;
  Py_XDECREF(closed);
  PyErr_Clear();
  PyErr_Restore(type, value, traceback);
  return is_closed;
}

}  // namespace

bool queue_completion(Completion completion) {
  PyObject* loop = completion.locals->loop.get();
  Queues& q = queues();
  std::lock_guard lock(q.mu);
  Batch& b = q.by_loop[loop];
  b.items.push_back(std::move(completion));
  if (b.wake_scheduled) return false;
  b.wake_scheduled = true;
  return true;
}

void wake_loop(const std::shared_ptr<const LoopLocals>& locals) {
  if (!interpreter_usable()) return;  // the process is ending; nothing awaits anymore
  Gil gil;
  PyObject* loop = locals->loop.get();
  PyObject* fn = new_drain(loop);
  PyObject* r = fn != nullptr ? PyObject_CallMethod(loop, "call_soon_threadsafe", "O", fn) : nullptr;
  if (r != nullptr) {
    Py_DECREF(r);
    Py_DECREF(fn);
    return;
  }
  // A closed loop has no awaiter left: every future on it was given up, so
  // its completions go quietly. Any other refusal is shown.
  if (loop_is_closed(loop)) {
    PyErr_Clear();
  } else {
    PyErr_WriteUnraisable(loop);
  }
  // Dropped with no error pending: the drain never scheduled takes the batch
  // with it.
  Py_XDECREF(fn);
  std::vector<Completion> dropped = take_batch(loop);
}

}  // namespace orv::py
