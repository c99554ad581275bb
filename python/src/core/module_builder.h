// Filling a fresh _orv module object.
//
// Every name is first appended to the module's __all__ (created as an empty
// list by the first addition) and then set as an attribute, so __all__ lists
// the module's contents in registration order. An addition that fails throws
// py::Error and ends the registration there.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/exceptions.h"
#include "core/py_class.h"
#include "core/python.h"
#include "core/ref.h"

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

  // From here on additions are kept instead of made; publish() then makes
  // them in `order`, so the module's __all__ follows that order whatever
  // order the families added their names in. A name added but missing
  // from `order`, or listed but never added, fails the publication.
  void stage() { staging_ = true; }
  void publish(std::span<const std::string_view> order);

 private:
  void add_now(std::string_view name, PyObject* obj);

  PyObject* module_;
  bool staging_ = false;
  std::vector<std::pair<std::string, Ref>> staged_;
};

// One step of the module's registration: adds a group of classes, exception
// types, constants or functions, in a fixed order.
using RegistrationStep = void (*)(ModuleBuilder&);

// The steps in order, and the order of the names they add
// (python/src/registry.cpp).
std::span<const RegistrationStep> registration_steps();
std::span<const std::string_view> registration_order();

}  // namespace orv::py
