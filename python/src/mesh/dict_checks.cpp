/*
 * Walks Python dicts field by field and throws at the first value of the wrong shape, range or
 * wording. The capability and filter checks return nothing and drop the numbers they convert,
 * while the requirement and scope checks hand back the dict to read, because a weight may be
 * clamped or a kind filled in. A missing key passes the shape and integer helpers; None also
 * passes the integer fields, but a dict or list field refuses it. A list of dicts takes two steps
 * in a fixed order: dict_items proves the shape, then each_item walks it with unchecked macros.
 */
#include "mesh/dict_checks.h"

#include <cmath>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/convert.h"
#include "core/error.h"

namespace orv::py::mesh {
namespace {

// Words are compared after ASCII lowering, so an entry with a capital letter here could never
// match.
constexpr std::string_view kModalities[] = {"text", "image",    "audio",    "video",   "code",
                                            "embedding", "tool-use", "tooluse", "tool_use"};

PyObject* item(PyObject* d, const char* key) { return PyDict_GetItemString(d, key); }

std::string quoted(std::string_view key) { return "\"" + std::string(key) + "\""; }

// Null means the key is absent and is not an error; callers test for it before descending. None is
// present but not a dict, so it throws.
PyObject* dict_field(PyObject* d, const char* key) {
  PyObject* v = item(d, key);
  if (v != nullptr && !PyDict_Check(v)) throw type_error("field " + quoted(key) + " must be a dict");
  return v;
}

PyObject* list_field(PyObject* d, const char* key) {
  PyObject* v = item(d, key);
  if (v != nullptr && !PyList_Check(v)) throw type_error("field " + quoted(key) + " must be a list");
  return v;
}

// A list of dicts under `key`.
void dict_items(PyObject* d, const char* key) {
  PyObject* list = list_field(d, key);
  if (list == nullptr) return;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    if (!PyDict_Check(PyList_GET_ITEM(list, i))) throw type_error(std::string(key) + " items must be dicts");
  }
}

void u32_field(PyObject* d, const char* key) {
  // The conversion is run only for the exception it throws on a bad value; the number itself is
  // dropped.
  if (PyObject* v = item(d, key); v != nullptr && v != Py_None) (void)from_python<uint32_t>(v);
}

void u32_fields(PyObject* d, std::initializer_list<const char*> keys) {
  for (const char* key : keys) u32_field(d, key);
}

// Each dict of a list already checked to hold dicts.
template <class F>
void each_item(PyObject* d, const char* key, F f) {
  // Needs dict_items to have passed for the same key: PyList_GET_SIZE does not check that it was
  // given a list.
  PyObject* list = item(d, key);
  if (list == nullptr) return;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) f(PyList_GET_ITEM(list, i));
}

void gpu_numbers(PyObject* gpu) { u32_fields(gpu, {"vram_gb", "compute_units", "tensor_cores", "fp16_tflops_x10"}); }

void modality_words(PyObject* d, const char* key) {
  PyObject* list = item(d, key);
  if (list == nullptr || !PyList_Check(list)) return;  // the reader names anything else
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    PyObject* w = PyList_GET_ITEM(list, i);
    // A non-string entry is passed over here, so only strings can raise the modality error.
    if (!PyUnicode_Check(w)) continue;
    std::string word(to_str_view(w));
    // Only A to Z change, so "Tool_Use" becomes "tool_use" and matches, while bytes of non-ASCII
    // letters stay as they are. The error below shows the lowered word.
    for (char& c : word) c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    bool known = false;
    for (auto m : kModalities) known = known || word == m;
    if (!known) {
      throw value_error("Invalid modality: " + word +
                        ". Use one of: text, image, audio, video, code, embedding, tool-use");
    }
  }
}

// A text as a string literal shows it, quotes included.
std::string literal(std::string_view s) {
  std::string out = "\"";
  // Reading bytes as unsigned keeps UTF-8 bytes of 0x80 and above out of the control range; as
  // negative chars they would pass the c < 0x20 test and be escaped.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

}  // namespace

