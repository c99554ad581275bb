// The C handles of the database models, the OrvDb bundle and the trigger
// engine. Each carries the handle state of handle.h; the core object is
// touched only by calls that entered the handle and released only by the
// free that drained them. The records themselves are never freed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "capi/handle.h"
#include "db/memories.h"
#include "db/orvdb.h"
#include "db/tasks.h"
#include "db/trigger.h"
#include "db/workflow.h"
#include "redex/manager.h"

struct OrvTasksAdapterHandle {
  orv::capi::HandleState state;
  std::optional<orv::db::TasksAdapter> adapter;
};

struct OrvMemoriesAdapterHandle {
  orv::capi::HandleState state;
  std::optional<orv::db::MemoriesAdapter> adapter;
};

struct OrvWorkflowAdapterHandle {
  orv::capi::HandleState state;
  std::optional<orv::db::WorkflowAdapter> adapter;
};

struct OrvTasksWatchHandle {
  orv::capi::HandleState state;
  std::shared_ptr<orv::db::TaskWatch> watch;
};

struct OrvMemoriesWatchHandle {
  orv::capi::HandleState state;
  std::shared_ptr<orv::db::MemoryWatch> watch;
};

struct OrvDbHandle {
  orv::capi::HandleState state;
  std::shared_ptr<orv::redex::Redex> redex;
  std::optional<orv::db::OrvDb> db;
};

struct OrvTriggerEngineHandle {
  orv::capi::HandleState state;
  std::unique_ptr<orv::db::TriggerEngine> engine;
};

namespace orv::capi {

// The model failed: an open, an append, a closed adapter, a snapshot.
inline constexpr int32_t kModelFailed = -101;
// An OrvDb operation failed.
inline constexpr int32_t kOrvDbFailed = -102;
// A token of another origin; too many token waits; the fold stopped first.
inline constexpr int32_t kForeignToken = -104;
inline constexpr int32_t kTokenQueueFull = -105;
inline constexpr int32_t kFoldStopped = -106;
// The token's write can never be applied: the channel lacks an event before it.
inline constexpr int32_t kTokenUnreachable = -107;
// Waits and watches: not within the time given; the watch has ended.
inline constexpr int32_t kNotYet = 1;
inline constexpr int32_t kWatchEnded = 2;

}  // namespace orv::capi
