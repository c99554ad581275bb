// Functions, methods, getters and constructors with bound arguments.
//
// Each callable is described by a static declaration whose docstring starts with the
// text signature; the trampolines below bind the call's arguments to it
// (signature.h), take the object's use (borrow.h) and run the body inside the
// entry guard (entry.h). A body gets the bound arguments as Args and converts
// each with get<T>(i); a failed conversion keeps its exception and gains the
// note "while processing 'name'".
//
//     py::Ref counter_add(py::Shared<Counter>& self, py::Args& a) {
//       self->n += a.get<std::uint64_t>(0);
//       return py::to_python(self->n);
//     }
//     const py::MethodDecl<Counter> kAdd{&counter_class, "add",
//         "add($self, n)\n--\n\nAdds n and returns the total.", counter_add};
//     PyMethodDef counter_methods[] = {py::method<kAdd>(), py::kMethodEnd};
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/borrow.h"
#include "core/convert.h"
#include "core/entry.h"
#include "core/error.h"
#include "core/py_class.h"
#include "core/python.h"
#include "core/ref.h"
#include "core/signature.h"

namespace orv::py {

// Room for the bound arguments of one call: inline for the usual sizes. The
// slots start unset: binding writes every one of them. The constructor is
// forced inline: every call runs it, and in a unity batch (ORV_UNITY), where
// one unit holds many trampolines, GCC stopped inlining it and each call
// took a few ns more.
class ArgSlots {
 public:
  [[gnu::always_inline]] explicit ArgSlots(std::size_t n) {
    if (n > kInline) [[unlikely]] {
      heap_ = std::make_unique<PyObject*[]>(n);
      data_ = heap_.get();
    }
  }
  ArgSlots(const ArgSlots&) = delete;
  ArgSlots& operator=(const ArgSlots&) = delete;
  PyObject** data() noexcept { return data_; }

 private:
  static constexpr std::size_t kInline = 24;
  PyObject* inline_[kInline];
  PyObject** data_ = inline_;
  std::unique_ptr<PyObject*[]> heap_;
};

// The arguments of one call, bound to the callable's parameters (borrowed).
class Args {
 public:
  Args(const Signature& sig, PyObject** slots) : sig_(sig), slots_(slots) {}

  std::size_t size() const noexcept { return sig_.size(); }
  const std::string& name(std::size_t i) const { return sig_.params()[i].name; }
  // The object given, or nullptr when absent (None counts as absent for a
  // parameter whose default is None).
  PyObject* raw(std::size_t i) const noexcept { return slots_[i]; }
  bool present(std::size_t i) const noexcept { return slots_[i] != nullptr; }

  // Converts argument i. T = std::optional<U> gives nullopt when absent or
  // None; any other T requires the argument to be present.
  template <class T>
  T get(std::size_t i) const {
    if constexpr (is_optional<T>::value) {
      if (slots_[i] == nullptr) return std::nullopt;
      return convert<T>(i);  // an explicit None is nullopt too
    } else {
      if (slots_[i] == nullptr) panic("argument '" + name(i) + "' has no value and no default");
      return convert<T>(i);
    }
  }
  template <class T>
  T get_or(std::size_t i, T fallback) const {
    if (slots_[i] == nullptr) return fallback;
    return convert<T>(i);
  }
  // Shared use of an instance of `cls` given as argument i.
  template <class T>
  Shared<T> borrow(std::size_t i, const Class<T>& cls) const {
    try {
      return cls.borrow(slots_[i] != nullptr ? slots_[i] : Py_None);
    } catch (Error& e) {
      e.add_note(processing_note(name(i)));
      throw;
    }
  }
  // Raises `e` for argument i, with the note naming it.
  [[noreturn]] void fail(std::size_t i, Error e) const {
    e.add_note(processing_note(name(i)));
    throw std::move(e);
  }

 private:
  template <class U>
  struct is_optional : std::false_type {};
  template <class U>
  struct is_optional<std::optional<U>> : std::true_type {};

  template <class T>
  T convert(std::size_t i) const {
    try {
      return from_python<T>(slots_[i]);
    } catch (Error& e) {
      e.add_note(processing_note(name(i)));
      throw;
    }
  }

