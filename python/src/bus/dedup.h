// The Redis stream dedup helper class.
#pragma once

#include "core/python.h"

namespace orv::py::bus {

PyTypeObject* redis_stream_dedup_type();

}  // namespace orv::py::bus
