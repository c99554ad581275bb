// The one way binding code includes the interpreter's headers.
//
// The binding layer's own symbols are exported from the _orv extension so
// that the test-only extension (_orv_testext) links against them and shares
// the process-wide state they keep (exception types, runtimes, the pending
// release pool) instead of building a second copy of it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define ORV_PY_API __attribute__((visibility("default")))
