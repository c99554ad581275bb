// The asynchronous task runtime: an asio io_context driven by named worker
// threads, plus an elastic pool of threads for blocking work.
//
// This header is for code that only owns or starts a runtime; it pulls in no
// asio. Coroutine code includes common/async.h for block_on, spawn,
// spawn_blocking, sleep_for and with_timeout.
//
// Threads. Every worker and blocking-pool thread is marked with its runtime, so
// Runtime::current() and inside_any_runtime() answer "does this thread belong
// to a runtime". Worker threads must never block: block_on refuses to run on
// them, and the blocking waits of channels, semaphores and one-shots treat
// such a call as a bug. Blocking-pool threads may block. block_on's caller runs its task, marked as a worker.
//
// Shutdown (shutdown() or the destructor) stops the workers, drops tasks that
// have not finished (their coroutine frames are destroyed, never resumed),
// drops blocking jobs that have not started, waits for running blocking jobs,
// and joins every thread. Tasks go before the wait for the jobs, so a job
// blocked on a task (block_on, join_blocking) is released with ShutDown; a
// task waiting for a running job goes only once that job has ended. Destroying a runtime from one of its own threads is
// allowed: the joins then finish on a helper thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"

// For a function that catches abi::__forced_unwind to let a thread's forced
// end go on: that exception has no object, and the undefined-behaviour
// sanitizer takes binding the handler's reference to it for a null one.
#if defined(__GNUC__)
#define ORV_CATCHES_FORCED_UNWIND __attribute__((no_sanitize("null")))
#else
#define ORV_CATCHES_FORCED_UNWIND
#endif

namespace asio {
class io_context;
}  // namespace asio

namespace orv {

enum class RuntimeErrorKind {
  BuildFailed,    // a thread could not be started or the options are invalid
  InsideRuntime,  // block_on called on a runtime worker thread
  ShutDown,       // the runtime stopped before the task finished
  TaskFailed,     // the task ended with an exception (kept in `exception`)
};

struct RuntimeError : AreaError<RuntimeErrorKind> {
  // The exception a task ended with (TaskFailed only), for a caller that wants
  // to rethrow it; `message` holds "task failed: <what()>".
  std::exception_ptr exception;

  RuntimeError() = default;
  RuntimeError(RuntimeErrorKind k, std::string m, std::exception_ptr e = nullptr)
      : AreaError(k, std::move(m)), exception(std::move(e)) {}
};

// Message of the InsideRuntime error.
inline constexpr const char* kBlockOnInsideRuntime =
    "block_on called from a runtime worker thread; it would stall the runtime";
inline constexpr const char* kRuntimeShutDown = "runtime shut down before the task finished";

struct RuntimeOptions {
  // Name of every thread of the runtime as shown by the OS (e.g. in top -H).
  // Linux keeps 15 bytes; longer names are cut.
  std::string thread_name = "orv-runtime";
  // Worker threads running tasks; 0 means one per processor.
  size_t worker_threads = 0;
  // Upper bound of the blocking pool; threads are created on demand.
  size_t max_blocking_threads = 512;
  // An idle blocking thread exits after this long without work.
  std::chrono::milliseconds blocking_keep_alive{10'000};
};

class Runtime {
 public:
  // Starts the workers. Errors: BuildFailed (thread start failed, zero
  // max_blocking_threads, zero keep-alive).
  static Result<std::unique_ptr<Runtime>, RuntimeError> create(RuntimeOptions options = {});

  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Stops and joins everything (see above). Idempotent. From one of the
  // runtime's own threads it only stops; the destructor completes the joins.
  void shutdown() noexcept;
  bool is_shut_down() const noexcept;

  // The runtime the calling thread belongs to (worker or blocking thread), or
  // nullptr.
  static Runtime* current() noexcept;
  // Whether the calling thread belongs to any runtime.
  static bool inside_any_runtime() noexcept;
  // Whether the calling thread is a worker (task-running) thread of any
  // runtime, where blocking would stall tasks.
  static bool on_worker_thread() noexcept;

  // The io_context the workers run, for creating sockets and timers. Valid
  // until shutdown; objects made from it must be destroyed before that.
  asio::io_context& io_context() noexcept;

  size_t worker_count() const noexcept;
  size_t max_blocking_threads() const noexcept;
  // Blocking-pool threads alive right now (busy or idle).
  size_t blocking_thread_count() const noexcept;
  // Tasks started with spawn or block_on that ended with an exception.
  uint64_t failed_task_count() const noexcept;

  // Runs `job` on the blocking pool. Returns false (and drops the job) when the
  // runtime is shutting down or no pool thread can be started at all. Jobs not
  // started by shutdown are dropped.
  bool post_blocking(std::move_only_function<void()> job);

  struct Impl;
  // For the runtime's own helpers (async.cpp and friends).
  Impl& impl() noexcept { return *impl_; }

 private:
  explicit Runtime(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Counts the calling thread, one the runtime did not start (a socket's own
// receive thread), as a worker of `runtime` while the scope lasts: spawn
// without a runtime starts tasks there, and what must not block a worker
// (block_on, blocking waits) is refused there too. Each scope puts back what
// it found.
class WorkerScope {
 public:
  explicit WorkerScope(Runtime& runtime) noexcept;
  ~WorkerScope();
  WorkerScope(const WorkerScope&) = delete;
  WorkerScope& operator=(const WorkerScope&) = delete;

 private:
  Runtime::Impl* impl_;
  bool worker_;
};

}  // namespace orv
