// References dropped on threads that do not hold the interpreter lock.
#include <thread>

#include "core/convert.h"
#include "core/function.h"
#include "core/gil.h"
#include "testext/probes.h"

namespace orv::py::testext {
namespace {

std::int64_t refcount(PyObject* o) { return static_cast<std::int64_t>(Py_REFCNT(o)); }

Ref tuple2(std::int64_t a, std::int64_t b) {
  Ref t = take(PyTuple_New(2));
  PyTuple_SET_ITEM(t.get(), 0, to_python(a).release());
  PyTuple_SET_ITEM(t.get(), 1, to_python(b).release());
  return t;
}

// A plain thread drops an extra reference while this call keeps the lock:
// the release waits in the pool, so the count right after the join still
// includes it.
Ref drop_while_locked(PyObject*, Args& a) {
  PyObject* obj = a.raw(0);
  std::int64_t before = refcount(obj);
  Ref extra = Ref::borrow(obj);
  std::thread([o = extra.release()] { Ref::steal(o).reset(); }).join();
  return tuple2(before, refcount(obj));
}

// The same with the lock released around the thread: taking it back applies
// the queued release before the call returns.
Ref drop_while_released(PyObject*, Args& a) {
  PyObject* obj = a.raw(0);
  std::int64_t before = refcount(obj);
  Ref extra = Ref::borrow(obj);
  {
    AllowThreads released;
    std::thread([o = extra.release()] { Ref::steal(o).reset(); }).join();
  }
  return tuple2(before, refcount(obj));
}

Ref count(PyObject*, Args& a) { return to_python(refcount(a.raw(0))); }

const FunctionDecl kLocked{"drop_while_locked", "drop_while_locked(obj)\n--\n\n", drop_while_locked};
const FunctionDecl kReleased{"drop_while_released", "drop_while_released(obj)\n--\n\n", drop_while_released};
const FunctionDecl kCount{"refcount", "refcount(obj)\n--\n\n", count};

PyMethodDef release_functions[] = {function<kLocked>(), function<kReleased>(), function<kCount>()};

}  // namespace

void add_release_probes(ModuleBuilder& m) {
  for (PyMethodDef& def : release_functions) m.add_function(def);
}

}  // namespace orv::py::testext
