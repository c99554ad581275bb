// The _orv extension module: its definition and the step that fills a fresh
// module object. What goes into the module, and in which order, is listed in
// registry.cpp; this file only runs the list.
#include "core/binding_runtime.h"
#include "core/entry.h"
#include "core/error.h"
#include "core/module_builder.h"
#include "core/python.h"
#include "core/ref.h"

namespace {

PyObject* mark_exiting(PyObject*, PyObject*) {
  orv::py::mark_exiting();
  Py_RETURN_NONE;
}

PyMethodDef mark_exiting_def = {"_orv_mark_exiting", mark_exiting, METH_NOARGS, nullptr};

int exec_module(PyObject* module) {
  return orv::py::entry_int([&] {
    if (!PyModule_Check(module)) throw orv::py::not_instance_error(module, "module");
    orv::py::start_binding_runtime();
    orv::py::ModuleBuilder builder(module);
    builder.stage();
    for (orv::py::RegistrationStep step : orv::py::registration_steps()) step(builder);
    builder.publish(orv::py::registration_order());
    builder.register_atexit(mark_exiting_def);
    orv::py::check(PyModule_AddStringConstant(module, "__version__", ORV_PY_VERSION));
    return 0;
  });
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

// No per-module state: classes, exception types and runtimes are process-wide
// and shared by every module object a re-import creates.
PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "_orv", "Orv Python module.", 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__orv(void) { return PyModuleDef_Init(&definition); }
