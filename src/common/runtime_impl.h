// Internals of orv::Runtime shared by runtime.cpp and the async helpers. Not
// for use outside src/common.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/runtime.h"

namespace orv::detail {

class Waiter;
class CallerLoop;

// Every coroutine parked on a Waiter of this runtime. At shutdown their
// frames are destroyed while the io_context still exists, so nothing in them
// (timers, strands) outlives it.
class WaiterRegistry {
 public:
  // Both are called under the waiter's own lock (lock order: waiter, then
  // shard); abandon_all never holds a shard lock while taking a waiter's.
  void add(std::shared_ptr<Waiter> waiter);
  // Posts `resume` (unless empty) and unregisters the waiter, returning the
  // registry's reference for the caller to drop after unlocking. Once
  // resumptions are closed the handler is kept instead: a blocking job that
  // finishes while shutdown tears the io_context's services down must not
  // post into them.
  std::shared_ptr<Waiter> resume_and_remove(Waiter* waiter, std::move_only_function<void(std::error_code)>& resume,
                                            std::error_code ec);
  void close_resumptions();
  // Destroys the kept handlers (and with them their coroutine frames).
  void drop_deferred();
  // Drops every parked coroutine; with `spare_job_waits`, all but those
  // waiting for a blocking job that still exists (it may use their frames).
  void abandon_all(bool spare_job_waits = false);

 private:
  static constexpr size_t kShards = 16;
  struct Shard {
    std::mutex mu;
    std::unordered_map<Waiter*, std::shared_ptr<Waiter>> waiters;
    bool closed = false;
    std::vector<std::move_only_function<void(std::error_code)>> deferred;
  };
  Shard& shard_of(const Waiter* w) { return shards_[(reinterpret_cast<uintptr_t>(w) >> 6) % kShards]; }
  std::array<Shard, kShards> shards_;
};

// The io_context, with its services' shutdown within reach: that destroys
// every queued handler and pending operation (and with them the unfinished
// tasks) while the context stays valid for objects still bound to it.
class RuntimeIo : public asio::io_context {
 public:
  using asio::io_context::io_context;
  void drop_pending() { shutdown(); }
};

// Threads made on demand up to a maximum; idle ones exit (detached) after
// keep_alive, and shutdown joins the rest.
// Guarded by mu_.
class BlockingPool {
 public:
  BlockingPool(Runtime::Impl* owner, size_t max_threads, std::chrono::milliseconds keep_alive);
  ~BlockingPool();

  bool submit(std::move_only_function<void()> job);
  // Drops queued jobs, waits for running ones and joins every thread.
  void shutdown();
  // Stops accepting jobs and wakes idle threads, without waiting.
  void begin_shutdown();
  size_t alive() const;
  size_t max_threads() const { return max_threads_; }

 private:
  void run(std::list<std::thread>::iterator self);
  // Books the calling pool thread as exited; mu_ held.
  void retire_locked(std::list<std::thread>::iterator self);

  Runtime::Impl* const owner_;
  const size_t max_threads_;
  const std::chrono::milliseconds keep_alive_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable exit_cv_;
  std::deque<std::move_only_function<void()>> queue_;
  size_t idle_ = 0;
  size_t alive_ = 0;
  bool stopping_ = false;
  std::list<std::thread> threads_;
  // Threads that ended during shutdown, for it to join.
  std::vector<std::thread> exited_;
};

}  // namespace orv::detail

namespace orv {

struct Runtime::Impl {
  explicit Impl(RuntimeOptions opts);

  // Starts `task` on a new strand of the io_context; `done` gets the
  // exception the task ended with (or null), or abandoned=true when the task
  // was dropped unfinished by shutdown. Returns false, without calling
  // `done`, when the runtime no longer accepts tasks.
  using Done = std::move_only_function<void(std::exception_ptr error, bool abandoned)>;
  bool launch(asio::awaitable<void> task, Done done);

  // Runs `task` on the calling thread, which waits in a loop running the
  // task's steps (and those of what the task races) as they become ready:
  // a resumption made on another thread wakes the caller directly, with no
  // worker in between. `done` is called as for launch, before this returns.
  // The thread counts as a worker of this runtime while the loop runs; on_wake
  // (if wake_every is positive) is called between steps, unmarked, whenever
  // wake_every passed since the last call. Once the task has ended, what
  // still reaches its executor (a cancelled timer's completion) runs on the
  // workers, in order and one at a time. Returns false, without calling
  // `done`, when the runtime no longer accepts tasks.
  bool run_here(asio::awaitable<void> task, Done done, std::chrono::nanoseconds wake_every,
                const std::function<void()>& on_wake);

  void stop_and_join() noexcept;
  // Sends the steps of every caller loop to the io_context from now on;
  // with `wait_for_steps`, also waits for the step each one is running.
  void stop_caller_loops(bool wait_for_steps) noexcept;

  RuntimeOptions options;
  std::atomic<Runtime*> owner{nullptr};
  std::unique_ptr<detail::RuntimeIo> io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> workers;
  detail::BlockingPool pool;
  detail::WaiterRegistry waiters;
  std::atomic<uint64_t> failed_tasks{0};

  // Held shared while a task is handed to the io_context, exclusively to stop
  // accepting: after that no new handler can reach the io_context.
  std::shared_mutex accept_mu;
  bool accepting = true;
  // The caller loops (run_here) running now; registered under accept_mu
  // shared, so none starts after shutdown has passed them. Shared with the
  // loops: a caller the shutdown released may still be leaving its loop
  // while the runtime is being destroyed.
  struct CallerLoops {
    std::mutex mu;
    std::vector<std::shared_ptr<detail::CallerLoop>> running;
  };
  std::shared_ptr<CallerLoops> loops = std::make_shared<CallerLoops>();
  std::mutex shutdown_mu;
  bool joined = false;
};

namespace detail {
// The runtime the calling thread belongs to, and whether it is a worker.
Runtime::Impl* current_impl() noexcept;
class WakeStepScope;
// The wake-step scope open on this thread (async_waiter.h), if any.
WakeStepScope* current_step_scope() noexcept;
void set_current_step_scope(WakeStepScope* scope) noexcept;
}  // namespace detail

}  // namespace orv
