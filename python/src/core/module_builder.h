// Filling a fresh _orv module object.
//
// Every name is first appended to the module's __all__ (created as an empty
// list by the first addition) and then set as an attribute, so __all__ lists
// the module's contents in registration order. An addition that fails throws
// py::Error and ends the registration there.
#pragma once

#include <initializer_list>
#include <span>
#include <string_view>

#include "core/exceptions.h"
#include "core/py_class.h"
#include "core/python.h"

namespace orv::py {

class ORV_PY_API ModuleBuilder {
 public:
  explicit ModuleBuilder(PyObject* module) : module_(module) {}

  PyObject* module() const noexcept { return module_; }

  // Appends `name` to __all__ and sets the attribute.
  void add(std::string_view name, PyObject* obj);
  // A class under its short name (the part of its name after the last dot).
  void add_class(PyTypeObject* type);
  template <class T>
  void add_class(const Class<T>& cls) {
    add_class(cls.type());
  }
  void add_exception(Exc type);
  void add_exceptions(std::initializer_list<Exc> types);
  // A function bound to the module, added under its __name__. The method
  // definition must outlive the process's use of the module (a static).
  void add_function(PyMethodDef& def);
  void add_string(std::string_view name, std::string_view value);
  // Creates a function bound to the module without adding it, and hands it
  // to atexit.register.
  void register_atexit(PyMethodDef& def);

 private:
  PyObject* module_;
};

// One step of the module's registration: adds a group of classes, exception
// types, constants or functions, in a fixed order.
using RegistrationStep = void (*)(ModuleBuilder&);

// The steps in order (python/src/registry.cpp).
std::span<const RegistrationStep> registration_steps();

}  // namespace orv::py
