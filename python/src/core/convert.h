// Conversions between Python objects and C++ values.
//
// from_python<T>(obj) converts one argument or throws py::Error with the
// interpreter's or the binding's text; the argument-name note is added by the
// caller (Args::get). to_python(x) builds a new object. All of it runs with
// the interpreter lock held.
//
// Accepted forms:
//   unsigned 64-bit   int or any object with __index__ (TypeError otherwise,
//                     the interpreter's OverflowError when negative or too big)
//   unsigned 32/16/8  as above through a C long, then OverflowError "out of
//   and signed 32/16/8 range integral type conversion attempted" outside the
//                     width
//   double            float, or whatever float() accepts (None refused)
//   bool              True/False, or a NumPy boolean scalar
//   std::string(_view) str or subclass (the view borrows the object's UTF-8)
//   Bytes             bytes or subclass, borrowed
//   std::vector<uint8_t>  bytes or bytearray copied, or a sequence of 0..255
//   std::vector<T>    any sequence (also one registered as
//                     collections.abc.Sequence) but a str, which is refused
//                     with "Can't extract `str` to `Vec`"
//   std::optional<T>  None gives nullopt
//   Dict, List        dict / list or subclass, borrowed
//   Object            anything, borrowed
//   FsPath            through os.fspath, which must give a str without NUL
//   PathText          a str without NUL (a path argument that takes str only)
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/python.h"
#include "core/ref.h"

