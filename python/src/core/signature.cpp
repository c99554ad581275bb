/*
 * Parses a text signature once into a parameter table, then matches the arguments of each call
 * against it. Both call forms take the same path: positional arguments fill the first slots,
 * keywords fill slots by name, and a last pass turns None into absent where the default is None
 * and reports what is missing. The slots hold borrowed pointers, so the caller's arguments must
 * outlive their use. A refusal leaves as a thrown TypeError, possibly with some slots already
 * filled.
 */
#include "core/signature.h"

#include "core/error.h"

namespace orv::py {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Splits the text between the parentheses at top-level commas; defaults may
// hold quoted text or brackets.
std::vector<std::string_view> split_params(std::string_view s) {
  std::vector<std::string_view> parts;
  int depth = 0;
  char quote = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quote != 0) {
      // Skips the escaped character too, so a backslash before a quote does not end the quoted
      // text.
      if (c == '\\') ++i;
      else if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 0) {
      parts.push_back(trim(s.substr(start, i - start)));
      start = i + 1;
    }
  }
  // The text after the last comma counts only when it is not empty: "()" gives no parameters
  // rather than one without a name.
  std::string_view last = trim(s.substr(start));
  if (!last.empty()) parts.push_back(last);
  return parts;
}

std::string quoted_list(const std::vector<std::string>& names) {
  // 'a'; 'a' and 'b'; 'a', 'b', and 'c' (the interpreter's way)
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2) out += " and ";
      else if (i + 1 == names.size()) out += ", and ";
      else out += ", ";
    }
    out += "'" + names[i] + "'";
  }
  return out;
}

std::string plural(std::size_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

}  // namespace

Signature::Signature(std::string_view owner, std::string_view doc) {
  std::size_t open = doc.find('(');
  std::size_t line_end = doc.find('\n');
  // Takes the last closing parenthesis of the first line, so a default such as (1, 2) does not cut
  // the list short. Without a newline the whole text is searched.
  std::size_t close = doc.rfind(')', line_end);
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    panic("malformed text signature: " + std::string(doc.substr(0, line_end)));
  }
  std::string_view name = doc.substr(0, open);
  full_name_ = owner.empty() ? std::string(name) + "()" : std::string(owner) + "." + std::string(name) + "()";

  Param::Kind kind = Param::Kind::kPositionalOrKeyword;
  bool first = true;
  for (std::string_view part : split_params(doc.substr(open + 1, close - open - 1))) {
    // The receiver is dropped here and takes no slot, so slot 0 is the first argument the caller
    // writes.
    if (first && !part.empty() && part.front() == '$') {
      first = false;
      continue;
    }
    first = false;
    if (part == "/") {
      // The slash works backwards over the parameters read so far, the star below forwards over
      // those to come. In "a, b=None, /, c, *, d=None", a and b become positional-only, c stays
      // open to both forms and d is keyword-only.
      for (Param& p : params_) p.kind = Param::Kind::kPositionalOnly;
      continue;
    }
    if (part == "*") {
      kind = Param::Kind::kKeywordOnly;
      continue;
    }
    if (part.front() == '*') panic("variadic parameters are not supported: " + std::string(part));
    Param p;
    p.kind = kind;
    std::size_t eq = part.find('=');
    p.name = std::string(trim(part.substr(0, eq)));
    if (eq != std::string_view::npos) {
      p.has_default = true;
      p.default_is_none = trim(part.substr(eq + 1)) == "None";
    }
    params_.push_back(std::move(p));
  }
  for (const Param& p : params_) {
    if (p.kind == Param::Kind::kKeywordOnly) break;
    ++positional_;
    // Records the place of the last positional parameter without a default, not how many there
    // are. For "a, b=None, c" it is 3, so the fast path in bind cannot accept two arguments and
    // leave c unset.
    if (!p.has_default) required_positional_ = positional_;
  }
  size_ = params_.size();
  for (Param& p : params_) {
    if (p.kind == Param::Kind::kKeywordOnly && !p.has_default) required_keyword_ = true;
    if (p.default_is_none) none_default_ = true;
    p.interned = PyUnicode_InternFromString(p.name.c_str());
    if (p.interned == nullptr) throw_current();
  }
}

