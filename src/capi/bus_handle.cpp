/*
 * Supplies the options of a bus runtime and the check that keeps blocking bus exports off the
 * library's own runtime threads.
 */
#include "capi/bus_handle.h"

namespace orv::capi {

RuntimeOptions bus_runtime_options() {
  RuntimeOptions options;
  options.thread_name = "orv-bus";
  options.worker_threads = 0;
  options.max_blocking_threads = 512;
  return options;
}

void bus_blocking_guard(std::string_view export_name) noexcept {
  if (Runtime::inside_any_runtime()) {
    fatal("FATAL: " + std::string(export_name) + " called from inside a task runtime context; aborting");
  }
}

}  // namespace orv::capi
