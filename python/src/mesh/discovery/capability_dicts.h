// Capability filters, placement requirements and scopes from Python dicts,
// read key by key with the module's argument conversions, so each wrong
// value raises the conversion's own exception and a bad word its exact text.
// In every dict a key whose value is None is absent, and keys not named are
// ignored.
#pragma once

#include <string>

#include "behavior/capability_filter.h"
#include "core/python.h"

namespace orv::py::mesh {

// A modality as hosts name it (ASCII case folded; "tool_use", "tool-use"
// and "tooluse" alike); ValueError "Invalid modality: ..." otherwise.
behavior::Modality modality_from_word(std::string word);

// Each takes a dict (the caller checked).
behavior::CapabilityFilter capability_filter_from_dict(PyObject* dict);
behavior::CapabilityRequirement capability_requirement_from_dict(PyObject* dict);
behavior::ScopeFilter scope_filter_from_dict(PyObject* dict);

}  // namespace orv::py::mesh