namespace orv::py {

using Bytes = std::span<const std::uint8_t>;
struct Dict {
  PyObject* obj;
};
struct List {
  PyObject* obj;
};
struct Object {
  PyObject* obj;
};
struct FsPath {
  std::string path;
};
struct PathText {
  std::string text;
};

inline constexpr const char* kStrAsListText = "Can't extract `str` to `Vec`";
inline constexpr const char* kOutOfRangeText = "out of range integral type conversion attempted";

ORV_PY_API std::uint64_t to_u64(PyObject* obj);
ORV_PY_API std::int64_t to_i64(PyObject* obj);
// Through a C long, then the width check.
ORV_PY_API long to_c_long(PyObject* obj);
ORV_PY_API double to_f64(PyObject* obj);
ORV_PY_API bool to_bool(PyObject* obj);
ORV_PY_API std::string_view to_str_view(PyObject* obj);
ORV_PY_API Bytes to_bytes(PyObject* obj);
ORV_PY_API std::vector<std::uint8_t> to_byte_vec(PyObject* obj);
ORV_PY_API FsPath to_fs_path(PyObject* obj);
ORV_PY_API PathText to_path_text(PyObject* obj);

// Steps every list extraction shares: a str is refused, a non-sequence gets
// the not-an-instance TypeError naming 'Sequence'.
ORV_PY_API void check_sequence(PyObject* obj);
// How many items to reserve room for: the size of a list or tuple, the
// reported length of another sequence up to a small bound (a hostile
// __len__ must not size an allocation), or 0 when the object cannot tell.
ORV_PY_API std::size_t length_hint(PyObject* obj) noexcept;

// Calls f(item) for each item of a checked sequence; the first failure (of
// f or of the iteration) propagates.
template <class F>
void for_each_item(PyObject* seq, F&& f) {
  check_sequence(seq);
  Ref it = take(PyObject_GetIter(seq));
  while (PyObject* item = PyIter_Next(it.get())) {
    Ref owned = Ref::steal(item);
    f(owned.get());
  }
  if (PyErr_Occurred()) throw_current();
}

template <class T>
struct Convert;

template <class T>
T from_python(PyObject* obj) {
  return Convert<T>::from(obj);
}

template <>
struct Convert<std::uint64_t> {
  static std::uint64_t from(PyObject* o) { return to_u64(o); }
};
template <>
struct Convert<std::int64_t> {
  static std::int64_t from(PyObject* o) { return to_i64(o); }
};

template <class T>
struct ConvertNarrow {
  static T from(PyObject* o) {
    long v = to_c_long(o);
    if (v < static_cast<long>(std::numeric_limits<T>::min()) || v > static_cast<long>(std::numeric_limits<T>::max())) {
      throw overflow_error(kOutOfRangeText);
    }
    return static_cast<T>(v);
  }
};
template <>
struct Convert<std::uint32_t> : ConvertNarrow<std::uint32_t> {};
template <>
struct Convert<std::uint16_t> : ConvertNarrow<std::uint16_t> {};
template <>
struct Convert<std::uint8_t> : ConvertNarrow<std::uint8_t> {};
template <>
struct Convert<std::int32_t> : ConvertNarrow<std::int32_t> {};
template <>
struct Convert<std::int16_t> : ConvertNarrow<std::int16_t> {};
template <>
struct Convert<std::int8_t> : ConvertNarrow<std::int8_t> {};

template <>
struct Convert<double> {
  static double from(PyObject* o) { return to_f64(o); }
};
template <>
struct Convert<bool> {
  static bool from(PyObject* o) { return to_bool(o); }
};
template <>
struct Convert<std::string_view> {
  static std::string_view from(PyObject* o) { return to_str_view(o); }
};
template <>
struct Convert<std::string> {
  static std::string from(PyObject* o) { return std::string(to_str_view(o)); }
};
template <>
struct Convert<Bytes> {
  static Bytes from(PyObject* o) { return to_bytes(o); }
};
template <>
struct Convert<std::vector<std::uint8_t>> {
  static std::vector<std::uint8_t> from(PyObject* o) { return to_byte_vec(o); }
};
template <>
struct Convert<FsPath> {
  static FsPath from(PyObject* o) { return to_fs_path(o); }
};
template <>
struct Convert<PathText> {
  static PathText from(PyObject* o) { return to_path_text(o); }
};
template <>
struct Convert<Dict> {
  static Dict from(PyObject* o) {
    if (!PyDict_Check(o)) throw not_instance_error(o, "dict");
    return Dict{o};
  }
};
template <>
struct Convert<List> {
  static List from(PyObject* o) {
    if (!PyList_Check(o)) throw not_instance_error(o, "list");
    return List{o};
  }
};
template <>
struct Convert<Object> {
  static Object from(PyObject* o) { return Object{o}; }
};
template <>
struct Convert<Ref> {
  static Ref from(PyObject* o) { return Ref::borrow(o); }
};

template <class T>
struct Convert<std::optional<T>> {
  static std::optional<T> from(PyObject* o) {
    if (o == nullptr || o == Py_None) return std::nullopt;
    return Convert<T>::from(o);
  }
};

template <class T>
struct Convert<std::vector<T>> {
  static std::vector<T> from(PyObject* o) {
    std::vector<T> out;
    check_sequence(o);
    out.reserve(length_hint(o));
    for_each_item(o, [&](PyObject* item) { out.push_back(Convert<T>::from(item)); });
    return out;
  }
};

// Results.
inline Ref none() { return Ref::borrow(Py_None); }
inline Ref to_python(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
inline Ref to_python(std::uint64_t v) { return take(PyLong_FromUnsignedLongLong(v)); }
inline Ref to_python(std::uint32_t v) { return take(PyLong_FromUnsignedLong(v)); }
inline Ref to_python(std::uint16_t v) { return take(PyLong_FromUnsignedLong(v)); }
inline Ref to_python(std::uint8_t v) { return take(PyLong_FromUnsignedLong(v)); }
inline Ref to_python(std::int64_t v) { return take(PyLong_FromLongLong(v)); }
inline Ref to_python(std::int32_t v) { return take(PyLong_FromLong(v)); }
inline Ref to_python(double v) { return take(PyFloat_FromDouble(v)); }
// Text must be UTF-8; invalid input raises UnicodeDecodeError.
inline Ref to_python(std::string_view v) {
  return take(PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size())));
}
inline Ref to_python(const std::string& v) { return to_python(std::string_view(v)); }
inline Ref to_python(const char* v) { return to_python(std::string_view(v)); }
inline Ref to_python(Ref v) { return v; }
inline Ref bytes(Bytes v) {
  return take(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data()), static_cast<Py_ssize_t>(v.size())));
}
// A list of ints in the same order (node ids and the like).
ORV_PY_API Ref to_python(const std::vector<std::uint64_t>& ids);
ORV_PY_API Ref to_python(const std::vector<std::string>& texts);
template <class T>
Ref to_python(const std::optional<T>& v) {
  return v ? to_python(*v) : none();
}

}  // namespace orv::py
