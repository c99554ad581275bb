// Owned references to Python objects.
//
// A Ref owns one strong reference. Dropping it on a thread that holds the
// interpreter lock releases the reference at once; dropping it anywhere else
// (a runtime worker, a blocking-pool thread) queues it in a process-wide pool
// that the next entry from the interpreter empties. So a Ref may travel into
// core tasks and die there without the lock.
#pragma once

#include <cxxabi.h>

#include <utility>

#include "core/gil.h"
#include "core/python.h"

namespace orv::py {

// Queues one reference for the next holder of the lock.
ORV_PY_API void defer_decref(PyObject* obj) noexcept;

// Marks the interpreter's exit (an atexit hook of the module), after which
// decref_or_defer asks the interpreter who holds the lock.
ORV_PY_API void mark_exiting() noexcept;

// Releases one reference now when the lock is held, else queues it. Once
// the interpreter exits, the binding's count is not enough: a thread that the
// interpreter ends inside a Python call (it waited for the lock there) unwinds
// with its count up and without the lock, so the lock itself is asked.
//
// Not noexcept, nor is anything in Ref that releases: the release can run a
// finalizer that lets go of the lock for a while (a dropped Orv runs its
// bounded shutdown), and on a daemon thread whose interpreter began to exit
// meanwhile, taking it back ends the thread with a forced unwind that has to
// run through here to the thread's start (gil.h).
inline void decref_or_defer(PyObject* obj) {
  if (obj == nullptr) return;
  if (gil_held() && (!detail::g_exiting.load(std::memory_order_relaxed) || holds_lock_now())) {
    Py_DECREF(obj);
    return;
  }
  defer_decref(obj);
}

class Ref {
 public:
  Ref() noexcept = default;
  Ref(std::nullptr_t) noexcept {}
  ~Ref() noexcept(false) { reset(); }

  // Takes over a reference the caller owns (may be null).
  static Ref steal(PyObject* obj) noexcept { return Ref(obj); }
  // Adds a reference to a borrowed object. Needs the lock.
  static Ref borrow(PyObject* obj) noexcept {
    Py_XINCREF(obj);
    return Ref(obj);
  }

  Ref(Ref&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  Ref& operator=(Ref&& other) {
    if (this != &other) {
      reset();
      obj_ = std::exchange(other.obj_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;

  // A second reference to the same object. Needs the lock.
  Ref clone() const noexcept { return borrow(obj_); }

  PyObject* get() const noexcept { return obj_; }
  PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
  explicit operator bool() const noexcept { return obj_ != nullptr; }

  void reset() {
    if (PyObject* o = std::exchange(obj_, nullptr)) decref_or_defer(o);
  }

 private:
  explicit Ref(PyObject* obj) noexcept : obj_(obj) {}
  PyObject* obj_ = nullptr;
};

// Ends the calling thread's part in the process: renamed "orv-parked", it
// waits for the process to end. For a thread the interpreter ended (it
// finalizes) at a place its unwind cannot pass.
[[noreturn]] ORV_PY_API void park_ended_thread() noexcept;

// A Ref for a place whose destructor lets no unwind through: an element of
// a std container, the object of a shared_ptr, a member of an object
// destroyed through such a place. The interpreter's forced unwind out of its
// release (see decref_or_defer) would end the process there; it is stopped
// here instead, once the frames of the release itself (the finalizer that
// let go of the lock) have unwound, and the thread, which the interpreter
// was ending anyway, waits for the process to end.
class HeldRef : public Ref {
 public:
  HeldRef() noexcept = default;
  HeldRef(Ref&& r) noexcept : Ref(std::move(r)) {}
  HeldRef(HeldRef&&) noexcept = default;
  HeldRef& operator=(HeldRef&& other) {
    Ref::operator=(std::move(other));
    return *this;
  }
  ~HeldRef() noexcept {
    try {
      reset();
    } catch (abi::__forced_unwind&) {
      park_ended_thread();
    }
  }
};

}  // namespace orv::py