void check_capability_dict(PyObject* caps) {
  if (PyObject* hw = dict_field(caps, "hardware")) {
    u32_fields(hw, {"cpu_cores", "cpu_threads", "memory_gb", "network_gbps"});
    // Storage is the one 64-bit field: 5000000000 fits here but exceeds the 32-bit maximum of
    // 4294967295.
    if (PyObject* v = item(hw, "storage_gb"); v != nullptr && v != Py_None) (void)from_python<uint64_t>(v);
    if (PyObject* gpu = dict_field(hw, "gpu")) gpu_numbers(gpu);
    // The shape of the whole list is settled before any number is read, so a non-dict at the end
    // is reported ahead of a bad vram_gb in the first entry.
    dict_items(hw, "additional_gpus");
    each_item(hw, "additional_gpus", gpu_numbers);
    dict_items(hw, "accelerators");
    each_item(hw, "accelerators", [](PyObject* a) { u32_fields(a, {"memory_gb", "tops_x10"}); });
  }
  if (PyObject* sw = dict_field(caps, "software")) {
    list_field(sw, "runtimes");
    list_field(sw, "frameworks");
    list_field(sw, "drivers");
  }
  if (PyObject* limits = dict_field(caps, "limits")) {
    u32_fields(limits, {"max_concurrent_requests", "max_tokens_per_request", "rate_limit_rpm", "max_batch_size",
                        "max_input_bytes", "max_output_bytes"});
  }
  dict_items(caps, "models");
  each_item(caps, "models", [](PyObject* m) {
    u32_fields(m, {"parameters_b_x10", "context_length", "tokens_per_sec"});
    modality_words(m, "modalities");
  });
  dict_items(caps, "tools");
  each_item(caps, "tools", [](PyObject* t) { u32_field(t, "estimated_time_ms"); });
}

void check_filter_dict(PyObject* f) {
  for (const char* key : {"min_memory_gb", "min_vram_gb", "min_context_length"}) u32_field(f, key);
  modality_words(f, "require_modalities");
}

Ref checked_requirement_dict(PyObject* r) {
  if (PyObject* f = dict_field(r, "filter")) check_filter_dict(f);
  // The copy is shallow: weights are replaced in it without touching the caller's dict, but a
  // nested filter is still the same object in both.
  Ref copy = take(PyDict_Copy(r));
  for (const char* key : {"prefer_more_memory", "prefer_more_vram", "prefer_faster_inference", "prefer_loaded_models"}) {
    PyObject* v = item(r, key);
    if (v == nullptr) continue;
    double x = PyFloat_AsDouble(v);
    // PyFloat_AsDouble returns -1.0 on failure, which is also a valid weight, so the error
    // indicator decides. A real -1.0 goes on and is clamped to 0.0; None fails here as not a
    // number.
    if (x == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      throw type_error("capability requirement weight " + quoted(key) + " must be a number");
    }
    if (!std::isfinite(x)) {
      const char* shown = std::isnan(x) ? "NaN" : x > 0 ? "inf" : "-inf";
      throw value_error("capability requirement weight " + quoted(key) + " must be finite, got " + shown +
                        "; finite values outside [0.0, 1.0] are clamped, but nan and inf have no meaningful clamp");
    }
    // 1.5 becomes 1.0 and -0.2 becomes 0.0. A value in between is rounded to single precision, so
    // 0.1 is stored as about 0.10000000149.
    const float w = x < 0.0 ? 0.0f : x > 1.0 ? 1.0f : static_cast<float>(x);
    Ref value = take(PyFloat_FromDouble(w));
    check(PyDict_SetItemString(copy.get(), key, value.get()));
  }
  return copy;
}

Ref checked_scope_dict(PyObject* s) {
  PyObject* k = item(s, "kind");
  if (k == nullptr) {
    // No kind is the scope any.
    Ref copy = take(PyDict_Copy(s));
    Ref any = take(PyUnicode_FromString("any"));
    check(PyDict_SetItemString(copy.get(), "kind", any.get()));
    return copy;
  }
  const std::string kind(to_str_view(k));
  static constexpr std::string_view kKinds[] = {"any",    "global_only", "globalOnly", "same_subnet", "sameSubnet",
                                                "tenant", "tenants",     "region",     "regions"};
  bool known = false;
  for (auto w : kKinds) known = known || kind == w;
  if (!known) {
    throw value_error("unknown scope filter kind " + literal(kind) +
                      "; expected one of: any, global_only, same_subnet, tenant, tenants, region, regions");
  }
  // The key that holds the names is spelled like the kind itself, so one word fills both places in
  // the message. The lambda returns the error and the caller throws it.
  auto refuse = [&]() {
    return value_error("scope filter {'kind': '" + kind + "'} requires a non-empty '" + kind +
                       "'; refusing to widen the query to the whole mesh");
  };
  if (kind == "tenant" || kind == "region") {
    PyObject* v = item(s, kind.c_str());
    if (v == nullptr || to_str_view(v).empty()) throw refuse();
  } else if (kind == "tenants" || kind == "regions") {
    PyObject* v = item(s, kind.c_str());
    bool any = false;
    if (v != nullptr) {
      // One non-empty name is enough: ["", "a"] passes, while [] and [""] are refused. Empty names
      // are not removed from the dict.
      for (const std::string& t : from_python<std::vector<std::string>>(v)) any = any || !t.empty();
    }
    if (!any) throw refuse();
  }
  // Nothing had to be filled in, so the caller's own dict is handed back instead of a copy.
  return Ref::borrow(s);
}

}  // namespace orv::py::mesh
