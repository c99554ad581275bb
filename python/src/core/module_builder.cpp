/*
 * Puts objects on the module and their names in __all__, at once or, after stage(), in the order
 * publish() is given. The add functions all end in add(), which either holds the entry in staged_
 * or passes it to add_now(). register_atexit() bypasses both, so its function gets no name on the
 * module.
 */
#include "core/module_builder.h"

#include <string>
#include <unordered_map>

#include "core/convert.h"
#include "core/error.h"
#include "core/ref.h"

namespace orv::py {

void ModuleBuilder::add(std::string_view name, PyObject* obj) {
  if (staging_) {
    // Copies the name and takes a reference, because the caller may drop both before publish();
    // add_string() releases its value on return.
    staged_.emplace_back(std::string(name), Ref::borrow(obj));
    return;
  }
  add_now(name, obj);
}

void ModuleBuilder::publish(std::span<const std::string_view> order) {
  staging_ = false;
  // The keys are views into the strings of staged_, so staged_ must not change until the checks
  // below are done.
  std::unordered_map<std::string_view, PyObject*> by_name;
  for (const auto& [name, obj] : staged_) {
    if (!by_name.emplace(name, obj.get()).second) throw runtime_error("module registration: `" + name + "` added twice");
  }
  for (std::string_view name : order) {
    auto it = by_name.find(name);
    if (it == by_name.end()) throw runtime_error("module registration: `" + std::string(name) + "` was never added");
    add_now(name, it->second);
    // What remains in the map at the end has no place in the order. A name listed twice in `order`
    // fails the second time as never added.
    by_name.erase(it);
  }
  for (const auto& [name, obj] : staged_) {
    if (by_name.contains(name)) throw runtime_error("module registration: `" + name + "` has no place in the order");
  }
  staged_.clear();
}

void ModuleBuilder::add_now(std::string_view name, PyObject* obj) {
  Ref key = to_python(name);
  Ref all = Ref::steal(PyObject_GetAttrString(module_, "__all__"));
  if (!all) {
    // Only a missing attribute means that the list is yet to be made; another error from the
    // lookup is passed on.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_current();
    PyErr_Clear();
    all = take(PyList_New(0));
    check(PyObject_SetAttrString(module_, "__all__", all.get()));
  }
  if (!PyList_Check(all.get())) throw type_error("__all__ must be a list, not '" + type_name(all.get()) + "'");
  check(PyList_Append(all.get(), key.get()));
  check(PyObject_SetAttr(module_, key.get(), obj));
}

void ModuleBuilder::add_class(PyTypeObject* type) {
  add(_PyType_Name(type), reinterpret_cast<PyObject*>(type));
}

void ModuleBuilder::add_exception(Exc type) { add(exception_name(type), exception_type(type)); }

void ModuleBuilder::add_exceptions(std::initializer_list<Exc> types) {
  for (Exc t : types) add_exception(t);
}

void ModuleBuilder::add_function(PyMethodDef& def) {
  Ref module_name = take(PyModule_GetNameObject(module_));
  Ref fn = take(PyCFunction_NewEx(&def, module_, module_name.get()));
  Ref name = take(PyObject_GetAttrString(fn.get(), "__name__"));
  if (!PyUnicode_Check(name.get())) throw type_error("function __name__ must be a str");
  add(to_str_view(name.get()), fn.get());
}

void ModuleBuilder::add_string(std::string_view name, std::string_view value) {
  Ref v = to_python(value);
  add(name, v.get());
}

void ModuleBuilder::register_atexit(PyMethodDef& def) {
  Ref module_name = take(PyModule_GetNameObject(module_));
  Ref fn = take(PyCFunction_NewEx(&def, module_, module_name.get()));
  Ref atexit = take(PyImport_ImportModule("atexit"));
  // atexit keeps its own reference to the function, so `fn` can be released here.
  take(PyObject_CallMethod(atexit.get(), "register", "O", fn.get()));
}

}  // namespace orv::py