void Signature::bind_positional(PyObject* const* args, std::size_t given, PyObject** out) const {
  // Clears every slot first, because bind_keyword takes a filled slot for a duplicate and finish
  // takes an empty one for a missing argument.
  for (std::size_t i = 0; i < params_.size(); ++i) out[i] = nullptr;
  if (given > positional_) {
    // With one required parameter out of four and five arguments given, this reads "takes from 1
    // to 4 positional arguments but 5 were given".
    std::string msg = full_name_ + " takes ";
    if (required_positional_ != positional_) {
      msg += "from " + std::to_string(required_positional_) + " to " + std::to_string(positional_) +
             " positional arguments";
    } else {
      msg += plural(positional_, "positional argument");
    }
    msg += " but " + std::to_string(given) + (given == 1 ? " was given" : " were given");
    throw type_error(std::move(msg));
  }
  for (std::size_t i = 0; i < given; ++i) out[i] = args[i];
}

void Signature::bind_general(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) const {
  bind_positional(args, static_cast<std::size_t>(nargs), out);
  if (kwnames != nullptr) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    // In the vector form the keyword values follow the positional ones in the same array: with
    // nargs 2, the value of the first keyword is args[2].
    for (Py_ssize_t k = 0; k < nkw; ++k) bind_keyword(PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out);
  }
  finish(out);
}

void Signature::bind(PyObject* args, PyObject* kwargs, PyObject** out) const {
  bind_positional(&PyTuple_GET_ITEM(args, 0), static_cast<std::size_t>(PyTuple_GET_SIZE(args)), out);
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) throw type_error(full_name_ + " keywords must be strings");
      bind_keyword(key, value, out);
    }
  }
  finish(out);
}

void Signature::bind_keyword(PyObject* key, PyObject* value, PyObject** out) const {
  // Keyword names written in the caller's source are interned, as are ours.
  std::size_t i = 0;
  while (i < params_.size() && params_[i].interned != key) ++i;
  std::string_view name;
  // An identity miss does not mean an unknown name, since a key built at run time may not be
  // interned. The names are then compared as text.
  if (i == params_.size()) {
    Py_ssize_t len = 0;
    const char* k = PyUnicode_AsUTF8AndSize(key, &len);
    if (k == nullptr) throw_current();
    name = std::string_view(k, static_cast<std::size_t>(len));
    i = 0;
    while (i < params_.size() && params_[i].name != name) ++i;
  } else {
    name = params_[i].name;
  }
  if (i < params_.size()) {
    if (params_[i].kind == Param::Kind::kPositionalOnly) {
      throw type_error(full_name_ + " got some positional-only arguments passed as keyword arguments: '" +
                       std::string(name) + "'");
    }
    // An explicit None still fills its slot here, as absent_none runs only in finish. Giving a
    // parameter None by position and again by keyword is therefore a duplicate.
    if (out[i] != nullptr) {
      throw type_error(full_name_ + " got multiple values for argument '" + std::string(name) + "'");
    }
    out[i] = value;
    return;
  }
  throw type_error(full_name_ + " got an unexpected keyword argument '" + std::string(name) + "'");
}

void Signature::finish(PyObject** out) const {
  absent_none(out, params_.size());
  std::vector<std::string> missing_positional, missing_keyword;
  for (std::size_t i = 0; i < params_.size(); ++i) {
    if (out[i] == nullptr && !params_[i].has_default) {
      (params_[i].kind == Param::Kind::kKeywordOnly ? missing_keyword : missing_positional).push_back(params_[i].name);
    }
  }
  if (!missing_positional.empty()) {
    throw type_error(full_name_ + " missing " + plural(missing_positional.size(), "required positional argument") +
                     ": " + quoted_list(missing_positional));
  }
  if (!missing_keyword.empty()) {
    throw type_error(full_name_ + " missing " + plural(missing_keyword.size(), "required keyword-only argument") +
                     ": " + quoted_list(missing_keyword));
  }
}

std::string constructor_text_signature(const char* class_doc) {
  std::string_view doc(class_doc);
  std::size_t open = doc.find('(');
  if (open == std::string_view::npos) panic("constructor docstring without a text signature");
  // Keeps everything from the parenthesis on, the rest of the docstring included, because the
  // Signature constructor reads no further than the first line.
  return "__new__" + std::string(doc.substr(open));
}

}  // namespace orv::py
