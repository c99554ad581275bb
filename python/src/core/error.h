// Python errors inside binding code, and invariant breaks.
//
// Binding code throws py::Error for a Python exception (already raised by the
// interpreter, or pending: a type and a message whose instance is created only
// when raised) and py::Panic for a broken invariant. Neither ever leaves the
// binding: the entry guard (entry.h) turns the first into the raised
// exception and the second into the internal-failure exception.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "core/exceptions.h"
#include "core/python.h"
#include "core/ref.h"

namespace orv::py {

class ORV_PY_API Error {
 public:
  // Takes the exception currently set in the interpreter out of it. With
  // none set, a SystemError that says so. Needs the lock.
  static Error fetch() noexcept;
  // A built-in exception type (PyExc_TypeError, ...) with one message.
  static Error pending(PyObject* builtin_type, std::string message);
  // One of the module's types with one message.
  static Error pending(Exc type, std::string message);
  // An exception instance the caller owns.
  static Error from_instance(Ref instance);

  Error(Error&&) noexcept = default;
  Error& operator=(Error&&) noexcept = default;

  // Sets the error as the interpreter's current exception. Needs the lock.
  void restore() && noexcept;
  // The exception instance, created now for a pending error. Needs the lock.
  Ref instance();
  // Adds a note through the exception's add_note; a failure to add it is
  // ignored. Needs the lock.
  void add_note(const std::string& note) noexcept;

  // Pending errors can be read without the lock.
  bool is_pending() const noexcept { return !value_ && !type_; }
  const std::string& pending_message() const noexcept { return message_; }

 private:
  Error() = default;
  void materialize() noexcept;

  PyObject* builtin_ = nullptr;  // static built-in type of a pending error
  int exc_ = -1;                 // module type of a pending error
  std::string message_;
  // An error that exists in the interpreter. Held so (ref.h): an exception
  // object is destroyed where no unwind passes.
  HeldRef type_, value_, tb_;
};

// A broken invariant inside binding code.
class ORV_PY_API Panic : public std::exception {
 public:
  explicit Panic(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

[[noreturn]] ORV_PY_API void panic(std::string message);

// Throws the interpreter's current exception.
[[noreturn]] ORV_PY_API void throw_current();

// A new reference from an API call, or the call's exception thrown.
inline Ref take(PyObject* result) {
  if (result == nullptr) throw_current();
  return Ref::steal(result);
}
// An API status (negative means an exception is set), thrown on failure.
inline int check(int status) {
  if (status < 0) throw_current();
  return status;
}

// Runs `source` as a module of its own (a fresh namespace holding only
// `__builtins__`) and returns a new reference to what it names `name`.
// For helpers that are plainer in Python than through the C API.
ORV_PY_API Ref defined_by_source(const char* source, const char* name);

ORV_PY_API Error type_error(std::string message);
ORV_PY_API Error value_error(std::string message);
ORV_PY_API Error runtime_error(std::string message);
ORV_PY_API Error overflow_error(std::string message);
inline Error error(Exc type, std::string message) { return Error::pending(type, std::move(message)); }

// The TypeError for an object of the wrong type: "'int' object is not an
// instance of 'Sequence'", or "'None' is not an instance of 'Sequence'".
ORV_PY_API Error not_instance_error(PyObject* obj, std::string_view expected);

// The short name of an object's type ("int", "OrvMesh").
ORV_PY_API std::string type_name(PyObject* obj);

// An exception as text inside a message: its type's qualified name, ": " and
// its str(), or ": <exception str() failed>" after the name when str() fails.
// Needs the lock.
ORV_PY_API std::string exception_text(PyObject* instance);
ORV_PY_API std::string error_text(Error& error);

// The note added to a conversion error: "while processing 'name'".
ORV_PY_API std::string processing_note(std::string_view argument);

}  // namespace orv::py
