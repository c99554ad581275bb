// The database-model family of the module: WriteToken, Task, Memory,
// TasksAdapter, MemoriesAdapter, their watch iterators and OrvDb.
#pragma once

#include <chrono>

#include "core/error.h"
#include "core/gil.h"
#include "core/module_builder.h"
#include "core/python.h"
#include "core/runtime_guard.h"

namespace orv::py::db {

void register_db_classes(ModuleBuilder& m);
// WorkflowAdapter, WorkflowTaskState, WorkflowStatusCounts, JoinResult,
// ShardGroup, TriggerEngine, TriggerAction.
void register_workflow_classes(ModuleBuilder& m);

// A blocking wait from a Python thread, in slices: the main thread runs the
// signal handlers (Ctrl-C's KeyboardInterrupt) only when it looks for them,
// and these waits may have no end. `step(deadline)` waits until the deadline
// at most and says whether the wait is over; a handler's exception is raised.
template <class Step>
void wait_looking_for_signals(Step step) {
  for (;;) {
    bool over;
    {
      AllowThreads released;
      over = step(std::chrono::steady_clock::now() + kSignalCheckInterval);
    }
    if (over) return;
    if (PyErr_CheckSignals() != 0) throw_current();
  }
}

}  // namespace orv::py::db
