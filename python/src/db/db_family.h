// The database-model family of the module: WriteToken, Task, Memory,
// TasksAdapter, MemoriesAdapter, their watch iterators and OrvDb.
#pragma once

#include "core/module_builder.h"

namespace orv::py::db {

void register_db_classes(ModuleBuilder& m);
// WorkflowAdapter, WorkflowTaskState, WorkflowStatusCounts, JoinResult,
// ShardGroup, TriggerEngine, TriggerAction.
void register_workflow_classes(ModuleBuilder& m);

}  // namespace orv::py::db
