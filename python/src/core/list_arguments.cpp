/*
 * Turns Python sequences into C++ vectors and prepares the names and the error of scope filters.
 * The extractors share one shape inside with_argument_note: check the sequence, reserve by the
 * length hint, convert item by item. A throw at any step therefore discards the partly filled
 * vector and picks up the argument's note on its way out.
 */
#include "core/list_arguments.h"

namespace orv::py {
namespace {

// Adds no note of its own; the caller's with_argument_note covers it.
std::vector<std::string> text_list(PyObject* obj) {
  std::vector<std::string> out;
  check_sequence(obj);
  out.reserve(length_hint(obj));
  for_each_item(obj, [&](PyObject* item) { out.emplace_back(to_str_view(item)); });
  return out;
}

}  // namespace

std::vector<Ref> extract_signatures_argument(PyObject* obj) {
  return with_argument_note("signatures", [&] {
    std::vector<Ref> out;
    check_sequence(obj);
    out.reserve(length_hint(obj));
    for_each_item(obj, [&](PyObject* item) {
      if (!PyDict_Check(item)) throw not_instance_error(item, "dict");
      out.push_back(Ref::borrow(item));
    });
    return out;
  });
}

std::vector<Tool> extract_tools_argument(PyObject* obj) {
  return with_argument_note("tools", [&] {
    std::vector<Tool> out;
    check_sequence(obj);
    out.reserve(length_hint(obj));
    for_each_item(obj, [&](PyObject* item) {
      if (!PyTuple_Check(item)) throw not_instance_error(item, "tuple");
      Py_ssize_t n = PyTuple_GET_SIZE(item);
      // Checked before any element is read, since PyTuple_GET_ITEM does no bounds check.
      if (n != 3) {
        throw value_error("expected tuple of length 3, but got tuple of length " + std::to_string(n));
      }
      Tool t;
      t.name = to_str_view(PyTuple_GET_ITEM(item, 0));
      PyObject* description = PyTuple_GET_ITEM(item, 1);
      // None leaves the description unset, while an empty str gives a set but empty one.
      if (description != Py_None) t.description = std::string(to_str_view(description));
      t.input_schema = to_str_view(PyTuple_GET_ITEM(item, 2));
      out.push_back(std::move(t));
    });
    return out;
  });
}

std::vector<std::vector<std::string>> extract_tag_groups_argument(PyObject* obj) {
  if (obj == nullptr) return {};
  return with_argument_note("tag_groups_all", [&] {
    std::vector<std::vector<std::string>> out;
    check_sequence(obj);
    out.reserve(length_hint(obj));
    // An empty inner sequence stays as an empty group: [["a"], []] gives two groups.
    for_each_item(obj, [&](PyObject* item) { out.push_back(text_list(item)); });
    return out;
  });
}

std::optional<std::vector<std::string>> non_empty_names(std::vector<std::string> names) {
  // Keeps the order and drops only zero-length names: {"a", "", "b"} becomes {"a", "b"}, {""}
  // gives nullopt, and a name of one space stays.
  std::erase_if(names, [](const std::string& n) { return n.empty(); });
  if (names.empty()) return std::nullopt;
  return names;
}

Error scope_filter_error(std::string_view kind, std::string_view key) {
  return value_error("scope filter {'kind': '" + std::string(kind) + "'} requires a non-empty '" + std::string(key) +
                     "'; refusing to widen the query to the whole mesh");
}

}  // namespace orv::py
