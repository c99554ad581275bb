/*
 * Defines the _orv_testext extension module with two-phase initialisation: the init function
 * returns only the definition, and CPython then runs the exec slot, which adds the probe groups
 * and one exit callback.
 */
#include <cstdio>
#include <cstdlib>

#include "core/entry.h"
#include "core/module_builder.h"
#include "core/python.h"
#include "testext/probes.h"

namespace {

// Shows that a function handed to atexit by the module builder runs at exit.
PyObject* atexit_probe(PyObject*, PyObject*) {
  return orv::py::entry([] {
    if (std::getenv("ORV_TESTEXT_ATEXIT") != nullptr) std::fputs("atexit probe ran\n", stderr);
    return orv::py::Ref::borrow(Py_None);
  });
}

PyMethodDef atexit_def = {"_atexit_probe", atexit_probe, METH_NOARGS, nullptr};

// CPython expects 0 for success and a nonzero value with an exception set for failure, so the work
// runs inside entry_int.
int exec_module(PyObject* module) {
  return orv::py::entry_int([&] {
    orv::py::ModuleBuilder builder(module);
    orv::py::testext::add_argument_probes(builder);
    orv::py::testext::add_error_probes(builder);
    orv::py::testext::add_class_probes(builder);
    orv::py::testext::add_release_probes(builder);
    orv::py::testext::add_runtime_probes(builder);
    orv::py::testext::add_dazade_probes(builder);
    orv::py::testext::add_compute_probes(builder);
    builder.register_atexit(atexit_def);
    return 0;
  });
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

// The 0 is the module state size; two-phase initialisation rejects a negative one.
PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "_orv_testext", "Probes of the orv binding core (tests only).", 0, nullptr, slots,
    nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__orv_testext(void) { return PyModuleDef_Init(&definition); }
