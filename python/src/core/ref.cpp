#include "core/ref.h"

#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include "core/gil.h"

namespace orv::py {
namespace {

// References dropped without the interpreter lock. Plain new'd statics: the
// pool must outlive every thread that may still drop a reference at exit.
struct Pool {
  std::mutex mu;
  std::vector<PyObject*> items;
};

Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

}  // namespace

std::atomic<bool> detail::g_deferred_pending{false};
std::atomic<bool> detail::g_exiting{false};

void park_ended_thread() noexcept {
  // Named so, it shows in a listing of the process's threads for what it is.
  ::pthread_setname_np(::pthread_self(), "orv-parked");
  for (;;) ::pause();
}

void mark_exiting() noexcept { detail::g_exiting.store(true, std::memory_order_relaxed); }

void defer_decref(PyObject* obj) noexcept {
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  p.items.push_back(obj);
  detail::g_deferred_pending.store(true, std::memory_order_release);
}

void detail::apply_deferred_releases_slow() {
  Pool& p = pool();
  std::vector<PyObject*> items;
  {
    std::lock_guard lock(p.mu);
    items.swap(p.items);
    g_deferred_pending.store(false, std::memory_order_release);
  }
  // The thread can be ended inside a release (see gil.h): the references
  // after that one go back to the queue, for a thread that goes on. The
  // fetched exception is left then: no Python call can run without the lock.
  struct Requeue {
    std::vector<PyObject*>& items;
    size_t next = 0;
    ~Requeue() {
      if (next == items.size()) return;
      Pool& p = pool();
      std::lock_guard lock(p.mu);
      p.items.insert(p.items.end(), items.begin() + static_cast<std::ptrdiff_t>(next), items.end());
      g_deferred_pending.store(true, std::memory_order_release);
    }
  } requeue{items};
  // A release can run a finalizer; keep an exception the caller is carrying
  // out of its way.
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  while (requeue.next < items.size()) Py_DECREF(items[requeue.next++]);
  PyErr_Restore(type, value, tb);
}

}  // namespace orv::py
