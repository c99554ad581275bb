#include "mesh/capability_dicts.h"

#include "core/convert.h"
#include "core/error.h"

namespace orv::py::mesh {

namespace {

// The value under `key`, or nullptr when missing or None (borrowed).
PyObject* present(PyObject* dict, const char* key) {
  PyObject* v = PyDict_GetItemString(dict, key);
  if (v == nullptr && PyErr_Occurred()) throw_current();
  return v == Py_None ? nullptr : v;
}

// The word is lowered to ASCII lower case first; the error shows it lowered.
behavior::Modality modality_of(std::string word) {
  for (auto& c : word)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  if (word == "tool_use" || word == "tool-use" || word == "tooluse") return behavior::Modality::ToolUse;
  if (auto m = behavior::modality_from_name(word)) return *m;
  throw value_error("Invalid modality: " + word + ". Use one of: text, image, audio, video, code, embedding, tool-use");
}

}  // namespace

behavior::CapabilityFilter capability_filter_from_dict(PyObject* dict) {
  behavior::CapabilityFilter f;
  auto texts = [&](const char* key, std::vector<std::string>& into) {
    if (PyObject* v = present(dict, key)) {
      auto list = from_python<std::vector<std::string>>(v);
      into.insert(into.end(), list.begin(), list.end());
    }
  };
  texts("require_tags", f.require_tags);
  texts("require_models", f.require_models);
  texts("require_tools", f.require_tools);
  if (PyObject* v = present(dict, "min_memory_gb")) f.min_memory_gb = from_python<uint32_t>(v);
  if (PyObject* v = present(dict, "require_gpu"); v && from_python<bool>(v)) f.require_gpu = true;
  if (PyObject* v = present(dict, "gpu_vendor")) {
    f.gpu_vendor = behavior::gpu_vendor_from_host_text(from_python<std::string>(v));
    f.require_gpu = true;
  }
  if (PyObject* v = present(dict, "min_vram_gb")) {
    f.min_vram_gb = from_python<uint32_t>(v);
    f.require_gpu = true;
  }
  if (PyObject* v = present(dict, "min_context_length")) f.min_context_length = from_python<uint32_t>(v);
  if (PyObject* v = present(dict, "require_modalities")) {
    for (const auto& word : from_python<std::vector<std::string>>(v)) f.require_modalities.push_back(modality_of(word));
  }
  return f;
}

}  // namespace orv::py::mesh
