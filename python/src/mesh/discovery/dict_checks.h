// A capability dict as the document both faces read. Python reads it key by
// key with the module's own conversions first, so that a wrong value raises
// the conversion's exception and text (a tuple is not a list, a str is not
// a list of names, None is an absent key), and hands the reader a clean
// dict: known keys only, plain values, no None.
#pragma once

#include "behavior/capability_set.h"
#include "core/ref.h"

namespace orv::py::mesh {

// The checked copy of `caps` (a dict; the caller checked) to write as JSON.
Ref capability_document(PyObject* caps);
// The same checks, for callers that only validate.
void check_capability_dict(PyObject* caps);
// The capability set of `caps`, read through the checked document by the
// reader the C face uses. A wrong value raises the conversion's exception,
// a document the reader refuses a ValueError "capability: ...".
behavior::CapabilitySet capabilities_from_dict(PyObject* caps);

}  // namespace orv::py::mesh
