#include "core/ref.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "core/gil.h"

namespace orv::py {
namespace {

// References dropped without the interpreter lock. Plain new'd statics: the
// pool must outlive every thread that may still drop a reference at exit.
struct Pool {
  std::mutex mu;
  std::vector<PyObject*> items;
  std::atomic<bool> dirty{false};
};

Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

}  // namespace

void decref_or_defer(PyObject* obj) noexcept {
  if (obj == nullptr) return;
  if (gil_held()) {
    Py_DECREF(obj);
    return;
  }
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  p.items.push_back(obj);
  p.dirty.store(true, std::memory_order_release);
}

void apply_deferred_releases() noexcept {
  Pool& p = pool();
  if (!p.dirty.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> items;
  {
    std::lock_guard lock(p.mu);
    items.swap(p.items);
    p.dirty.store(false, std::memory_order_release);
  }
  // A release can run a finalizer; keep an exception the caller is carrying
  // out of its way.
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  for (PyObject* o : items) Py_DECREF(o);
  PyErr_Restore(type, value, tb);
}

}  // namespace orv::py
