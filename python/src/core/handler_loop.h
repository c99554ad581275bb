// The module's private event loop for Python coroutines that core work
// awaits (async def serve handlers, async blob adapters): made on first
// need, run forever by the daemon thread "orv-py-async-dispatcher", never
// released. Coroutines reach it through asyncio.run_coroutine_threadsafe.
#pragma once

#include "core/python.h"

namespace orv::py {

inline constexpr const char* kHandlerLoopThread = "orv-py-async-dispatcher";

// The loop (borrowed; it lives for the rest of the process). Needs the lock;
// a failure to start it throws py::Error.
ORV_PY_API PyObject* handler_loop();

}  // namespace orv::py
