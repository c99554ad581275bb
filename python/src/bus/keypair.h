// The transport keypair class and its generator function.
#pragma once

#include "core/python.h"

namespace orv::py::bus {

PyTypeObject* orv_keypair_type();
// The static method definition of generate_orv_keypair (module registration).
PyMethodDef& generate_orv_keypair_def();

}  // namespace orv::py::bus
