// The guard at every crossing from the interpreter into the binding.
//
// An entry (method, function, slot, getter, module exec, callback) runs its
// body inside entry(): the thread is marked as holding the interpreter lock,
// queued reference releases are applied, a thrown py::Error becomes the raised
// Python exception and anything else thrown (py::Panic, a C++ exception) the
// internal-failure exception. Nothing unwinds into the interpreter; if even
// raising that fails, the process ends with "uncaught panic at ffi boundary".
// The one exception is the forced unwind by which the interpreter ends a
// daemon thread during finalization (it happens when the thread waits to take
// the lock back): it must run to the thread's start, so it is passed on
// rather than caught, and the guards are not noexcept for that reason.
#pragma once

#include <cxxabi.h>

#include <exception>
#include <utility>

#include "core/error.h"
#include "core/gil.h"
#include "core/python.h"
#include "core/ref.h"

namespace orv::py {

// Raises the internal-failure exception for a caught non-Python failure.
ORV_PY_API void raise_internal_failure(std::exception_ptr failure) noexcept;

// Body returns a Ref (null only with a Python exception set).
template <class F>
PyObject* entry(F&& body) {
  EntryMark mark;
  try {
    Ref result = std::forward<F>(body)();
    if (!result && !PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, "error return without exception set");
    }
    return result.release();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (Error& e) {
    std::move(e).restore();
  } catch (...) {
    raise_internal_failure(std::current_exception());
  }
  return nullptr;
}

// For integer slots and module exec: body returns an int (0 or more for
// success); failures give -1.
template <class F>
int entry_int(F&& body) {
  EntryMark mark;
  try {
    return std::forward<F>(body)();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (Error& e) {
    std::move(e).restore();
  } catch (...) {
    raise_internal_failure(std::current_exception());
  }
  return -1;
}

// For slots that cannot report an error (tp_dealloc, tp_clear): failures are
// reported as unraisable.
template <class F>
void entry_void(F&& body, PyObject* context) {
  EntryMark mark;
  try {
    std::forward<F>(body)();
    return;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (Error& e) {
    std::move(e).restore();
  } catch (...) {
    raise_internal_failure(std::current_exception());
  }
  PyErr_WriteUnraisable(context);
}

}  // namespace orv::py
