// A2A tasks from Python: OrvMesh.serve_a2a with A2aServeHandle, and the
// caller's verbs submit_task, submit_task_paid, describe_a2a, task_status
// and cancel_task.
#pragma once

#include <memory>

#include "a2a/service/service.h"
#include "core/convert.h"
#include "core/module_builder.h"

namespace orv::py::a2a {

// serve_a2a and its handle (serve_a2a.cpp).
void register_a2a_serving(ModuleBuilder& m);
// The caller's verbs on OrvMesh (a2a_calls.cpp).
void register_a2a_calls(ModuleBuilder& m);

// The executor that runs each launched task through the coroutine function
// `callback(task_id, prompt, context_refs, tags)`; with `offer_names` also
// given service= and revision= of the brief.
std::shared_ptr<orv::a2a::TaskExecutor> python_task_executor(Object callback, bool offer_names);
// An A2aServeHandle over a configured serving of the five services.
Ref a2a_serve_handle(std::shared_ptr<orv::mesh::MeshNode> node, orv::a2a::A2aServeHandle serving);

inline void register_a2a_classes(ModuleBuilder& m) {
  register_a2a_serving(m);
  register_a2a_calls(m);
}

}  // namespace orv::py::a2a
