#include "core/convert.h"

#include <algorithm>
#include <cstring>

namespace orv::py {
namespace {

Ref index_of(PyObject* obj) {
  if (PyLong_Check(obj)) return Ref::borrow(obj);
  return take(PyNumber_Index(obj));
}

bool is_numpy_bool(PyObject* obj) {
  const char* name = Py_TYPE(obj)->tp_name;
  return std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0;
}

// collections.abc.Sequence, imported once and kept for the process.
PyObject* sequence_abc() {
  static PyObject* abc = nullptr;
  if (abc == nullptr) {
    Ref module = take(PyImport_ImportModule("collections.abc"));
    abc = take(PyObject_GetAttrString(module.get(), "Sequence")).release();
  }
  return abc;
}

std::string path_without_nul(std::string_view text) {
  // The system's path calls end the name at the first NUL, so such a path
  // would name another file: refused as Python's own path functions do.
  if (text.find('\0') != std::string_view::npos) throw value_error("embedded null byte");
  return std::string(text);
}

}  // namespace

std::uint64_t to_u64(PyObject* obj) {
  Ref v = index_of(obj);
  unsigned long long r = PyLong_AsUnsignedLongLong(v.get());
  if (r == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_current();
  return r;
}

std::int64_t to_i64(PyObject* obj) {
  Ref v = index_of(obj);
  long long r = PyLong_AsLongLong(v.get());
  if (r == -1 && PyErr_Occurred()) throw_current();
  return r;
}

long to_c_long(PyObject* obj) {
  Ref v = index_of(obj);
  long r = PyLong_AsLong(v.get());
  if (r == -1 && PyErr_Occurred()) throw_current();
  return r;
}

double to_f64(PyObject* obj) {
  if (PyFloat_CheckExact(obj)) return PyFloat_AS_DOUBLE(obj);
  double r = PyFloat_AsDouble(obj);
  if (r == -1.0 && PyErr_Occurred()) throw_current();
  return r;
}

bool to_bool(PyObject* obj) {
  if (obj == Py_True) return true;
  if (obj == Py_False) return false;
  if (is_numpy_bool(obj)) return check(PyObject_IsTrue(obj)) != 0;
  throw not_instance_error(obj, "bool");
}

std::string_view to_str_view(PyObject* obj) {
  if (!PyUnicode_Check(obj)) throw not_instance_error(obj, "str");
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(obj, &len);
  if (s == nullptr) throw_current();
  return {s, static_cast<std::size_t>(len)};
}

Bytes to_bytes(PyObject* obj) {
  if (!PyBytes_Check(obj)) throw not_instance_error(obj, "bytes");
  return {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(obj)), static_cast<std::size_t>(PyBytes_GET_SIZE(obj))};
}

std::vector<std::uint8_t> to_byte_vec(PyObject* obj) {
  if (PyBytes_Check(obj)) {
    Bytes b = to_bytes(obj);
    return {b.begin(), b.end()};
  }
  if (PyByteArray_Check(obj)) {
    auto* p = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(obj));
    return {p, p + PyByteArray_GET_SIZE(obj)};
  }
  std::vector<std::uint8_t> out;
  check_sequence(obj);
  out.reserve(length_hint(obj));
  for_each_item(obj, [&](PyObject* item) { out.push_back(Convert<std::uint8_t>::from(item)); });
  return out;
}

FsPath to_fs_path(PyObject* obj) {
  Ref path = take(PyOS_FSPath(obj));
  if (!PyUnicode_Check(path.get())) throw not_instance_error(path.get(), "str");
  return FsPath{path_without_nul(to_str_view(path.get()))};
}

PathText to_path_text(PyObject* obj) { return PathText{path_without_nul(to_str_view(obj))}; }

void check_sequence(PyObject* obj) {
  if (PyUnicode_Check(obj)) throw type_error(kStrAsListText);
  if (PySequence_Check(obj)) return;
  if (check(PyObject_IsInstance(obj, sequence_abc())) == 1) return;
  throw not_instance_error(obj, "Sequence");
}

std::size_t length_hint(PyObject* obj) noexcept {
  // A list or tuple holds its items already, so its size is safe to reserve.
  // Any other sequence reports whatever its __len__ says, which may be far
  // beyond what it yields: trust it only up to a modest bound and let the
  // result grow past that as items actually arrive.
  constexpr Py_ssize_t kMaxTrustedHint = 4096;
  if (PyList_Check(obj)) return static_cast<std::size_t>(PyList_GET_SIZE(obj));
  if (PyTuple_Check(obj)) return static_cast<std::size_t>(PyTuple_GET_SIZE(obj));
  Py_ssize_t n = PyObject_Size(obj);
  if (n < 0) {
    PyErr_Clear();
    return 0;
  }
  return static_cast<std::size_t>(std::min(n, kMaxTrustedHint));
}

Ref to_python(const std::vector<std::uint64_t>& ids) {
  Ref list = take(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), to_python(ids[i]).release());
  }
  return list;
}

Ref to_python(const std::vector<std::string>& texts) {
  Ref list = take(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), to_python(texts[i]).release());
  }
  return list;
}

}  // namespace orv::py
