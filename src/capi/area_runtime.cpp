#include "capi/area_runtime.h"

#include <atomic>
#include <mutex>

#include "capi/handle.h"
#include "common/error.h"

namespace orv::capi {
namespace {

std::string_view area_word(Area area) {
  switch (area) {
    case Area::Mesh:
      return "mesh";
    case Area::Daduzo:
      return "daduzo";
    case Area::Blob:
      return "blob";
  }
  return "mesh";
}


// One area runtime and the process it was made in (process_generation()).
struct Built {
  Runtime* runtime;
  uint64_t process;
};

struct Slot {
  std::mutex mu;
  // Never destroyed: the runtime serves until the process ends, and tearing
  // it down from a static destructor would race host threads still calling.
  std::atomic<const Built*> built{nullptr};
};

Slot& slot(Area area) {
  static Slot slots[3];
  return slots[static_cast<size_t>(area)];
}

}  // namespace

std::string inside_runtime_line(Area area) {
  std::string line = "FATAL: ";
  line.append(area_word(area)).append(" FFI called from inside a ").append(kTaskRuntimeName);
  if (area == Area::Blob) {
    line.append(" runtime context; aborting");
  } else {
    line.append(" runtime context; aborting to avoid runtime-in-runtime panic across the FFI boundary");
  }
  return line;
}

std::string runtime_build_failure_line(Area area, std::string_view error) {
  std::string line = "FATAL: ";
  line.append(area_word(area)).append(" FFI ").append(kTaskRuntimeName).append(" runtime build failure (");
  line.append(error);
  if (area == Area::Blob) {
    line.append("); aborting");
  } else {
    line.append("); aborting to avoid panic across the FFI boundary");
  }
  return line;
}

void ffi_runtime_guard(Area area) noexcept {
  if (Runtime::inside_any_runtime()) fatal(inside_runtime_line(area));
}

RuntimeOptions area_runtime_options(Area area) {
  RuntimeOptions options;
  // The mesh and blob runtimes keep the runtime's own thread name.
  if (area == Area::Daduzo) options.thread_name = "orv-daduzo-ffi";
  options.worker_threads = 0;
  options.max_blocking_threads = 512;
  return options;
}

std::unique_ptr<Runtime> build_area_runtime(Area area, RuntimeOptions options) noexcept {
  auto built = Runtime::create(std::move(options));
  if (!built) fatal(runtime_build_failure_line(area, built.error().message));
  return std::move(*built);
}

Runtime& area_runtime(Area area) noexcept {
  ffi_runtime_guard(area);
  return area_task_runtime(area);
}

Runtime& area_task_runtime(Area area) noexcept {
  Slot& s = slot(area);
  const uint64_t process = process_generation();
  const Built* b = s.built.load(std::memory_order_acquire);
  if (b != nullptr && b->process == process) return *b->runtime;
  std::lock_guard lock(s.mu);
  b = s.built.load(std::memory_order_acquire);
  if (b == nullptr || b->process != process) {
    // A runtime made before fork() has no threads in the child: work handed
    // to it would never run, and every wait on it would hang. The child gets
    // a runtime of its own; the parent's is left as it is, since its threads
    // cannot be joined from here.
    b = new Built{build_area_runtime(area, area_runtime_options(area)).release(), process};
    s.built.store(b, std::memory_order_release);
  }
  return *b->runtime;
}

}  // namespace orv::capi
