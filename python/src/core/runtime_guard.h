// Blocking on a runtime from Python, and the guard that owns an object's
// runtime.
//
// A synchronous method converts its arguments, takes shared references to
// what its core operation needs, and then blocks with block_on_runtime: the
// interpreter lock is released for the whole wait (other Python threads run,
// including other calls on the same object) and taken back before the result
// is converted; releases queued meanwhile are applied on the way back. The
// calling thread must not be a runtime worker: blocking there would stall the
// runtime, so it is an invariant break, refused before anything runs.
//
// A RuntimeGuard is shared (std::shared_ptr) by the object that built the
// runtime and every object made from it; the runtime lives until the last
// holder lets go. The guard's slot is emptied only by its destruction, which
// stops the runtime: without waiting when the releasing thread belongs to a
// runtime or holds the interpreter lock (a runtime thread may be waiting for
// that lock), else waiting until its threads have ended.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "common/async.h"
#include "common/error.h"
#include "common/runtime.h"
#include "core/error.h"
#include "core/gil.h"
#include "core/python.h"

namespace orv::py {

inline constexpr const char* kRuntimeTakenOnlyByDrop = "runtime taken only by Drop";
inline constexpr const char* kRuntimeOfParentProcess =
    "the runtime belongs to the parent process and cannot be used after fork()";

// How often a thread blocked in a call looks for pending signals.
inline constexpr std::chrono::milliseconds kSignalCheckInterval{100};

// A blocking wait from a Python thread, in slices: the main thread runs the
// signal handlers (Ctrl-C's KeyboardInterrupt) only when it looks for them,
// and such a wait may have no end. `step(deadline)` waits, the lock
// released, until the deadline at most and says whether the wait is over; a
// handler's exception is raised. The caller holds the lock.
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

// Runs `work` on `rt` and waits for it; the caller has released the lock.
// Every kSignalCheckInterval the waiting thread takes the lock and runs the
// pending signal handlers (only the main thread has any). When one raises,
// as Ctrl-C's handler raises KeyboardInterrupt, the work is cancelled and
// awaited, and the result is a TaskFailed error carrying that exception, so
// the caller raises it once it holds the lock again.
ORV_PY_API Result<void, orv::RuntimeError> wait_released_void(orv::Runtime& rt, asio::awaitable<void> work);

namespace detail {
template <class T>
asio::awaitable<void> store_result(asio::awaitable<T> work, std::optional<T>& out) {
  out.emplace(co_await std::move(work));
}
}  // namespace detail

template <class T>
Result<T, orv::RuntimeError> wait_released(orv::Runtime& rt, asio::awaitable<T> work) {
  if constexpr (std::is_void_v<T>) {
    return wait_released_void(rt, std::move(work));
  } else {
    std::optional<T> out;
    auto r = wait_released_void(rt, detail::store_result(std::move(work), out));
    if (!r) return fail(std::move(r.error()));
    return std::move(*out);
  }
}

// Runs `work` to completion on `rt`, the lock released meanwhile (and pending
// signals handled as wait_released does). An exception the work ends with (a
// py::Error, a py::Panic, ...) is rethrown here; a runtime that stops first
// is a RuntimeError.
ORV_PY_API void block_on_runtime_void(orv::Runtime& rt, asio::awaitable<void> work);

template <class T>
T block_on_runtime(orv::Runtime& rt, asio::awaitable<T> work) {
  if constexpr (std::is_void_v<T>) {
    block_on_runtime_void(rt, std::move(work));
  } else {
    std::optional<T> out;
    block_on_runtime_void(rt, detail::store_result(std::move(work), out));
    return std::move(*out);
  }
}

class ORV_PY_API RuntimeGuard {
 public:
  // A guard over a new runtime built with `options`.
  static Result<std::shared_ptr<RuntimeGuard>, orv::RuntimeError> create(const orv::RuntimeOptions& options);
  explicit RuntimeGuard(std::unique_ptr<orv::Runtime> runtime) noexcept;
  ~RuntimeGuard();
  RuntimeGuard(const RuntimeGuard&) = delete;
  RuntimeGuard& operator=(const RuntimeGuard&) = delete;

  // The runtime; an empty slot is the invariant break "runtime taken only by
  // Drop". In a process forked from the one that built it the runtime has no
  // threads, so waiting on it would never end: RuntimeError instead.
  orv::Runtime& runtime();

  // True in a child forked after the guard was made. What runs on the
  // runtime (and the runtime itself) is then never released: its threads
  // live only in the parent, and tearing it down would wait for them or
  // touch state they left half-way.
  bool inherited_through_fork() const noexcept;

  template <class T>
  T block_on(asio::awaitable<T> work) {
    return block_on_runtime(runtime(), std::move(work));
  }

  // Lends the runtime: a task started on it (detached unless the handle is
  // kept), a job for its blocking pool (false when the runtime refuses it).
  orv::JoinHandle spawn(asio::awaitable<void> task);
  bool post_blocking(std::move_only_function<void()> job);

 private:
  std::unique_ptr<orv::Runtime> runtime_;
  long owner_pid_;
};

}  // namespace orv::py
