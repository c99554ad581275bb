#include "core/gil.h"

#include "core/ref.h"

namespace orv::py {

constinit thread_local int detail::t_gil_depth [[gnu::tls_model("initial-exec")]] = 0;
using detail::t_gil_depth;

bool interpreter_usable() noexcept { return Py_IsInitialized() && !_Py_IsFinalizing(); }

namespace {
// Set while this thread waits to take the lock back. When the interpreter
// ends the thread in that wait (it finalizes), the flag stays set for the
// forced unwind that follows, and a released section being unwound must not
// retake the lock: the second retake would end the thread again inside the
// first unwind, and the process would terminate.
constinit thread_local bool t_retaking = false;

struct Retaking {
  Retaking() noexcept { t_retaking = true; }
  void done() noexcept { t_retaking = false; }
};
}  // namespace

AllowThreads::AllowThreads() noexcept : depth_(t_gil_depth) {
  t_gil_depth = 0;
  saved_ = PyEval_SaveThread();
}

AllowThreads::~AllowThreads() noexcept(false) {
  if (t_retaking) return;  // the thread is being ended; see t_retaking
  Retaking retaking;
  PyEval_RestoreThread(saved_);
  retaking.done();
  t_gil_depth = depth_;
  apply_deferred_releases();
}

Gil::Gil() noexcept(false) {
  if (t_gil_depth > 0) return;
  Retaking retaking;
  state_ = PyGILState_Ensure();
  retaking.done();
  acquired_ = true;
  ++t_gil_depth;
  apply_deferred_releases();
}

Gil::~Gil() {
  if (!acquired_) return;
  --t_gil_depth;
  // Not holding the lock here means the interpreter is ending this thread
  // (a forced unwind out of a retake during finalization): there is nothing
  // to release, and releasing would be a fatal error.
  if (!holds_lock_now()) return;
  PyGILState_Release(state_);
}

}  // namespace orv::py
