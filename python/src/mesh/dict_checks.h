// What Python itself can tell about a capability, filter, requirement or
// scope dict before its JSON text goes to the one document reader both
// faces share: dicts and lists where they belong (a tuple is not a list),
// integer ranges, modality words, requirement weights and scope kinds, each
// refused with the Python face's own exception and text.
#pragma once

#include "core/ref.h"

namespace orv::py::mesh {

void check_capability_dict(PyObject* caps);
void check_filter_dict(PyObject* filter);
// The dict to read: a copy whose weights are finite floats in [0, 1].
Ref checked_requirement_dict(PyObject* requirement);
// The dict to read: a missing kind is the scope any.
Ref checked_scope_dict(PyObject* scope);

}  // namespace orv::py::mesh
