// Delivering results of bridged work to asyncio futures.
//
// Completions are queued per event loop. The first completion that finds its
// loop's queue idle asks for one wake: a call of loop.call_soon_threadsafe
// that schedules a drain on the loop's thread; completions arriving before
// that drain runs join the same batch, so a burst of results wakes the loop
// once. The drain sets each future's result or exception unless the future
// is already done (cancelled meanwhile), so a late result never raises
// InvalidStateError.
#pragma once

#include <memory>

#include "core/loop_locals.h"
#include "core/outcome.h"
#include "core/python.h"
#include "core/ref.h"

namespace orv::py {

struct Completion {
  std::shared_ptr<const LoopLocals> locals;
  HeldRef future;
  Outcome outcome;
};

// Queues a completion; any thread, no lock needed. Returns true when the
// caller must arrange wake_loop for these locals.
ORV_PY_API bool queue_completion(Completion completion);

// Takes the interpreter lock (on any thread) and schedules the drain of the
// loop's queue. When the loop refuses (it is closed), the queued completions
// are dropped and the refusal is reported as unraisable; a loop closed after
// accepting the drain but before running it drops them too. If the interpreter
// finalizes meanwhile, the thread is ended by a forced unwind that leaves
// through here (the runtime's pool lets it pass).
ORV_PY_API void wake_loop(const std::shared_ptr<const LoopLocals>& locals);

}  // namespace orv::py
