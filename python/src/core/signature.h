// Binding a call's positional and keyword arguments to a parameter list.
//
// The parameter list is read from the callable's text signature, the first
// line of its docstring ("name($self, a, b=None, /, c, *, d=None)"), so the
// names and defaults Python shows are the ones the binder applies. A
// parameter whose default is None treats an explicit None as absent; other
// defaults are supplied by the body when the argument is absent. Refusals use
// the interpreter's wording with the callable's name in front, e.g.
// "Orv.ingest() got an unexpected keyword argument 'x'".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/python.h"

namespace orv::py {

struct Param {
  enum class Kind { kPositionalOnly, kPositionalOrKeyword, kKeywordOnly };
  std::string name;
  Kind kind = Kind::kPositionalOrKeyword;
  bool has_default = false;
  bool default_is_none = false;
  // The name as an interned str, matched by identity against the interned
  // keyword names of a call before any text comparison. Kept for the life
  // of the process.
  PyObject* interned = nullptr;
};

class ORV_PY_API Signature {
 public:
  // `owner` is the class name for methods and constructors ("" for module
  // functions); `doc` starts with the text signature line. A malformed
  // signature is an invariant break (the texts are constants). Needs the
  // interpreter lock.
  Signature(std::string_view owner, std::string_view doc);

  const std::string& full_name() const noexcept { return full_name_; }
  const std::vector<Param>& params() const noexcept { return params_; }
  std::size_t size() const noexcept { return size_; }

  // Vector call form. `out` has size() slots; each gets a borrowed reference
  // or nullptr for an absent argument (None counts as absent for a parameter
  // whose default is None). Throws py::Error. Forced inline, as ArgSlots'
  // constructor is (see function.h): a unity batch would call it.
  [[gnu::always_inline]] void bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) const {
    // The usual call: positional arguments only, as many as the parameters
    // allow and no keyword-only parameter left without its default.
    auto given = static_cast<std::size_t>(nargs);
    if (kwnames == nullptr && given >= required_positional_ && given <= positional_ && !required_keyword_) {
      for (std::size_t i = 0; i < given; ++i) out[i] = args[i];
      for (std::size_t i = given; i < size_; ++i) out[i] = nullptr;
      if (none_default_) absent_none(out, given);
      return;
    }
    bind_general(args, nargs, kwnames, out);
  }
  // Tuple-and-dict form (constructors); `kwargs` may be null.
  void bind(PyObject* args, PyObject* kwargs, PyObject** out) const;

 private:
  void bind_general(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) const;
  void bind_positional(PyObject* const* args, std::size_t given, PyObject** out) const;
  void bind_keyword(PyObject* key, PyObject* value, PyObject** out) const;
  void finish(PyObject** out) const;
  void absent_none(PyObject** out, std::size_t n) const noexcept {
    for (std::size_t i = 0; i < n; ++i) {
      if (out[i] == Py_None && params_[i].default_is_none) out[i] = nullptr;
    }
  }

  std::string full_name_;
  std::vector<Param> params_;
  std::size_t size_ = 0;
  std::size_t positional_ = 0;           // parameters that can be given by position
  std::size_t required_positional_ = 0;  // of those, without default
  bool required_keyword_ = false;        // a keyword-only parameter without default
  bool none_default_ = false;            // a parameter whose default is None
};

// A class docstring "Counter(start=None)\n--\n\n..." as the text signature
// of its constructor, "__new__(start=None)...", so that refusals name
// "Counter.__new__()".
ORV_PY_API std::string constructor_text_signature(const char* class_doc);

}  // namespace orv::py
