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

PyObject* drain(PyObject* loop, PyObject*) {
  return entry([&] {
    std::vector<Completion> items = take_batch(loop);
    for (Completion& c : items) complete(loop, c);
    return Ref::borrow(Py_None);
  });
}

PyMethodDef drain_def = {"_orv_complete_awaitables", drain, METH_NOARGS, nullptr};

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
  PyObject* fn = PyCFunction_New(&drain_def, loop);
  PyObject* r = fn != nullptr ? PyObject_CallMethod(loop, "call_soon_threadsafe", "O", fn) : nullptr;
  Py_XDECREF(fn);
  if (r != nullptr) {
    Py_DECREF(r);
    return;
  }
  PyErr_WriteUnraisable(loop);
  std::vector<Completion> dropped = take_batch(loop);
}

}  // namespace orv::py
