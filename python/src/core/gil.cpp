#include "core/gil.h"

#include "core/ref.h"

namespace orv::py {
namespace {
// Depth of binding-level holds of the interpreter lock on this thread.
thread_local int t_depth = 0;
}  // namespace

bool gil_held() noexcept { return t_depth > 0; }

bool interpreter_usable() noexcept { return Py_IsInitialized() && !_Py_IsFinalizing(); }

EntryMark::EntryMark() noexcept {
  ++t_depth;
  apply_deferred_releases();
}

EntryMark::~EntryMark() { --t_depth; }

AllowThreads::AllowThreads() noexcept : depth_(t_depth) {
  t_depth = 0;
  saved_ = PyEval_SaveThread();
}

AllowThreads::~AllowThreads() noexcept(false) {
  PyEval_RestoreThread(saved_);
  t_depth = depth_;
  apply_deferred_releases();
}

Gil::Gil() noexcept(false) {
  if (t_depth > 0) return;
  state_ = PyGILState_Ensure();
  acquired_ = true;
  ++t_depth;
  apply_deferred_releases();
}

Gil::~Gil() {
  if (!acquired_) return;
  --t_depth;
  // Not holding the lock here means the interpreter is ending this thread
  // (a forced unwind out of a retake during finalization): there is nothing
  // to release, and releasing would be a fatal error.
  if (!PyGILState_Check()) return;
  PyGILState_Release(state_);
}

}  // namespace orv::py