  const Signature& sig_;
  PyObject** slots_;
};

// Runs `body(args)` after binding the vector call form against `sig`.
template <class F>
Ref call_bound(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, F&& body) {
  ArgSlots slots(sig.size());
  sig.bind(args, nargs, kwnames, slots.data());
  Args a(sig, slots.data());
  return std::forward<F>(body)(a);
}

inline constexpr PyMethodDef kMethodEnd = {nullptr, nullptr, 0, nullptr};
inline constexpr PyGetSetDef kGetSetEnd = {nullptr, nullptr, nullptr, nullptr, nullptr};

// Module function: `impl(module, args)`.
struct FunctionDecl {
  const char* name;
  const char* doc;
  Ref (*impl)(PyObject* module, Args& args);
};

template <const FunctionDecl& S>
PyObject* function_trampoline(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&] {
    static const Signature sig("", S.doc);
    return call_bound(sig, args, nargs, kwnames, [&](Args& a) { return S.impl(module, a); });
  });
}

template <const FunctionDecl& S>
inline PyMethodDef function() {
  return {S.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&function_trampoline<S>)),
          METH_FASTCALL | METH_KEYWORDS, S.doc};
}

// Method of a class: the body gets a shared use of the object (Shared<T>&)
// or an exclusive one (Exclusive<T>&), taken before the arguments are bound
// and held until the body returns.
template <class T, class Use = Shared<T>>
struct MethodDecl {
  static constexpr bool kExclusive = std::is_same_v<Use, Exclusive<T>>;
  const Class<T>* cls;
  const char* name;
  const char* doc;
  Ref (*impl)(Use& self, Args& args);
};
template <class T>
using ExclusiveMethodDecl = MethodDecl<T, Exclusive<T>>;

template <const auto& S>
PyObject* method_trampoline(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&] {
    static const Signature sig(S.cls->name(), S.doc);
    if constexpr (std::remove_cvref_t<decltype(S)>::kExclusive) {
      auto use = S.cls->borrow_mut(self);
      return call_bound(sig, args, nargs, kwnames, [&](Args& a) { return S.impl(use, a); });
    } else {
      auto use = S.cls->borrow(self);
      return call_bound(sig, args, nargs, kwnames, [&](Args& a) { return S.impl(use, a); });
    }
  });
}

template <const auto& S>
inline PyMethodDef method() {
  return {S.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&method_trampoline<S>)),
          METH_FASTCALL | METH_KEYWORDS, S.doc};
}

// Static method of a class: `impl(args)`.
struct StaticMethodDecl {
  const char* owner;  // the class's short name, for messages
  const char* name;
  const char* doc;
  Ref (*impl)(Args& args);
};

template <const StaticMethodDecl& S>
PyObject* static_trampoline(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&] {
    static const Signature sig(S.owner, S.doc);
    return call_bound(sig, args, nargs, kwnames, [&](Args& a) { return S.impl(a); });
  });
}

template <const StaticMethodDecl& S>
inline PyMethodDef static_method() {
  return {S.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&static_trampoline<S>)),
          METH_FASTCALL | METH_KEYWORDS | METH_STATIC, S.doc};
}

// Read-only attribute: `impl(self)` under a shared use.
template <class T>
struct GetterDecl {
  const Class<T>* cls;
  const char* name;
  const char* doc;
  Ref (*impl)(Shared<T>& self);
};

template <const auto& S>
PyObject* getter_trampoline(PyObject* self, void*) {
  return entry([&] {
    auto use = S.cls->borrow(self);
    return S.impl(use);
  });
}

template <const auto& S>
inline PyGetSetDef getter() {
  return {S.name, &getter_trampoline<S>, nullptr, S.doc, nullptr};
}

// Constructor (the class's Py_tp_new slot): `impl(subtype, args)` returns
// cls->create(subtype, value). The docstring is the class's, whose text
// signature names the class ("Counter(start=None)").
template <class T>
struct ConstructorDecl {
  const Class<T>* cls;
  const char* doc;
  Ref (*impl)(PyTypeObject* subtype, Args& args);
};

template <const auto& S>
PyObject* constructor_trampoline(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    static const Signature sig(S.cls->name(), constructor_text_signature(S.doc));
    ArgSlots slots(sig.size());
    sig.bind(args, kwargs, slots.data());
    Args a(sig, slots.data());
    return S.impl(subtype, a);
  });
}

template <const auto& S>
inline PyType_Slot constructor() {
  return {Py_tp_new, reinterpret_cast<void*>(&constructor_trampoline<S>)};
}

}  // namespace orv::py
