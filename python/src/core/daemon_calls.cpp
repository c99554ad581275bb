/*
 * Calls into Python daemon objects and turns what comes back into C++ values, with Python failures
 * handed over as text. process_outputs reports the first bad element as an error and drops what it
 * gathered, call_restore returns its failure to the caller, and call_snapshot prints its failure
 * and yields nothing. The two calls check that the interpreter is usable before they take its
 * lock, while process_outputs and optional_attribute take no lock themselves.
 */
#include "core/daemon_calls.h"

#include <cstdio>

#include "core/convert.h"
#include "core/gil.h"

namespace orv::py {

void stderr_line(const std::string& text) {
  // Text and newline go out in one fwrite, so a line is not split between two calls when several
  // threads write.
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

Ref optional_attribute(PyObject* obj, const char* name) {
  PyObject* v = PyObject_GetAttrString(obj, name);
  if (v == nullptr) {
    PyErr_Clear();
    return Ref();
  }
  Ref r = Ref::steal(v);
  if (v == Py_None) return Ref();
  return r;
}

Result<std::vector<std::vector<uint8_t>>, std::string> process_outputs(PyObject* result,
                                                                       std::string_view not_iterable) {
  std::vector<std::vector<uint8_t>> outputs;
  auto element = [&](PyObject* item) -> std::optional<std::string> {
    try {
      outputs.push_back(to_byte_vec(item));
    } catch (Error& e) {
      return "process output element is not bytes: " + error_text(e);
    }
    return std::nullopt;
  };
  if (PyList_Check(result)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(result); ++i) {
      // Held: an element's conversion may run Python that shrinks the list.
      Ref item = Ref::borrow(PyList_GET_ITEM(result, i));
      if (auto bad = element(item.get())) return std::unexpected(*bad);
    }
    return outputs;
  }
  Ref it;
  try {
    it = take(PyObject_GetIter(result));
  } catch (Error& e) {
    return std::unexpected(std::string(not_iterable) + error_text(e));
  }
  for (;;) {
    PyObject* item = PyIter_Next(it.get());
    // A null item means either the end or an exception, and PyErr_Occurred tells them apart;
    // without that test a generator failing midway would pass as a shorter result.
    if (item == nullptr) {
      if (PyErr_Occurred()) {
        Error e = Error::fetch();
        return std::unexpected("iterating process output: " + error_text(e));
      }
      break;
    }
    Ref owned = Ref::steal(item);
    if (auto bad = element(item)) return std::unexpected(*bad);
  }
  return outputs;
}

std::optional<std::vector<uint8_t>> call_snapshot(PyObject* snapshot, std::string_view raised,
                                                  std::string_view not_bytes) {
  if (snapshot == nullptr || !interpreter_usable()) return std::nullopt;
  Gil gil;
  // Declared after gil so that it is destroyed first, dropping its reference while the lock is
  // still held.
  Ref r;
  try {
    r = take(PyObject_CallNoArgs(snapshot));
  } catch (Error& e) {
    stderr_line(std::string(raised) + error_text(e) + "; treating as None");
    return std::nullopt;
  }
  if (r.get() == Py_None) return std::nullopt;
  try {
    return to_byte_vec(r.get());
  } catch (Error& e) {
    stderr_line(std::string(not_bytes) + error_text(e) + "; treating as None");
    return std::nullopt;
  }
}

Result<void, std::string> call_restore(PyObject* restore, std::span<const uint8_t> state) {
  if (restore == nullptr) return {};
  if (!interpreter_usable()) return std::unexpected(std::string("restore raised: the interpreter is shutting down"));
  Gil gil;
  try {
    Ref arg = bytes(state);
    take(PyObject_CallOneArg(restore, arg.get()));
  } catch (Error& e) {
    return std::unexpected("restore raised: " + error_text(e));
  }
  return {};
}

}  // namespace orv::py
