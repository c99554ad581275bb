/*
 * Builds a heap type from a declaration, joining its slots to those the class layer passes in.
 */
#include "core/py_class.h"

namespace orv::py {

PyTypeObject* make_heap_type(const ClassDecl& decl, int basicsize, bool collectable,
                             std::vector<PyType_Slot> slots) {
  bool has_new = false;
  if (decl.doc != nullptr) slots.push_back({Py_tp_doc, const_cast<char*>(decl.doc)});
  if (decl.methods != nullptr) slots.push_back({Py_tp_methods, decl.methods});
  if (decl.getset != nullptr) slots.push_back({Py_tp_getset, decl.getset});
  // Stops before the declaration's own terminator; the joined list gets a single one after the
  // loop.
  for (const PyType_Slot* s = decl.slots; s != nullptr && s->slot != 0; ++s) {
    if (s->slot == Py_tp_new) has_new = true;
    slots.push_back(*s);
  }
  slots.push_back({0, nullptr});

  unsigned long flags = Py_TPFLAGS_DEFAULT | decl.flags;
  if (collectable) flags |= Py_TPFLAGS_HAVE_GC;
  // Without this flag the type would inherit object's tp_new, and Python code could make instances
  // whose value was never constructed.
  if (!has_new) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;

  // The interpreter keeps the name pointer (a constant) and copies
  // the docstring and the slot list.
  PyType_Spec type_spec{decl.name, basicsize, 0, static_cast<unsigned int>(flags), slots.data()};
  PyObject* type = PyType_FromSpec(&type_spec);
  if (type == nullptr) throw_current();
  return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace orv::py
