// The one suspension primitive under channels, semaphores, one-shots,
// cancellation tokens and blocking-pool calls: a parked continuation that is
// woken at most once.
//
// A Waiter is parked either by a coroutine (park, park_quietly, park_until)
// or by a plain thread (park_blocking) and then settles exactly once: woken by
// its owner, cancelled (asio per-operation cancellation, or a blocking
// deadline), timed out (park_until's deadline), or abandoned when its runtime
// shuts down (the coroutine frame is destroyed, never resumed).
//
// Concurrency: every member is guarded by the waiter's own mutex, so wake and
// cancel may race from any threads. An owner that keeps waiters in a queue
// calls wake_with under its own lock (lock order: owner, then waiter); the
// cancel hook runs with no waiter lock held, so it may take the owner's lock
// to drop the waiter from that queue.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

namespace orv::detail {

class Waiter {
 public:
  Waiter() = default;
  virtual ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Wakes the waiter unless it already settled. `fill` runs first, under the
  // waiter's lock, to hand over a value; it runs only when this call wins.
  template <class Fill>
  bool wake_with(Fill&& fill) {
    std::unique_lock<std::mutex> lock(mu_);
    if (state_ != State::Pending) return false;
    fill();
    settle(lock, State::Woken);
    return true;
  }
  bool wake() {
    return wake_with([] {});
  }

  // Cancels the waiter unless it already settled; the parked coroutine resumes
  // with operation_aborted. Returns whether this call did it.
  bool cancel();
  // As cancel(), for a deadline that passed: the coroutine resumes with
  // timed_out. The cancel hook runs as for a cancellation.
  bool time_out();

  // Called once, with no waiter lock held, when a cancellation wins. Set it
  // before the waiter becomes visible to others.
  void set_cancel_hook(std::function<void()> hook) { cancel_hook_ = std::move(hook); }

  // For an owner that must settle its own books before the parked coroutine
  // hears of a cancellation: a cancellation through the coroutine's slot then
  // runs `hook` (no waiter lock held) instead of cancelling, and the owner
  // settles the waiter itself, with cancel() or a wake. Set it before the
  // waiter is parked; it stays for the waiter's life.
  void set_slot_cancel(std::function<void()> hook) { slot_cancel_ = std::move(hook); }
  // What the coroutine's cancellation slot does: the owner's hook, or cancel().
  void cancel_from_slot();

  bool woken() const;

  // Marks the parked coroutine as waiting for a blocking-pool job that may
  // use its frame; shutdown destroys such a frame only after the pool is done.
  void set_job_pending(bool pending) noexcept { job_pending_.store(pending, std::memory_order_release); }
  bool job_pending() const noexcept { return job_pending_.load(std::memory_order_acquire); }

  // A coroutine is parked on it and it has not settled: until it settles,
  // the coroutine stays suspended.
  bool parked() const;

 private:
  enum class State : uint8_t { Pending, Woken, Cancelled, Abandoned, TimedOut };
  template <class Token>
  friend auto park_op(std::shared_ptr<Waiter> waiter, Token token);
  friend bool park_blocking(Waiter& waiter, std::optional<std::chrono::steady_clock::time_point> deadline);
  friend struct WaiterAccess;

  // Records the final state, resumes the coroutine or thread and releases the
  // lock; then unregisters from the runtime and runs the cancel hook.
  void settle(std::unique_lock<std::mutex>& lock, State final_state);

  mutable std::mutex mu_;
  State state_ = State::Pending;
  bool thread_parked_ = false;
  std::condition_variable cv_;
  // Set while a coroutine is parked: posts the resumption to its executor.
  std::move_only_function<void(std::error_code)> resume_;
  std::function<void()> cancel_hook_;
  std::function<void()> slot_cancel_;
  // The runtime registry this waiter is listed in while a coroutine is parked.
  void* registry_ = nullptr;
  std::atomic<bool> job_pending_{false};
};

// Work a thread defers to the end of the scope it opened, up to `budget`
// items: a receive batch's wakes run the steps of the senders they free
// there, once the batch holds no lock (RoomStepper). The work runs at the
// scope's end in the order it was deferred, and the scope takes no more
// then. Made where the thread holds no lock when the scope ends; scopes do
// not nest.
class WakeStepScope {
 public:
  explicit WakeStepScope(size_t budget) noexcept;
  ~WakeStepScope();
  WakeStepScope(const WakeStepScope&) = delete;
  WakeStepScope& operator=(const WakeStepScope&) = delete;

