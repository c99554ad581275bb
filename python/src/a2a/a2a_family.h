// A2A tasks from Python: OrvMesh.serve_a2a with A2aServeHandle, and the
// caller's verbs submit_task, submit_task_paid, describe_a2a, task_status
// and cancel_task.
#pragma once

#include "core/module_builder.h"

namespace orv::py::a2a {

// serve_a2a and its handle (serve_a2a.cpp).
void register_a2a_serving(ModuleBuilder& m);
// The caller's verbs on OrvMesh (a2a_calls.cpp).
void register_a2a_calls(ModuleBuilder& m);

inline void register_a2a_classes(ModuleBuilder& m) {
  register_a2a_serving(m);
  register_a2a_calls(m);
}

}  // namespace orv::py::a2a
