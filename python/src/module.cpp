// Placeholder module body; replaced by the core layer.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {
int exec_module(PyObject* m) { return PyModule_AddStringConstant(m, "__version__", "0.37.1"); }
PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec_module)}, {0, nullptr}};
PyModuleDef def = {PyModuleDef_HEAD_INIT, "_orv", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr};
}  // namespace

PyMODINIT_FUNC PyInit__orv(void) { return PyModuleDef_Init(&def); }
