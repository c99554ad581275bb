// What the consent family's files share.
#pragma once

#include "core/function.h"
#include "core/module_builder.h"
#include "core/py_class.h"
#include "sdk/capability_id.h"

namespace orv::py::pins {

// What a Python CapabilityId holds. Immutable.
struct CapValue {
  orv::sdk::CapabilityId id;
};
const Class<CapValue>& capability_id_class();

// The id a `cap_id` argument names: a CapabilityId as is, or a str in the
// display form. ValueError "consent: ..." for a malformed text, TypeError
// for anything else.
orv::sdk::CapabilityId extract_cap_id(PyObject* obj);

PyMethodDef& credential_requires_consent_def();

// CapabilityId, ConsentPolicy.
void register_capability_and_policy(ModuleBuilder& m);

}  // namespace orv::py::pins
