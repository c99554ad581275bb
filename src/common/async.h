// Awaitable helpers on orv::Runtime, for coroutine code.
//
// Core operations are asio::awaitable<T> coroutines. Faces and threads run
// them to completion with block_on; tasks start others with spawn; blocking
// calls go to the blocking pool with spawn_blocking; timeouts and
// cancellation race an operation against a timer or a token and cancel the
// loser through asio's per-operation cancellation.
//
// Each spawned task runs on its own strand, a block_on task on the thread that
// waits for it, so a task and the sub-operations it races (with_timeout,
// with_cancel) never run concurrently with each other; different tasks run in
// parallel. Start tasks with spawn or block_on: a coroutine co_spawned directly
// on the io_context's plain executor has no strand, and racing in it is unsafe.
//
// A coroutine lambda keeps its captures in the closure object, not in the
// coroutine frame: a task that outlives the statement that made it (spawn)
// must take its state as parameters, which are copied into the frame.
//   spawn(rt, [](Channel<int> ch) -> asio::awaitable<void> { ... }(channel));
//
// GCC 12 (the compiler here) destroys twice a temporary that is a lambda or
// a braced aggregate with a non-trivially-destructible member (a capture by
// value of a shared_ptr or string, a struct with a std::string) when it is
// created in a statement that contains co_await; the result is a double free
// or a lost reference. Name such objects first:
//   co_await spawn_blocking([p = ptr] { ... });      // wrong: double destroy
//   auto job = [p = ptr] { ... };
//   co_await spawn_blocking(std::move(job));         // right
//   co_await ch.send(Event{.payload = bytes});       // wrong
//   Event e{.payload = bytes}; co_await ch.send(std::move(e));  // right
// Lambdas capturing only references or trivially destructible values, types
// built by a constructor, and plain function-call results are not affected.
//
// Cancellation of a task surfaces inside it as std::system_error with
// asio::error::operation_aborted, thrown from the wait that was pending
// (timer, channel, semaphore, one-shot, blocking call). The helpers here
// catch it where they caused it; what they cancel as a matter of course (the
// timer or token a finished task raced) ends quietly, without a throw.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cxxabi.h>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "common/async_cancel.h"
#include "common/error.h"
#include "common/runtime.h"

namespace orv {

struct TimedOut {};
struct Cancelled {};

// Handle of a spawned task. Dropping it detaches the task; an exception the
// task ends with is kept for join and counted in Runtime::failed_task_count.
class JoinHandle {
 public:
  struct State;
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}

  bool valid() const noexcept { return state_ != nullptr; }
  bool is_finished() const;
  // Waits for the task once (a second join is a bug). Errors: TaskFailed with
  // the exception, ShutDown if the runtime dropped the task.
  asio::awaitable<Result<void, RuntimeError>> join();
  // The same from a plain thread (not a worker thread: bug).
  Result<void, RuntimeError> join_blocking();

 private:
  std::shared_ptr<State> state_;
};

namespace detail {

template <class T>
struct Stash {
  std::optional<T> value;
  bool has() const { return value.has_value(); }
};
template <>
struct Stash<void> {
  bool done = false;
  bool has() const { return done; }
};

template <class T>
asio::awaitable<void> run_into(asio::awaitable<T> task, Stash<T>& out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    out.done = true;
  } else {
    out.value.emplace(co_await std::move(task));
  }
}

template <class T, class E>
Result<T, E> take(Stash<T>& s) {
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return Result<T, E>(std::move(*s.value));
  }
}

Result<void, RuntimeError> block_on_void(Runtime& rt, asio::awaitable<void> task,
                                         std::chrono::nanoseconds wake_every = std::chrono::nanoseconds::zero(),
                                         const std::function<void()>& on_wake = nullptr);
asio::awaitable<void> run_blocking(Runtime* rt, std::move_only_function<void()> job);

