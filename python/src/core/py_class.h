// Python classes over C++ values.
//
// A Class<T> describes one heap type whose instances each hold a T and a
// borrow counter (borrow.h). The type object is created the first time it is
// asked for and kept for the life of the process, so a re-imported module
// registers the same class object. A value that holds Python references makes
// the class take part in garbage collection by offering
//     void traverse(visitproc visit, void* arg) const;   // Py_VISIT members
//     void clear();                                       // drop them
// A class without a Py_tp_new slot cannot be instantiated from Python; the
// binding creates its instances with create().
//
//     struct Counter { std::uint64_t n = 0; };
//     extern const py::Class<Counter> counter_class;
//     ... methods (function.h) ...
//     const py::Class<Counter> counter_class({
//         .name = "_orv.Counter", .doc = "Counter()\n--\n\nCounts.",
//         .methods = counter_methods, .slots = counter_slots});
#pragma once

#include <atomic>
#include <cstddef>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/borrow.h"
#include "core/entry.h"
#include "core/error.h"
#include "core/python.h"
#include "core/ref.h"

namespace orv::py {

struct ClassDecl {
  const char* name = nullptr;           // qualified: "_orv.OrvMesh" or "orv._orv.MeshQuery"
  const char* doc = nullptr;            // may start with a text signature
  PyMethodDef* methods = nullptr;       // static, {nullptr} terminated
  PyGetSetDef* getset = nullptr;        // static, {nullptr} terminated
  const PyType_Slot* slots = nullptr;   // further slots, {0, nullptr} terminated
  unsigned long flags = 0;              // e.g. Py_TPFLAGS_BASETYPE
};

template <class T>
struct Instance {
  PyObject_HEAD
  BorrowFlag borrow;
  bool ready;
  alignas(T) unsigned char storage[sizeof(T)];

  T* value() noexcept { return std::launder(reinterpret_cast<T*>(storage)); }
};

template <class T>
concept Collectable = requires(const T& c, T& m, visitproc visit, void* arg) {
  c.traverse(visit, arg);
  m.clear();
};

// Creates a heap type from the declaration and the slots the class layer adds.
ORV_PY_API PyTypeObject* make_heap_type(const ClassDecl& decl, int basicsize, bool collectable,
                                        std::vector<PyType_Slot> own_slots);

template <class T>
class Class {
 public:
  explicit Class(ClassDecl decl) : decl_(decl) {}
  Class(const Class&) = delete;
  Class& operator=(const Class&) = delete;

  // The type object (borrowed; it lives for the rest of the process).
  PyTypeObject* type() const {
    if (PyTypeObject* t = type_.load(std::memory_order_acquire)) return t;
    std::vector<PyType_Slot> own = {{Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)}};
    if constexpr (Collectable<T>) {
      own.push_back({Py_tp_traverse, reinterpret_cast<void*>(&traverse)});
      own.push_back({Py_tp_clear, reinterpret_cast<void*>(&clear)});
    }
    PyTypeObject* made = make_heap_type(decl_, static_cast<int>(sizeof(Instance<T>)), Collectable<T>, std::move(own));
    // Creation can run Python code; if another thread got there first, keep
    // its type so every caller sees one class.
    PyTypeObject* expected = nullptr;
    if (!type_.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
      Py_DECREF(made);
      return expected;
    }
    return made;
  }

  std::string_view name() const {
    std::string_view q = decl_.name;
    return q.substr(q.rfind('.') + 1);
  }

  bool is_instance(PyObject* obj) const {
    PyTypeObject* t = type();
    return Py_TYPE(obj) == t || PyType_IsSubtype(Py_TYPE(obj), t);
  }

  // A new instance of this class holding `value`.
  Ref create(T value) const { return create(type(), std::move(value)); }
  // A new instance of `subtype` (this class or a subclass, as tp_new gets it).
  Ref create(PyTypeObject* subtype, T value) const {
    Ref obj = take(subtype->tp_alloc(subtype, 0));
    auto* inst = reinterpret_cast<Instance<T>*>(obj.get());
    new (&inst->borrow) BorrowFlag();
    new (inst->storage) T(std::move(value));
    inst->ready = true;
    return obj;
  }

  // Shared use of an instance's value; TypeError naming this class for any
  // other object, RuntimeError "Already mutably borrowed" while it is used
  // exclusively.
  Shared<T> borrow(PyObject* obj) const {
    Instance<T>* inst = checked(obj);
    if (!inst->borrow.try_shared()) [[unlikely]] throw_borrowed(kAlreadyMutablyBorrowed);
    return Shared<T>(inst->value(), &inst->borrow);
  }
  // Exclusive use; RuntimeError "Already borrowed" while any use is held.
  Exclusive<T> borrow_mut(PyObject* obj) const {
    Instance<T>* inst = checked(obj);
    if (!inst->borrow.try_exclusive()) [[unlikely]] throw_borrowed(kAlreadyBorrowed);
    return Exclusive<T>(inst->value(), &inst->borrow);
  }
  // The value of an instance without taking a use, for immutable values.
  T* peek(PyObject* obj) const { return checked(obj)->value(); }
  // The counter, for diagnostics and tests.
  std::intptr_t borrow_count(PyObject* obj) const { return checked(obj)->borrow.value(); }

 private:
  Instance<T>* checked(PyObject* obj) const {
    // An instance of exactly this class, the type already made: every call
    // on the class's own objects.
    PyTypeObject* t = type_.load(std::memory_order_acquire);
    if (t == nullptr || Py_TYPE(obj) != t || !reinterpret_cast<Instance<T>*>(obj)->ready) [[unlikely]] {
      return checked_slow(obj);
    }
    return reinterpret_cast<Instance<T>*>(obj);
  }

  [[gnu::noinline]] Instance<T>* checked_slow(PyObject* obj) const {
    if (!is_instance(obj)) throw not_instance_error(obj, name());
    auto* inst = reinterpret_cast<Instance<T>*>(obj);
    if (!inst->ready) panic(std::string(name()) + " instance has no value");
    return inst;
  }

  [[noreturn, gnu::noinline, gnu::cold]] static void throw_borrowed(const char* text) { throw runtime_error(text); }

  static void dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    if (PyType_IS_GC(tp)) PyObject_GC_UnTrack(self);
    entry_void(
        [&] {
          auto* inst = reinterpret_cast<Instance<T>*>(self);
          if (inst->ready) {
            inst->ready = false;
            inst->value()->~T();
          }
        },
        self);
    tp->tp_free(self);
    Py_DECREF(tp);
  }

  static int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if constexpr (Collectable<T>) {
      auto* inst = reinterpret_cast<Instance<T>*>(self);
      if (inst->ready) inst->value()->traverse(visit, arg);
    }
    return 0;
  }

  static int clear(PyObject* self) {
    if constexpr (Collectable<T>) {
      auto* inst = reinterpret_cast<Instance<T>*>(self);
      entry_void([&] { if (inst->ready) inst->value()->clear(); }, self);
    }
    return 0;
  }

  ClassDecl decl_;
  mutable std::atomic<PyTypeObject*> type_{nullptr};
};

}  // namespace orv::py
