// The database-model family of the module: WriteToken, Task, Memory,
// TasksAdapter, MemoriesAdapter, their watch iterators and OrvDb.
#pragma once

#include <array>
#include <cstdint>

#include "core/module_builder.h"
#include "core/python.h"

namespace orv::py::db {

void register_db_classes(ModuleBuilder& m);
// WorkflowAdapter, WorkflowTaskState, WorkflowStatusCounts, JoinResult,
// ShardGroup, TriggerEngine, TriggerAction.
void register_workflow_classes(ModuleBuilder& m);

// The token waits the fold under a tasks or memories adapter (either twin)
// refused for a token of another origin; TypeError for any other object.
ORV_PY_API uint64_t adapter_wrong_origin_waits(PyObject* adapter);
// What the token waits of that fold counted: wrong origin, saturated,
// started, timed out, nanoseconds waited.
ORV_PY_API std::array<uint64_t, 5> adapter_token_wait_counters(PyObject* adapter);

}  // namespace orv::py::db
