/*
 * Turns a caught C++ failure into a raised Python exception: rethrows it to read its message, then
 * sets that text on the internal-failure type, ending the process if that cannot be done.
 */
#include "core/entry.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/exceptions.h"

namespace orv::py {
namespace {
constexpr const char* kNoDetail = "internal failure without a message";
}

void raise_internal_failure(std::exception_ptr failure) noexcept {
  std::string message;
  try {
    try {
      std::rethrow_exception(failure);
    } catch (const Panic& p) {
      message = p.what();
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
    }
    if (message.empty()) message = kNoDetail;
    PyObject* type = internal_failure_type();
    // Jumps to the outer handler, which aborts; the int itself is never read.
    if (type == nullptr) throw 0;
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
    if (text == nullptr) throw 0;
    PyErr_SetObject(type, text);
    Py_DECREF(text);
  } catch (...) {
    std::fputs("uncaught panic at ffi boundary\n", stderr);
    std::abort();
  }
}

}  // namespace orv::py
