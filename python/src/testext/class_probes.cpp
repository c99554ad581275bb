// A small class with shared and exclusive methods, and a class that holds a
// Python reference and takes part in garbage collection.
#include <cstdint>

#include "core/convert.h"
#include "core/function.h"
#include "core/py_class.h"
#include "testext/probes.h"

namespace orv::py::testext {
namespace {

// Python classes built on the core's class wrapper show how borrows, ownership and construction
// behave. Probe wraps a number, and its hold methods run a callback while a shared or exclusive
// borrow of the object is open, so the callback can test what else is allowed meanwhile. Holder
// owns a Python reference and gives the garbage collector a way to see and drop it. Free functions
// read the borrow counter from outside, and add_class_probes registers the classes and then the
// functions.
struct Probe {
  std::uint64_t value = 0;
};

struct Holder {
  // Empty after clear(), so traverse and holder_get test it before use.
  Ref held;
  void traverse(visitproc visit, void* arg) const {
    if (held) visit(held.get(), arg);
  }
  // Lets the collector break a cycle, such as a holder whose held object refers back to it.
  void clear() { held.reset(); }
};

// The functions below need the class objects, while the class definitions need tables built from
// those functions. These declarations break that circle.
extern const Class<Probe> probe_class;
extern const Class<Holder> holder_class;

// Creating through subtype gives a Python subclass an instance of its own type. Probe() starts at
// 0.
Ref probe_new(PyTypeObject* subtype, Args& a) {
  return probe_class.create(subtype, Probe{a.get_or<std::uint64_t>(0, 0)});
}

Ref probe_value(Shared<Probe>& self) { return to_python(self->value); }

// The callers' self borrow stays open while the callback runs, and the callback's result becomes
// the method's result.
Ref call_back(Args& a) { return take(PyObject_CallNoArgs(a.raw(0))); }

Ref probe_hold_shared(Shared<Probe>&, Args& a) { return call_back(a); }
Ref probe_hold_exclusive(Exclusive<Probe>&, Args& a) { return call_back(a); }
Ref probe_set(Exclusive<Probe>& self, Args& a) {
  self->value = a.get<std::uint64_t>(0);
  return none();
}

// Takes no borrow itself, so it reports only the borrows that others hold at that moment.
Ref borrow_count(PyObject*, Args& a) { return to_python(static_cast<std::int64_t>(probe_class.borrow_count(a.raw(0)))); }

// Borrows its argument(s) for the call and reports the counter meanwhile.
Ref take_probe(PyObject*, Args& a) {
  // The name p is not used again, but the object must live until the count is read, since its end
  // gives the borrow back.
  Shared<Probe> p = a.borrow(0, probe_class);
  return to_python(static_cast<std::int64_t>(probe_class.borrow_count(a.raw(0))));
}
Ref take_two(PyObject*, Args& a) {
  // Only the first argument's counter is reported. take_two(p, p) has two shared borrows open on
  // p, while take_two(p, q) has one on p.
  Shared<Probe> first = a.borrow(0, probe_class);
  Shared<Probe> second = a.borrow(1, probe_class);
  return to_python(static_cast<std::int64_t>(probe_class.borrow_count(a.raw(0))));
}

// The new Holder needs its own reference, because it outlives the call's arguments.
Ref holder_new(PyTypeObject* subtype, Args& a) { return holder_class.create(subtype, Holder{Ref::borrow(a.raw(0))}); }
Ref holder_get(Shared<Holder>& self) { return self->held ? self->held.clone() : none(); }

const ConstructorDecl<Probe> kProbeNew{&probe_class, "Probe(value=None)\n--\n\nA value with a borrow counter.",
                                       probe_new};
const GetterDecl<Probe> kProbeValue{&probe_class, "value", "The value.", probe_value};
const MethodDecl<Probe> kHoldShared{&probe_class, "hold_shared",
                                    "hold_shared($self, callback)\n--\n\nCalls callback under a shared use.",
                                    probe_hold_shared};
const ExclusiveMethodDecl<Probe> kHoldExclusive{
    &probe_class, "hold_exclusive", "hold_exclusive($self, callback)\n--\n\nCalls callback under an exclusive use.",
    probe_hold_exclusive};
const ExclusiveMethodDecl<Probe> kSet{&probe_class, "set", "set($self, value)\n--\n\nSets the value.", probe_set};

// CPython walks a type's method and getset tables up to an end entry, so kMethodEnd and kGetSetEnd
// must stay last.
PyMethodDef probe_methods[] = {method<kHoldShared>(), method<kHoldExclusive>(), method<kSet>(), kMethodEnd};
PyGetSetDef probe_getset[] = {getter<kProbeValue>(), kGetSetEnd};
PyType_Slot probe_slots[] = {constructor<kProbeNew>(), {0, nullptr}};

// The base type flag permits Python subclasses, which is when probe_new sees a subtype other than
// Probe.
const Class<Probe> probe_class({.name = "_orv_testext.Probe",
                                .doc = kProbeNew.doc,
                                .methods = probe_methods,
                                .getset = probe_getset,
                                .slots = probe_slots,
                                .flags = Py_TPFLAGS_BASETYPE});

const ConstructorDecl<Holder> kHolderNew{&holder_class, "Holder(obj)\n--\n\nHolds one object.", holder_new};
const GetterDecl<Holder> kHolderGet{&holder_class, "held", "The held object.", holder_get};
PyGetSetDef holder_getset[] = {getter<kHolderGet>(), kGetSetEnd};
PyType_Slot holder_slots[] = {constructor<kHolderNew>(), {0, nullptr}};
const Class<Holder> holder_class({.name = "_orv_testext.Holder",
                                  .doc = kHolderNew.doc,
                                  .getset = holder_getset,
                                  .slots = holder_slots});

// A class without a constructor: Python cannot instantiate it.
struct Sealed {};
// With no constructor slot given, make_sealed is the one function here that produces an instance.
const Class<Sealed> sealed_class({.name = "_orv_testext.Sealed", .doc = "Made only by the binding."});
Ref make_sealed(PyObject*, Args&) { return sealed_class.create(Sealed{}); }

const FunctionDecl kBorrowCount{"borrow_count", "borrow_count(probe)\n--\n\n", borrow_count};
const FunctionDecl kTakeProbe{"take_probe", "take_probe(probe)\n--\n\n", take_probe};
const FunctionDecl kTakeTwo{"take_two", "take_two(first, second)\n--\n\n", take_two};
const FunctionDecl kMakeSealed{"make_sealed", "make_sealed()\n--\n\n", make_sealed};

PyMethodDef class_functions[] = {function<kBorrowCount>(), function<kTakeProbe>(), function<kTakeTwo>(),
                                 function<kMakeSealed>()};

}  // namespace

void add_class_probes(ModuleBuilder& m) {
  m.add_class(probe_class);
  m.add_class(holder_class);
  m.add_class(sealed_class);
  for (PyMethodDef& def : class_functions) m.add_function(def);
}

}  // namespace orv::py::testext