  // Takes `work` when this thread has a scope open with budget left; false
  // (and `work` untouched) otherwise. Work must not block.
  static bool defer(std::function<void()>& work);
  // While a scope's deferred work runs on this thread: how many items that
  // round holds. 0 elsewhere.
  static size_t round_size() noexcept;

  // The tasks this scope's thread launches go to the runtime as one line
  // that the workers take in turn (Runtime): `runtime` is the runtime whose
  // line `line` is, while a worker still has it.
  struct LaunchLineSlot {
    const void* runtime = nullptr;
    std::weak_ptr<void> line;
  };
  // The open scope's slot; nullptr when this thread has no scope open.
  static LaunchLineSlot* launch_line_slot() noexcept;

 private:
  WakeStepScope* outer_;
  size_t budget_;
  size_t round_ = 0;  // set once the deferred work runs
  std::vector<std::function<void()>> deferred_;
  LaunchLineSlot launches_;
};

// Suspends the calling coroutine until `waiter` settles. Returns when woken;
// throws std::system_error(operation_aborted) when cancelled, either through
// the coroutine's cancellation slot or by Waiter::cancel.
asio::awaitable<void> park(std::shared_ptr<Waiter> waiter);

// How a wait ended, for the waits that report it as a value.
enum class ParkEnd : uint8_t { Woken, TimedOut, Cancelled };

// As park, with the cancellation as a result: nothing is thrown, so a wait
// that is cancelled as a matter of course (the loser of a race) costs no
// unwinding. Only a task cancelled before the wait was even armed throws, as
// park does; `waiter` is then cancelled too (completed_despite_cancel).
asio::awaitable<ParkEnd> park_quietly(std::shared_ptr<Waiter> waiter);
// As park_quietly, and once `deadline` passes the waiter settles as timed
// out (TimedOut; its cancel hook takes it out of its owner's queue).
asio::awaitable<ParkEnd> park_until(std::shared_ptr<Waiter> waiter, std::chrono::steady_clock::time_point deadline);

// A deadline shared by the successive parks of one coroutine, each as
// park_until: one timer armed once for all of them, where park_until arms
// and cancels a timer per park (and a cancelled timer is one more handler
// for the runtime to run and a thread to wake). A park whose deadline is
// later than the armed one costs nothing until the timer fires, which then
// waits on to the latest deadline. Used from one coroutine at a time.
class ParkDeadline {
 public:
  explicit ParkDeadline(asio::any_io_executor executor);
  ~ParkDeadline();
  ParkDeadline(const ParkDeadline&) = delete;
  ParkDeadline& operator=(const ParkDeadline&) = delete;

  asio::awaitable<ParkEnd> park(std::shared_ptr<Waiter> waiter, std::chrono::steady_clock::time_point deadline);

 private:
  struct State;
  std::shared_ptr<State> state_;
};
// Throws what a cancelled wait throws: std::system_error(operation_aborted).
[[noreturn]] void throw_cancelled();

// For a coroutine whose `co_await park(w)` threw: asio may throw before the
// wait is even armed when the task was cancelled earlier, leaving `w` pending
// in its owner's queue, or after `w` was already woken with a value. Returns
// true in that second case: the operation completed and its result must be
// used, not lost. Otherwise `w` is now cancelled (and out of its owner's
// queue) and the caller rethrows.
//
//   try { co_await park(w); } catch (...) { if (!completed_despite_cancel(*w)) throw; }
bool completed_despite_cancel(Waiter& w);

// Blocks the calling thread until `waiter` settles or `deadline` passes (the
// waiter is then cancelled). Returns whether it was woken. Must not be called
// on a runtime worker thread (bug).
bool park_blocking(Waiter& waiter, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// Aborts with a bug message naming `what` when called on a worker thread.
void forbid_worker_thread(const char* what) noexcept;

}  // namespace orv::detail
