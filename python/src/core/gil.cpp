#include "core/gil.h"

#include "core/ref.h"

namespace orv::py {

constinit thread_local int detail::t_gil_depth [[gnu::tls_model("initial-exec")]] = 0;
using detail::t_gil_depth;

bool interpreter_usable() noexcept { return Py_IsInitialized() && !_Py_IsFinalizing(); }

AllowThreads::AllowThreads() noexcept : depth_(t_gil_depth) {
  t_gil_depth = 0;
  saved_ = PyEval_SaveThread();
}

AllowThreads::~AllowThreads() noexcept(false) {
  PyEval_RestoreThread(saved_);
  t_gil_depth = depth_;
  apply_deferred_releases();
}

Gil::Gil() noexcept(false) {
  if (t_gil_depth > 0) return;
  state_ = PyGILState_Ensure();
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
  if (!PyGILState_Check()) return;
  PyGILState_Release(state_);
}

}  // namespace orv::py
