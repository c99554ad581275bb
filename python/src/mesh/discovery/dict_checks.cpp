#include "mesh/discovery/dict_checks.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "behavior/capability_document.h"
#include "core/convert.h"
#include "core/error.h"
#include "mesh/discovery/capability_dicts.h"

namespace orv::py::mesh {
namespace {

// How one key of the capability dict is read. 16-bit fields are read as
// 32-bit ones; the reader saturates them.
enum class CapKind : uint8_t { U32, U64, Str, Bool, Names, Pairs, Modalities, Record, Records };

struct CapField {
  const char* key;
  CapKind kind;
  std::span<const CapField> record = {};  // Record, Records
};

constexpr CapField kGpu[] = {{"vendor", CapKind::Str},        {"model", CapKind::Str},        {"vram_gb", CapKind::U32},
                          {"compute_units", CapKind::U32}, {"tensor_cores", CapKind::U32}, {"fp16_tflops_x10", CapKind::U32}};
constexpr CapField kAccelerator[] = {
    {"kind", CapKind::Str}, {"model", CapKind::Str}, {"memory_gb", CapKind::U32}, {"tops_x10", CapKind::U32}};
constexpr CapField kHardware[] = {{"cpu_cores", CapKind::U32},
                               {"cpu_threads", CapKind::U32},
                               {"memory_gb", CapKind::U32},
                               {"gpu", CapKind::Record, kGpu},
                               {"additional_gpus", CapKind::Records, kGpu},
                               {"storage_gb", CapKind::U64},
                               {"network_gbps", CapKind::U32},
                               {"accelerators", CapKind::Records, kAccelerator}};
constexpr CapField kSoftware[] = {{"os", CapKind::Str},           {"os_version", CapKind::Str}, {"runtimes", CapKind::Pairs},
                               {"frameworks", CapKind::Pairs}, {"cuda_version", CapKind::Str}, {"drivers", CapKind::Pairs}};
constexpr CapField kModel[] = {{"model_id", CapKind::Str},         {"family", CapKind::Str},
                            {"parameters_b_x10", CapKind::U32}, {"context_length", CapKind::U32},
                            {"quantization", CapKind::Str},     {"modalities", CapKind::Modalities},
                            {"tokens_per_sec", CapKind::U32},   {"loaded", CapKind::Bool}};
constexpr CapField kTool[] = {{"tool_id", CapKind::Str},      {"name", CapKind::Str},           {"version", CapKind::Str},
                           {"input_schema", CapKind::Str}, {"output_schema", CapKind::Str},  {"requires", CapKind::Names},
                           {"estimated_time_ms", CapKind::U32}, {"stateless", CapKind::Bool}};
constexpr CapField kLimits[] = {{"max_concurrent_requests", CapKind::U32}, {"max_tokens_per_request", CapKind::U32},
                             {"rate_limit_rpm", CapKind::U32},          {"max_batch_size", CapKind::U32},
                             {"max_input_bytes", CapKind::U32},         {"max_output_bytes", CapKind::U32}};
constexpr CapField kCapabilities[] = {{"hardware", CapKind::Record, kHardware}, {"software", CapKind::Record, kSoftware},
                                   {"models", CapKind::Records, kModel},     {"tools", CapKind::Records, kTool},
                                   {"tags", CapKind::Names},                 {"limits", CapKind::Record, kLimits}};

std::string cap_quoted(std::string_view key) { return "\"" + std::string(key) + "\""; }

// The value under `key`, or nullptr when it is missing or None. A lookup
// that raises (a key's hash or comparison) raises here.
PyObject* cap_present(PyObject* dict, const char* key) {
  Ref k = take(PyUnicode_FromString(key));
  PyObject* v = PyDict_GetItemWithError(dict, k.get());
  if (v == nullptr && PyErr_Occurred()) throw_current();
  return v == Py_None ? nullptr : v;
}

Ref cap_names(const std::vector<std::string>& list) {
  Ref out = take(PyList_New(Py_ssize_t(list.size())));
  for (size_t i = 0; i < list.size(); ++i) PyList_SET_ITEM(out.get(), Py_ssize_t(i), to_python(list[i]).release());
  return out;
}

Ref cap_record(PyObject* dict, std::span<const CapField> fields);

Ref cap_value(PyObject* v, const CapField& f) {
  switch (f.kind) {
    case CapKind::U32:
      return to_python(from_python<uint32_t>(v));
    case CapKind::U64:
      return to_python(from_python<uint64_t>(v));
    case CapKind::Str:
      return to_python(from_python<std::string_view>(v));
    case CapKind::Bool:
      return to_python(from_python<bool>(v));
    case CapKind::Names:
      return cap_names(from_python<std::vector<std::string>>(v));
    case CapKind::Modalities: {
      auto words = from_python<std::vector<std::string>>(v);
      for (const std::string& w : words) (void)modality_from_word(w);
      return cap_names(words);
    }
    case CapKind::Pairs: {
      if (!PyList_Check(v)) throw type_error("field " + cap_quoted(f.key) + " must be a list");
      Ref out = take(PyList_New(0));
      for_each_item(v, [&](PyObject* item) {
        Ref pair = cap_names(from_python<std::vector<std::string>>(item));
        check(PyList_Append(out.get(), pair.get()));
      });
      return out;
    }
    case CapKind::Record:
      if (!PyDict_Check(v)) throw type_error("field " + cap_quoted(f.key) + " must be a dict");
      return cap_record(v, f.record);
    case CapKind::Records: {
      if (!PyList_Check(v)) throw type_error("field " + cap_quoted(f.key) + " must be a list");
      Ref out = take(PyList_New(0));
      for_each_item(v, [&](PyObject* item) {
        if (!PyDict_Check(item)) throw type_error(std::string(f.key) + " items must be dicts");
        Ref r = cap_record(item, f.record);
        check(PyList_Append(out.get(), r.get()));
      });
      return out;
    }
  }
  return Ref::borrow(Py_None);
}

// The known keys of `dict`, in the order of `fields` (depth first), each
// converted; absent and None keys are left out.
Ref cap_record(PyObject* dict, std::span<const CapField> fields) {
  Ref out = take(PyDict_New());
  for (const CapField& f : fields) {
    PyObject* v = cap_present(dict, f.key);
    if (v == nullptr) continue;
    Ref converted = cap_value(v, f);
    check(PyDict_SetItemString(out.get(), f.key, converted.get()));
  }
  return out;
}

}  // namespace

Ref capability_document(PyObject* caps) { return cap_record(caps, kCapabilities); }

void check_capability_dict(PyObject* caps) { (void)capability_document(caps); }

// GCC 12 takes the small-string buffer of the reader's error, destroyed
// inside the expected, for a heap pointer freed (a false free-nonheap-object).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
behavior::CapabilitySet capabilities_from_dict(PyObject* caps) {
  // The converted document, not the dict: its values are what the checks
  // took (a bool read as an integer) and keys the reader does not know are
  // left out, so nothing the checks passed can fail on the way to JSON.
  Ref document = capability_document(caps);
  Ref json = take(PyImport_ImportModule("json"));
  Ref text = take(PyObject_CallMethod(json.get(), "dumps", "O", document.get()));
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(text.get(), &n);
  if (s == nullptr) throw_current();
  auto set = behavior::capability_set_from_document(std::string_view(s, size_t(n)));
  if (!set) throw value_error("capability: " + set.error().to_string());
  return std::move(*set);
}
#pragma GCC diagnostic pop

}  // namespace orv::py::mesh
