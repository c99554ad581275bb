// The module's private event loops for Python coroutines that core work
// awaits: one for async def handlers, run forever by the daemon thread
// "orv-py-async-dispatcher", and one for async blob adapters. Each is made on
// first need and never released. Coroutines reach them through
// asyncio.run_coroutine_threadsafe.
#pragma once

#include <atomic>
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

// The loop of Python blob adapters' coroutines: a second one, on a daemon
// thread of its own (unnamed), so that a handler coroutine that blocks its
// loop never holds up a blob operation, nor the reverse. Made on the first
// coroutine an adapter returns; borrowed and kept like the handler loop.
ORV_PY_API PyObject* adapter_loop();

// One coroutine handed to the loop. The pool thread that submits it and the
// task that waits for its outcome share the cell, and touch it only under
// the lock. The task can give up while the submission is still running
// (its wait for the pool was cancelled); the cell remembers that, and the
// submitter cancels the coroutine as soon as it has it, so no abandoned
// coroutine is left running on the loop.
struct LoopCall {
  HeldRef future;  // the concurrent future from run_coroutine_threadsafe, once submitted
  bool abandoned = false;
  // Set, without the lock, the moment the call is given up; the coroutine
  // reads it at its first step. The cancel that follows needs the lock and
  // reaches the loop later, after a coroutine queued there could have begun
  // the work of a call its caller already heard the end of.
  std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
};

// Under the lock, on a pool thread: hands `coro` (what a handler returned)
// to the handler loop for `call` and returns the concurrent future. The
// coroutine is not run at all when the call is given up before the loop
// reaches it. Not a coroutine: the TypeError run_coroutine_threadsafe
// raises. Throws py::Error.
ORV_PY_API Ref submit_to_handler_loop(PyObject* coro, const LoopCall& call);

// Under the lock, by the submitter: keeps `future` (a concurrent future
// from run_coroutine_threadsafe), or cancels it at once when the waiting
// task already gave up the call.
ORV_PY_API void keep_on_handler_loop(LoopCall& call, Ref future);

// Gives up `call`: cancels its coroutine, or has the submission cancel it
// when it is not submitted yet. Runs as a job on `rt`'s blocking pool since
// it needs the lock; without a pool to take the job the coroutine runs to
// its end.
ORV_PY_API void cancel_on_handler_loop(orv::Runtime* rt, std::shared_ptr<LoopCall> call);

// Gives up the call when the waiting task leaves before its outcome: a
// timeout, a cancel, or the task being dropped. Made before the submission,
// so a cancel that lands while the pool thread still submits is not lost.
class LoopCallGuard {
 public:
  LoopCallGuard(orv::Runtime* rt, std::shared_ptr<LoopCall> call) : rt_(rt), call_(std::move(call)) {}
  ~LoopCallGuard() {
    if (armed_) cancel_on_handler_loop(rt_, std::move(call_));
  }
  LoopCallGuard(const LoopCallGuard&) = delete;
  LoopCallGuard& operator=(const LoopCallGuard&) = delete;
  // The outcome arrived: the coroutine is over.
  void disarm() noexcept { armed_ = false; }

 private:
  orv::Runtime* rt_;
  std::shared_ptr<LoopCall> call_;
  bool armed_ = true;
};

}  // namespace orv::py
