/*
 * Moves Python exceptions between the interpreter's error indicator and C++ Error objects. An
 * Error is either pending, just a type and a message, or holds the type, value and traceback of a
 * real exception; materialize turns the first into the second by raising it and fetching it back.
 * fetch takes the exception out of the indicator and restore puts it in again, so the two are a
 * pair. Helpers that run Python on the way, such as add_note and exception_text, first park
 * whatever exception is current in a SavedError.
 */
#include "core/error.h"

#include <utility>

namespace orv::py {
namespace {

// Keeps an exception the interpreter is carrying out of the way of a helper
// that has to raise and fetch one of its own.
class SavedError {
 public:
  SavedError() noexcept { PyErr_Fetch(&type_, &value_, &tb_); }
  // PyErr_Restore replaces whatever is set, so an exception raised within the scope and not
  // fetched is dropped here. Three nulls, when nothing was set at the start, clear the indicator.
  ~SavedError() { PyErr_Restore(type_, value_, tb_); }

 private:
  PyObject *type_, *value_, *tb_;
};

PyObject* text_object(const std::string& text) noexcept {
  // Core texts are UTF-8; a stray invalid byte must not turn the error into
  // a different one.
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

}  // namespace

Error Error::fetch() noexcept {
  Error e;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) {
    PyErr_SetString(PyExc_SystemError, "error return without exception set");
    PyErr_Fetch(&type, &value, &tb);
  }
  PyErr_NormalizeException(&type, &value, &tb);
  // instance() hands out the value alone, so the traceback is attached to it here or it would be
  // lost to that caller.
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  e.type_ = Ref::steal(type);
  e.value_ = Ref::steal(value);
  e.tb_ = Ref::steal(tb);
  return e;
}

Error Error::pending(PyObject* builtin_type, std::string message) {
  Error e;
  e.builtin_ = builtin_type;
  e.message_ = std::move(message);
  return e;
}

Error Error::pending(Exc type, std::string message) {
  Error e;
  e.exc_ = static_cast<int>(type);
  e.message_ = std::move(message);
  return e;
}

Error Error::from_instance(Ref instance) {
  Error e;
  PyObject* obj = instance.get();
  e.type_ = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(obj)));
  e.tb_ = Ref::steal(PyException_GetTraceback(obj));
  e.value_ = std::move(instance);
  return e;
}

void Error::restore() && noexcept {
  if (is_pending()) {
    PyObject* type = PyExc_SystemError;
    // builtin_ wins over exc_; with neither set, SystemError carries the message.
    if (builtin_ != nullptr) {
      type = builtin_;
    } else if (exc_ >= 0) {
      try {
        type = exception_type(static_cast<Exc>(exc_));
      } catch (...) {
        // The type could not be made (reported by whoever asked first); the
        // message still reaches the caller.
      }
    }
    PyObject* text = text_object(message_);
    if (text == nullptr) return;  // the decode error is the current exception
    PyErr_SetObject(type, text);
    Py_DECREF(text);
    return;
  }
  // PyErr_Restore steals all three references, hence release() rather than get().
  PyErr_Restore(type_.release(), value_.release(), tb_.release());
}

void Error::materialize() noexcept {
  if (!is_pending()) return;
  SavedError saved;
  // restore() consumes its object, so the state moves to a local first and *this is then filled by
  // fetch() with a normalized exception.
  Error moved = std::move(*this);
  std::move(moved).restore();
  *this = fetch();
}

Ref Error::instance() {
  materialize();
  return value_.clone();
}

void Error::add_note(const std::string& note) noexcept {
  materialize();
  if (!value_) return;
  SavedError saved;
  PyObject* r = PyObject_CallMethod(value_.get(), "add_note", "s", note.c_str());
  if (r == nullptr) {
    PyErr_Clear();
  } else {
    Py_DECREF(r);
  }
}

void panic(std::string message) { throw Panic(std::move(message)); }

void throw_current() { throw Error::fetch(); }

Error type_error(std::string message) { return Error::pending(PyExc_TypeError, std::move(message)); }
Error value_error(std::string message) { return Error::pending(PyExc_ValueError, std::move(message)); }
Error runtime_error(std::string message) { return Error::pending(PyExc_RuntimeError, std::move(message)); }
Error overflow_error(std::string message) { return Error::pending(PyExc_OverflowError, std::move(message)); }

Ref defined_by_source(const char* source, const char* name) {
  Ref ns = take(PyDict_New());
  // PyEval_GetBuiltins returns a borrowed reference and the dictionary adds its own, so nothing is
  // released here.
  check(PyDict_SetItemString(ns.get(), "__builtins__", PyEval_GetBuiltins()));
  take(PyRun_String(source, Py_file_input, ns.get(), ns.get()));
  PyObject* made = PyDict_GetItemString(ns.get(), name);
  if (made == nullptr) throw runtime_error(std::string(name) + " was not made by its source");
  // made is borrowed from ns, which goes away on return, so a reference of its own is taken first.
  return Ref::borrow(made);
}

std::string type_name(PyObject* obj) { return _PyType_Name(Py_TYPE(obj)); }

Error not_instance_error(PyObject* obj, std::string_view expected) {
  std::string msg;
  if (obj == Py_None) {
    msg = "'None' is not an instance of '";
  } else {
    msg = "'" + type_name(obj) + "' object is not an instance of '";
  }
  msg += expected;
  msg += "'";
  return type_error(std::move(msg));
}

std::string exception_text(PyObject* instance) {
  SavedError saved;
  std::string text;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(instance));
  PyObject* qualname = PyObject_GetAttrString(type, "__qualname__");
  const char* name = qualname != nullptr && PyUnicode_Check(qualname) ? PyUnicode_AsUTF8(qualname) : nullptr;
  if (name == nullptr) {
    PyErr_Clear();
    name = _PyType_Name(Py_TYPE(instance));
  }
  // Copied before the decref below, since name may point into the UTF-8 buffer that qualname owns.
  text = name;
  Py_XDECREF(qualname);
  text += ": ";
  PyObject* str = PyObject_Str(instance);
  // With its length: a message may hold NUL characters, and all of it is
  // the message.
  Py_ssize_t size = 0;
  const char* s = str != nullptr ? PyUnicode_AsUTF8AndSize(str, &size) : nullptr;
  if (s == nullptr) {
    PyErr_Clear();
    text += "<exception str() failed>";
  } else {
    text.append(s, size_t(size));
  }
  Py_XDECREF(str);
  return text;
}

std::string error_text(Error& error) {
  // A pending error gains its instance here, which is why the parameter is not const.
  Ref inst = error.instance();
  if (!inst) return "<exception str() failed>";
  return exception_text(inst.get());
}

std::string processing_note(std::string_view argument) {
  std::string note = "while processing '";
  note += argument;
  note += "'";
  return note;
}

}  // namespace orv::py
