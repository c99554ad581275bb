// Capability filters from Python dicts, read key by key with the module's
// argument conversions, so each wrong value raises the conversion's own
// exception and a bad modality its exact text.
#pragma once

#include "behavior/capability_filter.h"
#include "core/python.h"

namespace orv::py::mesh {

// `dict` is a dict (the caller checked). Keys not named are ignored; a key
// whose value is None is absent.
behavior::CapabilityFilter capability_filter_from_dict(PyObject* dict);

}  // namespace orv::py::mesh
