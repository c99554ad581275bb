// The module's private event loop for Python coroutines that core work
// awaits (async def serve handlers, async blob adapters): made on first
// need, run forever by the daemon thread "orv-py-async-dispatcher", never
// released. Coroutines reach it through asyncio.run_coroutine_threadsafe.
#pragma once

#include <memory>

#include "core/python.h"
#include "core/ref.h"

namespace orv {
class Runtime;
}

namespace orv::py {

inline constexpr const char* kHandlerLoopThread = "orv-py-async-dispatcher";

// The loop (borrowed; it lives for the rest of the process). Needs the lock;
// a failure to start it throws py::Error.
ORV_PY_API PyObject* handler_loop();

// Asks the loop to cancel the coroutine behind `future` (a concurrent
// future from run_coroutine_threadsafe, or empty), from a job on `rt`'s
// blocking pool since it needs the lock. Without a pool to take the job the
// coroutine runs to its end.
ORV_PY_API void cancel_on_handler_loop(orv::Runtime* rt, std::shared_ptr<Ref> future);

}  // namespace orv::py
