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
};

class ORV_PY_API Signature {
 public:
  // `owner` is the class name for methods and constructors ("" for module
  // functions); `doc` starts with the text signature line. A malformed
  // signature is an invariant break (the texts are constants).
  Signature(std::string_view owner, std::string_view doc);

  const std::string& full_name() const noexcept { return full_name_; }
  const std::vector<Param>& params() const noexcept { return params_; }
  std::size_t size() const noexcept { return params_.size(); }

  // Vector call form. `out` has size() slots; each gets a borrowed reference
  // or nullptr for an absent argument (None counts as absent for a parameter
  // whose default is None). Throws py::Error.
  void bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) const;
  // Tuple-and-dict form (constructors); `kwargs` may be null.
  void bind(PyObject* args, PyObject* kwargs, PyObject** out) const;

 private:
  void bind_positional(PyObject* const* args, std::size_t given, PyObject** out) const;
  void bind_keyword(PyObject* key, PyObject* value, PyObject** out) const;
  void finish(PyObject** out) const;

  std::string full_name_;
  std::vector<Param> params_;
  std::size_t positional_ = 0;           // parameters that can be given by position
  std::size_t required_positional_ = 0;  // of those, without default
};

// A class docstring "Counter(start=None)\n--\n\n..." as the text signature
// of its constructor, "__new__(start=None)...", so that refusals name
// "Counter.__new__()".
ORV_PY_API std::string constructor_text_signature(const char* class_doc);

}  // namespace orv::py
