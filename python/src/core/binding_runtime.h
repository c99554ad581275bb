// The process's binding runtime: the one multi-threaded runtime, built by the
// first import of the module and never shut down, on which awaitable methods
// run their work and the few blocking calls without a runtime of their own
// block. Its threads are all named "orv-py-async".
#pragma once

#include "core/python.h"

namespace orv {
class Runtime;
}

namespace orv::py {

inline constexpr const char* kBindingThreadName = "orv-py-async";

// The runtime, or nullptr before the first successful module execution.
ORV_PY_API orv::Runtime* binding_runtime() noexcept;

// True in a process forked after the runtime was built: its threads live only
// in the parent, so work started on it would never run.
ORV_PY_API bool binding_runtime_inherited_through_fork() noexcept;

// Builds the runtime if the process has none yet (module execution). A
// failure is RuntimeError "async bridge init: " + the error text, and leaves
// the slot empty for a later attempt.
ORV_PY_API void start_binding_runtime();

}  // namespace orv::py
