// The list-valued arguments whose extraction several classes share, and the
// scope-filter helpers of the mesh class.
//
// Each extractor refuses a str ("Can't extract `str` to `Vec`"), requires a
// sequence (else the not-an-instance TypeError naming 'Sequence'), converts
// the items in order and stops at the first failure; every error it raises
// carries the note "while processing '<argument>'".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/convert.h"
#include "core/error.h"
#include "core/py_class.h"
#include "core/python.h"
#include "core/ref.h"

namespace orv::py {

struct Tool {
  std::string name;
  std::optional<std::string> description;
  std::string input_schema;  // JSON text
};

// `signatures`: the dict objects (dict or subclass) themselves, in order.
ORV_PY_API std::vector<Ref> extract_signatures_argument(PyObject* obj);
// `tools`: tuples (or tuple subclasses) of (name: str, description: str or
// None, input schema: str); another length is a ValueError "expected tuple of
// length 3, but got tuple of length N".
ORV_PY_API std::vector<Tool> extract_tools_argument(PyObject* obj);
// `tag_groups_all`: a sequence of sequences of str; `obj` null (argument not
// given) gives no groups, while an explicit None is refused.
ORV_PY_API std::vector<std::vector<std::string>> extract_tag_groups_argument(PyObject* obj);

// Runs `body` and adds the note naming `argument` to an error it throws.
template <class F>
auto with_argument_note(std::string_view argument, F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (Error& e) {
    e.add_note(processing_note(argument));
    throw;
  }
}

// A list of copies of the values of instances of `cls` (each copied under a
// shared use), e.g. `predicates`.
template <class T>
std::vector<T> extract_instances_argument(PyObject* obj, const Class<T>& cls, std::string_view argument) {
  return with_argument_note(argument, [&] {
    std::vector<T> out;
    check_sequence(obj);
    out.reserve(length_hint(obj));
    for_each_item(obj, [&](PyObject* item) { out.push_back(*cls.borrow(item)); });
    return out;
  });
}

// The scope filter's list of names without its empty entries; nullopt when
// nothing remains.
ORV_PY_API std::optional<std::vector<std::string>> non_empty_names(std::vector<std::string> names);
// ValueError "scope filter {'kind': 'KIND'} requires a non-empty 'KEY';
// refusing to widen the query to the whole mesh".
ORV_PY_API Error scope_filter_error(std::string_view kind, std::string_view key);

}  // namespace orv::py