struct RaceOutcome {
  size_t first;  // 0 or 1: which finished first
  std::exception_ptr error0;
  std::exception_ptr error1;
};
// Runs both on the calling task's strand; when one finishes, cancels the
// other and waits for it too, so nothing is left running.
asio::awaitable<RaceOutcome> race(asio::awaitable<void> a, asio::awaitable<void> b);

asio::awaitable<void> wait_cancelled(CancellationToken token);

// The stoppers a race is run against. Each sets `fired` when it ends on its
// own account (the time is up, the token was cancelled) and simply returns
// when the race cancels it, so the usual end of a race, where the task wins,
// unwinds nothing.
asio::awaitable<void> stop_after(std::chrono::nanoseconds duration, bool& fired);
asio::awaitable<void> stop_on(CancellationToken token, bool& fired);

template <class T, class E, class Stopper>
asio::awaitable<Result<T, E>> race_with_stop(asio::awaitable<T> task, Stopper make_stopper) {
  Stash<T> out;
  bool fired = false;
  asio::awaitable<void> stopper = make_stopper(fired);
  RaceOutcome r = co_await race(run_into(std::move(task), out), std::move(stopper));
  // A result that was produced is never thrown away, even if the stopper
  // fired too: it may be an item already taken off a channel.
  if (out.has()) co_return take<T, E>(out);
  if (r.first == 0 && r.error0) std::rethrow_exception(r.error0);
  if (fired) co_return fail(E{});
  // Both were cancelled from outside: this operation is being cancelled.
  if (r.error0) std::rethrow_exception(r.error0);
  if (r.error1) std::rethrow_exception(r.error1);
  bug("a race ended with neither a result, a stop nor an error");
}

// The same against any awaitable, whose ending without an exception is the
// stop.
template <class T, class E>
asio::awaitable<Result<T, E>> race_against(asio::awaitable<T> task, asio::awaitable<void> stopper) {
  Stash<T> out;
  RaceOutcome r = co_await race(run_into(std::move(task), out), std::move(stopper));
  if (out.has()) co_return take<T, E>(out);
  if (r.first == 0 && r.error0) std::rethrow_exception(r.error0);
  if (!r.error1) co_return fail(E{});
  std::rethrow_exception(r.error0 ? r.error0 : r.error1);
}

template <class F>
using BlockingResult = std::invoke_result_t<F&>;

}  // namespace detail

// Runs `task` on `rt` and waits for it; the calling thread runs the task's steps meanwhile, as a worker of `rt`
// (what the task leaves behind runs on `rt` later). Errors: InsideRuntime when called on a worker thread of any
// runtime (the task is not run), ShutDown when the runtime stops first, TaskFailed when the task throws.
template <class T>
Result<T, RuntimeError> block_on(Runtime& rt, asio::awaitable<T> task) {
  if constexpr (std::is_void_v<T>) {
    return detail::block_on_void(rt, std::move(task));
  } else {
    detail::Stash<T> out;
    auto r = detail::block_on_void(rt, detail::run_into(std::move(task), out));
    // A value produced just before shutdown is still delivered.
    if (!r && !out.has()) return fail(std::move(r.error()));
    return std::move(*out.value);
  }
}

// As block_on, except that between the task's steps the waiting thread calls `on_wake` (with its own marks, not a
// worker's) every `wake_every` (it may, for instance, cancel what `task` waits for); the wait
// goes on until the task ends however it ends.
template <class T>
Result<T, RuntimeError> block_on_waking(Runtime& rt, asio::awaitable<T> task, std::chrono::nanoseconds wake_every,
                                        const std::function<void()>& on_wake) {
  if constexpr (std::is_void_v<T>) {
    return detail::block_on_void(rt, std::move(task), wake_every, on_wake);
  } else {
    detail::Stash<T> out;
    auto r = detail::block_on_void(rt, detail::run_into(std::move(task), out), wake_every, on_wake);
    if (!r && !out.has()) return fail(std::move(r.error()));
    return std::move(*out.value);
  }
}

// Starts `task` on `rt` (never inline in the caller). After shutdown the task
// is dropped and the handle reports ShutDown.
JoinHandle spawn(Runtime& rt, asio::awaitable<void> task);
// On the runtime of the calling thread (none: bug).
JoinHandle spawn(asio::awaitable<void> task);

