// Binding and conversion probes: each function echoes what the binder and
// the converters made of its arguments.
#include <cstdint>
#include <string>
#include <vector>

#include "core/convert.h"
#include "core/function.h"
#include "core/list_arguments.h"
#include "testext/probes.h"

namespace orv::py::testext {
namespace {

// Each probe reads its bound argument slots, sends them through one converter or extractor of the
// binding core and returns the result, so a Python test can compare what went in with what came
// out. A declaration constant ties a C++ function to its Python name and signature text. The
// method table turns those constants into method definitions, and add_argument_probes puts them on
// the module. A slot that was bound to nothing is a null pointer, which the echo probe shows as a
// marker string.
Ref bound_or_marker(PyObject* o) { return o != nullptr ? Ref::borrow(o) : to_python("<absent>"); }

// A tuple of what each parameter was bound to.
Ref echo(PyObject*, Args& a) {
  Ref t = take(PyTuple_New(static_cast<Py_ssize_t>(a.size())));
  for (std::size_t i = 0; i < a.size(); ++i) {
    // PyTuple_SET_ITEM takes over the reference, hence release(); keeping the Ref as owner too
    // would drop the object twice.
    PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(i), bound_or_marker(a.raw(i)).release());
  }
  return t;
}

// Widens the elements to 64 bits first, so one list conversion serves narrower unsigned types.
// 4294967295 from a u32 list comes back unchanged.
template <class T>
Ref int_list(const std::vector<T>& v) {
  return to_python(std::vector<std::uint64_t>(v.begin(), v.end()));
}

// The kind text picks the C++ type, and slot 1 is converted only in the matching branch. An
// unknown kind therefore raises the value error without the value being looked at.
Ref convert(PyObject*, Args& a) {
  std::string kind(a.get<std::string_view>(0));
  constexpr std::size_t v = 1;
  if (kind == "u64") return to_python(a.get<std::uint64_t>(v));
  if (kind == "u32") return to_python(a.get<std::uint32_t>(v));
  if (kind == "u16") return to_python(a.get<std::uint16_t>(v));
  if (kind == "u8") return to_python(a.get<std::uint8_t>(v));
  if (kind == "i64") return to_python(a.get<std::int64_t>(v));
  if (kind == "i32") return to_python(a.get<std::int32_t>(v));
  if (kind == "f64") return to_python(a.get<double>(v));
  if (kind == "bool") return to_python(a.get<bool>(v));
  if (kind == "str") return to_python(a.get<std::string>(v));
  if (kind == "bytes") return bytes(a.get<Bytes>(v));
  if (kind == "bytevec") {
    std::vector<std::uint8_t> b = a.get<std::vector<std::uint8_t>>(v);
    // Uses bytes() like the "bytes" branch, so the two kinds differ in the C++ type they convert
    // to and not in the form of the result.
    return bytes(b);
  }
  if (kind == "str_list") return to_python(a.get<std::vector<std::string>>(v));
  if (kind == "u32_list") return int_list(a.get<std::vector<std::uint32_t>>(v));
  if (kind == "bytes_list") {
    std::vector<std::vector<std::uint8_t>> items = a.get<std::vector<std::vector<std::uint8_t>>>(v);
    Ref list = take(PyList_New(0));
    // PyList_Append adds a reference of its own, so the temporary bytes object may go at the end
    // of the statement.
    for (const auto& b : items) check(PyList_Append(list.get(), bytes(b).get()));
    return list;
  }
  // Returns the object inside the converted view with a new reference, not a rebuilt dict.
  if (kind == "dict") return Ref::borrow(a.get<Dict>(v).obj);
  if (kind == "list") return Ref::borrow(a.get<List>(v).obj);
  if (kind == "path") return to_python(a.get<FsPath>(v).path);
  if (kind == "opt_u32") return to_python(a.get<std::optional<std::uint32_t>>(v));
  throw value_error("unknown conversion " + kind);
}

// Optional parameters: None counts as absent where the default is None.
Ref optional_u32(PyObject*, Args& a) {
  std::optional<std::uint32_t> x = a.get<std::optional<std::uint32_t>>(0);
  // The fallback 7 repeats the y=7 of the signature text, so change both together.
  // optional_probe() gives ("<absent>", 7).
  std::uint32_t y = a.get_or<std::uint32_t>(1, 7);
  Ref t = take(PyTuple_New(2));
  PyTuple_SET_ITEM(t.get(), 0, (x ? to_python(*x) : to_python("<absent>")).release());
  PyTuple_SET_ITEM(t.get(), 1, to_python(y).release());
  return t;
}

Ref signatures(PyObject*, Args& a) {
  Ref list = take(PyList_New(0));
  for (Ref& d : extract_signatures_argument(a.raw(0))) check(PyList_Append(list.get(), d.get()));
  return list;
}

// Makes one (name, description, input_schema) tuple per extracted tool, in the order the extractor
// yields them.
Ref tools(PyObject*, Args& a) {
  Ref list = take(PyList_New(0));
  for (const Tool& t : extract_tools_argument(a.raw(0))) {
    Ref item = take(PyTuple_New(3));
    PyTuple_SET_ITEM(item.get(), 0, to_python(t.name).release());
    PyTuple_SET_ITEM(item.get(), 1, to_python(t.description).release());
    PyTuple_SET_ITEM(item.get(), 2, to_python(t.input_schema).release());
    check(PyList_Append(list.get(), item.get()));
  }
  return list;
}

Ref tag_groups(PyObject*, Args& a) {
  Ref list = take(PyList_New(0));
  for (const auto& group : extract_tag_groups_argument(a.raw(0))) check(PyList_Append(list.get(), to_python(group).get()));
  return list;
}

Ref scope_names(PyObject*, Args& a) {
  return to_python(non_empty_names(a.get<std::vector<std::string>>(0)));
}

// Has no return statement because the throw is the only way out.
Ref scope_error(PyObject*, Args& a) {
  throw scope_filter_error(a.get<std::string_view>(0), a.get<std::string_view>(1));
}

// The signature text is the one place in the declaration where parameters and defaults are
// written. The line with "--" ends the signature in CPython's docstring convention.
const FunctionDecl kBind{"bind_probe", "bind_probe(a, b=None, *, c, d=0)\n--\n\nEchoes the bound arguments.", echo};
const FunctionDecl kPositionalOnly{"posonly_probe", "posonly_probe(a, /, b=None)\n--\n\nEchoes the bound arguments.",
                                   echo};
const FunctionDecl kNoArgs{"noargs_probe", "noargs_probe()\n--\n\nTakes nothing.", echo};
const FunctionDecl kRequired{"required_probe", "required_probe(a, b, c, *, d, e)\n--\n\nAll required.", echo};
const FunctionDecl kConvert{"convert", "convert(kind, value)\n--\n\nConverts value as kind and returns it.", convert};
const FunctionDecl kOptional{"optional_probe", "optional_probe(x=None, y=7)\n--\n\nOptional integers.", optional_u32};
const FunctionDecl kSignatures{"signatures_probe", "signatures_probe(signatures)\n--\n\n", signatures};
const FunctionDecl kTools{"tools_probe", "tools_probe(tools)\n--\n\n", tools};
const FunctionDecl kTagGroups{"tag_groups_probe", "tag_groups_probe(tag_groups_all=[])\n--\n\n", tag_groups};
const FunctionDecl kScopeNames{"scope_names_probe", "scope_names_probe(names)\n--\n\n", scope_names};
const FunctionDecl kScopeError{"scope_error_probe", "scope_error_probe(kind, key)\n--\n\n", scope_error};

// There is no end marker because the loop below uses the array's own length; a sentinel would be
// handed to add_function as well.
PyMethodDef argument_functions[] = {
    function<kBind>(),      function<kPositionalOnly>(), function<kNoArgs>(),     function<kRequired>(),
    function<kConvert>(),   function<kOptional>(),       function<kSignatures>(), function<kTools>(),
    function<kTagGroups>(), function<kScopeNames>(),     function<kScopeError>(),
};

}  // namespace

void add_argument_probes(ModuleBuilder& m) {
  for (PyMethodDef& def : argument_functions) m.add_function(def);
}

}  // namespace orv::py::testext
