// The process-wide runtimes of the mesh, database-and-log ("daduzo") and blob
// areas, each created on the first call that needs it and kept until the
// process ends (a child after fork() gets its own on its first such call),
// and the guard that stops a blocking export called from a
// thread that is inside a runtime (blocking there would stall or deadlock the
// runtime, so the process ends with one "FATAL: " line instead).
//
// The bus does not use these: each bus handle owns its runtime.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/runtime.h"

namespace orv::capi {

enum class Area : uint8_t { Mesh, Daduzo, Blob };

// How the guard lines name our task runtime.
inline constexpr std::string_view kTaskRuntimeName = "task";

// The exact lines (without the line break) written before the process ends.
std::string inside_runtime_line(Area area);
std::string runtime_build_failure_line(Area area, std::string_view error);

// Ends the process with the area's line when the calling thread is a thread of
// any of the library's runtimes (a worker or a blocking-pool thread).
void ffi_runtime_guard(Area area) noexcept;

// Runs the guard, then returns the area's runtime, creating it on first use
// in this process;
// a runtime that cannot be created ends the process with the area's line.
Runtime& area_runtime(Area area) noexcept;

// The same runtime without the guard, for starting background tasks from
// any thread (a call that starts a task does not block on it).
Runtime& area_task_runtime(Area area) noexcept;

// Creates a runtime for `area` the way area_runtime does, with `options`
// filled in; a failure ends the process with the area's line. For the area
// runtimes and their tests.
std::unique_ptr<Runtime> build_area_runtime(Area area, RuntimeOptions options) noexcept;

// The options of an area runtime: one worker per processor, at most 512
// blocking threads; the database-and-log runtime names its threads.
RuntimeOptions area_runtime_options(Area area);

}  // namespace orv::capi