namespace detail {
// Runs a blocking job into its cell: the result, or the exception it ended with.
template <class R, class Cell, class F>
ORV_CATCHES_FORCED_UNWIND void run_blocking_job(Cell& cell, F& fn) {
  try {
    if constexpr (std::is_void_v<R>) {
      fn();
      cell.out.done = true;
    } else {
      cell.out.value.emplace(fn());
    }
  } catch (const abi::__forced_unwind&) {
    // The pool thread is being ended under the job; that unwind must go on,
    // and the waiting task learns the job never finished.
    cell.error = std::make_exception_ptr(std::runtime_error("blocking job's thread ended before the job finished"));
    throw;
  } catch (...) {
    cell.error = std::current_exception();
  }
}

template <class F>
asio::awaitable<BlockingResult<F>> spawn_blocking_on(Runtime* rt, F fn) {
  using R = BlockingResult<F>;
  struct Cell {
    Stash<R> out;
    std::exception_ptr error;
  };
  auto cell = std::make_shared<Cell>();
  // Named, not a temporary inside the co_await (see the GCC 12 note above).
  std::move_only_function<void()> job = [cell, fn = std::move(fn)]() mutable { run_blocking_job<R>(*cell, fn); };
  co_await run_blocking(rt, std::move(job));
  if (cell->error) std::rethrow_exception(cell->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*cell->out.value);
}
}  // namespace detail

// Runs `fn` on the blocking pool of the calling task's runtime (or of `rt`)
// and returns its result; an exception from `fn` is rethrown here. If the
// wait is cancelled, `fn` still runs to its end on the pool and its result is
// dropped. Outside a runtime thread without `rt`: bug.
template <class F>
asio::awaitable<detail::BlockingResult<F>> spawn_blocking(F fn) {
  return detail::spawn_blocking_on(nullptr, std::move(fn));
}
template <class F>
asio::awaitable<detail::BlockingResult<F>> spawn_blocking(Runtime& rt, F fn) {
  return detail::spawn_blocking_on(&rt, std::move(fn));
}

// Completes after `duration` (at once if not positive).
asio::awaitable<void> sleep_for(std::chrono::nanoseconds duration);

// Runs `task` with a deadline. When the timer wins, the task is cancelled and
// awaited, so nothing of it keeps running, and TimedOut is returned; a task
// that does not reach a cancellable wait delays that until it does.
template <class T>
asio::awaitable<Result<T, TimedOut>> with_timeout(asio::awaitable<T> task, std::chrono::nanoseconds timeout) {
  return detail::race_with_stop<T, TimedOut>(std::move(task),
                                             [timeout](bool& fired) { return detail::stop_after(timeout, fired); });
}

// Runs `task` until it finishes or `token` is cancelled (then the task is
// cancelled, awaited, and Cancelled returned). A token already cancelled
// returns Cancelled without starting the task.
template <class T>
asio::awaitable<Result<T, Cancelled>> with_cancel(CancellationToken token, asio::awaitable<T> task) {
  if (token.is_cancelled()) co_return fail(Cancelled{});
  auto stopper = [&token](bool& fired) { return detail::stop_on(std::move(token), fired); };
  co_return co_await detail::race_with_stop<T, Cancelled>(std::move(task), stopper);
}

// Completes when `token` is cancelled; never, for a default token.
asio::awaitable<void> cancelled(CancellationToken token);

// Runs `body(0)` .. `body(count - 1)` on the calling task's strand with at
// most `limit` of them in progress at once, starting them in index order,
// and returns when every one started has ended. A body that answers false,
// or throws, stops the starting of further indices (those in progress run
// on). Nothing is spawned as a task of its own: cancelling the caller
// cancels them all, and an exception a body ends with is rethrown here once
// all have ended.
asio::awaitable<void> for_each_bounded(size_t count, size_t limit,
                                       std::function<asio::awaitable<bool>(size_t)> body);

}  // namespace orv
