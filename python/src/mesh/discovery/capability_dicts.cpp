/*
 * Builds native filter, requirement and scope values from Python dicts, converting one key at a
 * time and throwing at the first bad value. Lookups go through dict_present, which folds a missing
 * key and None into null, so an absent field keeps the default of the freshly built result. A
 * requirement reads its nested filter through the same function that serves standalone filters,
 * and then its weights. Scopes branch on their kind first and read only the key that kind needs.
 */
#include "mesh/discovery/capability_dicts.h"

#include <cmath>
#include <set>
#include <string_view>
#include <vector>

#include "core/convert.h"
#include "core/error.h"
#include "common/json_record.h"
#include "core/list_arguments.h"

namespace orv::py::mesh {

namespace {

// The value under `key`, or nullptr when missing or None (borrowed).
PyObject* dict_present(PyObject* dict, const char* key) {
  Ref k = take(PyUnicode_FromString(key));
  // Null has two meanings here, no such key or a lookup that raised, and the error indicator tells
  // them apart. The value is borrowed, so the dict must keep it alive while it is converted.
  PyObject* v = PyDict_GetItemWithError(dict, k.get());
  if (v == nullptr && PyErr_Occurred()) throw_current();
  return v == Py_None ? nullptr : v;
}

std::string quoted_key(std::string_view key) { return "\"" + std::string(key) + "\""; }

std::string scope_kind_literal(std::string_view kind) {
  std::string out;
  json::append_debug_quoted(out, kind);
  return out;
}

}  // namespace

// The word is lowered to ASCII lower case first; the error shows it lowered.
behavior::Modality modality_from_word(std::string word) {
  // The parameter is taken by value, so the lowering never reaches the caller's string.
  for (auto& c : word)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  // The three spellings of this modality are settled before the general name lookup, so they do
  // not depend on which one that lookup knows.
  if (word == "tool_use" || word == "tool-use" || word == "tooluse") return behavior::Modality::ToolUse;
  if (auto m = behavior::modality_from_name(word)) return *m;
  throw value_error("Invalid modality: " + word + ". Use one of: text, image, audio, video, code, embedding, tool-use");
}

behavior::CapabilityFilter capability_filter_from_dict(PyObject* dict) {
  behavior::CapabilityFilter f;
  // Appends the names as given: order, duplicates and empty strings are kept. The list is fully
  // converted before anything is inserted, so a bad element adds nothing.
  auto texts = [&](const char* key, std::vector<std::string>& into) {
    if (PyObject* v = dict_present(dict, key)) {
      auto list = from_python<std::vector<std::string>>(v);
      into.insert(into.end(), list.begin(), list.end());
    }
  };
  texts("require_tags", f.require_tags);
  texts("require_models", f.require_models);
  texts("require_tools", f.require_tools);
  if (PyObject* v = dict_present(dict, "min_memory_gb")) f.min_memory_gb = from_python<uint32_t>(v);
  // False only leaves the flag as it is. A vendor or a minimum VRAM below also sets it, so
  // {"require_gpu": False, "min_vram_gb": 8} still requires a GPU.
  if (PyObject* v = dict_present(dict, "require_gpu"); v && from_python<bool>(v)) f.require_gpu = true;
  if (PyObject* v = dict_present(dict, "gpu_vendor")) {
    f.gpu_vendor = behavior::gpu_vendor_from_host_text(from_python<std::string>(v));
    f.require_gpu = true;
  }
  if (PyObject* v = dict_present(dict, "min_vram_gb")) {
    f.min_vram_gb = from_python<uint32_t>(v);
    f.require_gpu = true;
  }
  if (PyObject* v = dict_present(dict, "min_context_length")) f.min_context_length = from_python<uint32_t>(v);
  if (PyObject* v = dict_present(dict, "require_modalities")) {
    // The whole list is converted to strings first, so a wrong element type is reported before an
    // unknown word. Repeated words are kept.
    for (const auto& word : from_python<std::vector<std::string>>(v)) f.require_modalities.push_back(modality_from_word(word));
  }
  return f;
}

behavior::CapabilityRequirement capability_requirement_from_dict(PyObject* dict) {
  behavior::CapabilityRequirement r;
  if (PyObject* f = dict_present(dict, "filter")) {
    if (!PyDict_Check(f)) throw type_error("field " + quoted_key("filter") + " must be a dict");
    r.filter = capability_filter_from_dict(f);
  }
  // An absent weight returns early and leaves the field's default in place, which is not the same
  // as passing 0.0.
  auto weight = [&](const char* key, float& into) {
    PyObject* v = dict_present(dict, key);
    if (v == nullptr) return;
    const double x = PyFloat_AsDouble(v);
    // -1.0 is both the failure value of PyFloat_AsDouble and a legal input, so only a pending
    // Python error counts as failure. It is cleared because the exception thrown next replaces it.
    if (x == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      throw type_error("capability requirement weight " + quoted_key(key) + " must be a number");
    }
    if (!std::isfinite(x)) {
      const char* shown = std::isnan(x) ? "NaN" : x > 0 ? "inf" : "-inf";
      throw value_error("capability requirement weight " + quoted_key(key) + " must be finite, got " + shown +
                        "; finite values outside [0.0, 1.0] are clamped, but nan and inf have no meaningful clamp");
    }
    // Finite values are pulled into [0, 1]: -3 gives 0, 0.25 stays 0.25 and 7 gives 1.
    into = x < 0.0 ? 0.0f : x > 1.0 ? 1.0f : static_cast<float>(x);
  };
  weight("prefer_more_memory", r.prefer_more_memory);
  weight("prefer_more_vram", r.prefer_more_vram);
  weight("prefer_faster_inference", r.prefer_faster_inference);
  weight("prefer_loaded_models", r.prefer_loaded_models);
  return r;
}

behavior::ScopeFilter scope_filter_from_dict(PyObject* dict) {
  PyObject* k = dict_present(dict, "kind");
  // A dict without a kind, or with None, selects the unrestricted scope. The comparisons that
  // follow are case-sensitive, so "Any" ends in the error at the bottom.
  const std::string kind = k == nullptr ? std::string("any") : from_python<std::string>(k);
  if (kind == "any") return behavior::ScopeFilter::any();
  if (kind == "global_only" || kind == "globalOnly") return behavior::ScopeFilter::global_only();
  if (kind == "same_subnet" || kind == "sameSubnet") return behavior::ScopeFilter::same_subnet();
  if (kind == "tenant" || kind == "region") {
    PyObject* v = dict_present(dict, kind.c_str());
    std::string id = v == nullptr ? std::string() : from_python<std::string>(v);
    // A missing key, None and an empty string all arrive here as an empty id and are refused, so a
    // scope meant to narrow a search cannot be built without its name.
    if (id.empty()) throw scope_filter_error(kind, kind);
    return kind == "tenant" ? behavior::ScopeFilter::tenant(std::move(id)) : behavior::ScopeFilter::region(std::move(id));
  }
  if (kind == "tenants" || kind == "regions") {
    PyObject* v = dict_present(dict, kind.c_str());
    // A missing key is treated as an empty list, so both take the same path.
    auto ids = non_empty_names(v == nullptr ? std::vector<std::string>{} : from_python<std::vector<std::string>>(v));
    if (!ids) throw scope_filter_error(kind, kind);
    // The set drops duplicates and the order given: ["b", "a", "b"] becomes a and b.
    std::set<std::string> set(ids->begin(), ids->end());
    return kind == "tenants" ? behavior::ScopeFilter::tenants(std::move(set))
                             : behavior::ScopeFilter::regions(std::move(set));
  }
  throw value_error("unknown scope filter kind " + scope_kind_literal(kind) +
                    "; expected one of: any, global_only, same_subnet, tenant, tenants, region, regions");
}

}  // namespace orv::py::mesh
