// Readers of the configuration and signature dicts.
#include <string>

#include "compute/compute_error.h"
#include "core/convert.h"
#include "core/error_envelopes.h"
#include "core/list_arguments.h"
#include "dazade/dazade_family.h"

namespace orv::py::dazade {

namespace core = orv::dazade;

// Turns the Python configuration and signature dicts into core structs, and core errors into the
// two Python SDK error kinds. The config readers start from a default struct and overwrite just
// the keys that are present, so None or an empty dict gives the defaults. Signature reading is
// split in two: signature_dicts checks the argument's shape first, and read_signatures opens the
// dicts later, which lets a caller place its own checks between the two steps.
Error dazade_error(const core::DazaDeError& e) { return dazade_sdk_error(e.kind, e.message); }
Error deck_error(const core::DazaDeError& e) { return deck_sdk_error(e.kind, e.message); }

std::string hex_id(uint64_t v) { return orv::compute::hex_u64(v); }

PyObject* dict_lookup(PyObject* dict, const char* key) {
  Ref k = take(PyUnicode_FromString(key));
  PyObject* v = PyDict_GetItemWithError(dict, k.get());
  // A null result means either an absent key or a failed lookup, and the pending Python error
  // tells them apart. The value returned below is borrowed: it lives as long as the dict keeps it.
  if (v == nullptr && PyErr_Occurred()) throw Error::fetch();
  return v;
}

namespace {

// Converts to u64 or raises `make(kind, "<key> must be int: <TypeName: text>")`.
template <class Make>
uint64_t u64_field(PyObject* v, const char* key, Make make) {
  try {
    return from_python<uint64_t>(v);
  } catch (Error& e) {
    // The original Python error survives as text inside the new message, while its type gives way
    // to the SDK error that make builds.
    throw make("invalid_config", std::string(key) + " must be int: " + error_text(e));
  }
}

}  // namespace

core::DazaDeConfig dazade_config_from_dict(PyObject* dict) {
  core::DazaDeConfig c;
  if (dict == nullptr || dict == Py_None) return c;
  auto make = [](std::string_view kind, const std::string& msg) { return dazade_sdk_error(kind, msg); };
  if (PyObject* v = dict_lookup(dict, "this_node")) c.this_node = u64_field(v, "this_node", make);
  if (PyObject* v = dict_lookup(dict, "tick_interval_ms")) {
    c.tick_interval = core::duration_from_ms(u64_field(v, "tick_interval_ms", make));
  }
  if (PyObject* v = dict_lookup(dict, "event_queue_capacity")) {
    c.event_queue_capacity = u64_field(v, "event_queue_capacity", make);
  }
  if (PyObject* v = dict_lookup(dict, "action_queue_capacity")) {
    c.action_queue_capacity = u64_field(v, "action_queue_capacity", make);
  }
  // Checked once after the last key is read, so the rules see the defaults and the given values
  // together.
  if (auto ok = core::validate_config(c); !ok) throw dazade_error(ok.error());
  return c;
}

core::DeckClientConfig deck_config_from_dict(PyObject* dict) {
  core::DeckClientConfig c;
  if (dict == nullptr || dict == Py_None) return c;
  auto make = [](std::string_view kind, const std::string& msg) { return deck_sdk_error(kind, msg); };
  if (PyObject* v = dict_lookup(dict, "snapshot_poll_interval_ms")) {
    c.snapshot_poll_interval_ms = u64_field(v, "snapshot_poll_interval_ms", make);
  }
  if (PyObject* v = dict_lookup(dict, "ice_signature_threshold")) {
    c.ice_signature_threshold = u64_field(v, "ice_signature_threshold", make);
  }
  return c;
}

core::OperatorSignature read_signature(PyObject* dict) {
  core::OperatorSignature s;
  PyObject* id = dict_lookup(dict, "operator_id");
  if (id == nullptr) throw deck_sdk_error("invalid_signature", "signature dict missing required key 'operator_id'");
  try {
    s.operator_id = from_python<uint64_t>(id);
  } catch (Error& e) {
    throw deck_sdk_error("invalid_signature", "operator_id must be int: " + error_text(e));
  }
  PyObject* sig = dict_lookup(dict, "signature");
  if (sig == nullptr) throw deck_sdk_error("invalid_signature", "signature dict missing required key 'signature'");
  // A str is refused up front with its own text, before the generic conversion to a byte vector
  // gets to see it.
  if (PyUnicode_Check(sig)) {
    throw deck_sdk_error("invalid_signature", "signature must be bytes: TypeError: expected bytes, found str");
  }
  try {
    s.signature = from_python<std::vector<uint8_t>>(sig);
  } catch (Error& e) {
    throw deck_sdk_error("invalid_signature", "signature must be bytes: " + error_text(e));
  }
  return s;
}

std::vector<Ref> signature_dicts(PyObject* list) {
  // The reader names the argument itself.
  return extract_signatures_argument(list ? list : Py_None);
}

std::vector<core::OperatorSignature> read_signatures(const std::vector<Ref>& dicts) {
  std::vector<core::OperatorSignature> out;
  out.reserve(dicts.size());
  // The first bad dict throws and the partly filled vector is dropped, so a caller gets the full
  // list or nothing.
  for (const Ref& d : dicts) out.push_back(read_signature(d.get()));
  return out;
}

}  // namespace orv::py::dazade
