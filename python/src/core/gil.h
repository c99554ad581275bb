// Who holds the interpreter lock, seen from the binding layer.
//
// Every entry from the interpreter (methods, slots, getters, module exec,
// callbacks) and every explicit acquisition counts itself in a per-thread
// depth. A thread whose depth is zero does not hold the lock as far as the
// binding knows, so references it drops are queued (see ref.h) instead of
// released. The depth is set aside while a section runs with the lock released.
#pragma once

#include <atomic>

#include "core/python.h"

namespace orv::py {

namespace detail {
// Depth of binding-level holds of the interpreter lock on this thread. Every
// call from the interpreter moves it twice and ends a use with a read of it,
// so it is read inline at a fixed offset from the thread pointer (a TLS
// descriptor call at each of those was a measurable share of a short call).
ORV_PY_API extern constinit thread_local int t_gil_depth [[gnu::tls_model("initial-exec")]];
// Set while references dropped without the lock wait in the pool (ref.h).
ORV_PY_API extern std::atomic<bool> g_deferred_pending;
// Set once the interpreter has begun to exit (ref.h).
ORV_PY_API extern std::atomic<bool> g_exiting;
ORV_PY_API void apply_deferred_releases_slow();
}  // namespace detail

// True when the calling thread holds the interpreter lock through an entry or
// an explicit acquisition of the binding layer.
inline bool gil_held() noexcept { return detail::t_gil_depth > 0; }

// Whether this thread's own state is the interpreter's current one, which
// it is only while the thread holds the lock. PyGILState_Check cannot tell
// once the interpreter has turned its checks off on the way out, and a
// thread it ended inside a wait for the lock unwinds without it.
inline bool holds_lock_now() noexcept {
  PyThreadState* mine = PyGILState_GetThisThreadState();
  return mine != nullptr && _PyThreadState_UncheckedGet() == mine;
}

// Applies the references queued by threads without the lock. The caller holds
// the interpreter lock.
//
// Not noexcept: a release can run a finalizer that lets go of the lock for a
// while (a dropped Orv runs its bounded shutdown). On a daemon thread whose
// interpreter began to exit meanwhile, taking the lock back ends the thread
// with a forced unwind, which has to run through here to the thread's start;
// the references not yet released then wait in the queue again.
inline void apply_deferred_releases() {
  if (detail::g_deferred_pending.load(std::memory_order_acquire)) detail::apply_deferred_releases_slow();
}

// Marks an entry from the interpreter (the lock is already held): depth up on
// construction, down on destruction. Applies pending releases on entry (and
// so may be ended by the forced unwind above).
class EntryMark {
 public:
  EntryMark() {
    ++detail::t_gil_depth;
    apply_deferred_releases();
  }
  ~EntryMark() { --detail::t_gil_depth; }
  EntryMark(const EntryMark&) = delete;
  EntryMark& operator=(const EntryMark&) = delete;
};

// Runs a section with the interpreter lock released. No Python object may be
// touched until it ends; on the way back the lock is retaken, the depth
// restored and the releases queued meanwhile applied.
//
// A daemon thread that comes back while the interpreter finalizes is ended by
// the interpreter inside the retake (a forced unwind of the thread). The
// destructor therefore lets that unwind pass instead of terminating the
// process; entry.h passes it on to the interpreter's own frames.
class ORV_PY_API AllowThreads {
 public:
  AllowThreads() noexcept;
  ~AllowThreads() noexcept(false);
  AllowThreads(const AllowThreads&) = delete;
  AllowThreads& operator=(const AllowThreads&) = delete;

 private:
  PyThreadState* saved_;
  int depth_;
};

// Takes the interpreter lock on any thread (registering the thread with the
// interpreter when needed). When the thread already holds it through the
// binding, the hold is reused and nothing is released at the end. A thread
// that is not Python's own checks interpreter_usable() first: once the
// interpreter finalizes, taking the lock would end the thread.
// Taking the lock on a thread the interpreter did not start, while it
// finalizes, ends that thread with a forced unwind; the constructor lets it
// pass, so the thread's own frames unwind instead of the process aborting.
class ORV_PY_API Gil {
 public:
  Gil() noexcept(false);
  ~Gil();
  Gil(const Gil&) = delete;
  Gil& operator=(const Gil&) = delete;

 private:
  PyGILState_STATE state_{};
  bool acquired_ = false;
};

// False once the interpreter has started to finalize: threads that are not
// Python's own must then stay away from it (taking the lock would end them).
ORV_PY_API bool interpreter_usable() noexcept;

}  // namespace orv::py
