// All coroutine plumbing that is not specific to a value type lives here, so
// asio's heavy templates are instantiated once.
#include "common/async.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <vector>

#include "common/async_cancel_state.h"
#include "common/async_oneshot.h"
#include "common/async_waiter.h"
#include "common/runtime_impl.h"

namespace orv {
namespace {

RuntimeError task_failed(const std::exception_ptr& e) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
  }
  return RuntimeError(RuntimeErrorKind::TaskFailed, "task failed: " + what, e);
}

RuntimeError shut_down() { return RuntimeError(RuntimeErrorKind::ShutDown, kRuntimeShutDown); }

Result<void, RuntimeError> outcome(const std::exception_ptr& error, bool abandoned) {
  if (abandoned) return fail(shut_down());
  if (error) return fail(task_failed(error));
  return {};
}

}  // namespace

struct JoinHandle::State {
  OneShot<Result<void, RuntimeError>> done;
};

namespace {
JoinHandle spawn_on(Runtime::Impl& impl, asio::awaitable<void> task) {
  auto state = std::make_shared<JoinHandle::State>();
  bool started = impl.launch(std::move(task), [state](std::exception_ptr error, bool abandoned) {
    state->done.set(outcome(error, abandoned));
  });
  if (!started) state->done.set(fail(shut_down()));
  return JoinHandle(state);
}
}  // namespace

bool JoinHandle::is_finished() const { return state_ != nullptr && state_->done.is_ready(); }

asio::awaitable<Result<void, RuntimeError>> JoinHandle::join() {
  if (!state_) bug("JoinHandle joined twice or never started");
  auto state = std::move(state_);
  auto r = co_await state->done.wait();
  if (!r) bug("JoinHandle result lost");
  co_return std::move(*r);
}

Result<void, RuntimeError> JoinHandle::join_blocking() {
  if (!state_) bug("JoinHandle joined twice or never started");
  auto state = std::move(state_);
  auto r = state->done.wait_blocking();
  if (!r) bug("JoinHandle result lost");
  return std::move(*r);
}

JoinHandle spawn(Runtime& rt, asio::awaitable<void> task) { return spawn_on(rt.impl(), std::move(task)); }

JoinHandle spawn(asio::awaitable<void> task) {
  Runtime::Impl* impl = detail::current_impl();
  if (impl == nullptr) bug("spawn without a runtime called outside a runtime thread");
  return spawn_on(*impl, std::move(task));
}

asio::awaitable<void> sleep_for(std::chrono::nanoseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> cancelled(CancellationToken token) { return detail::wait_cancelled(std::move(token)); }

namespace detail {

Result<void, RuntimeError> block_on_void(Runtime& rt, asio::awaitable<void> task, std::chrono::nanoseconds wake_every,
                                         const std::function<void()>& on_wake) {
  if (Runtime::on_worker_thread()) {
    return fail(RuntimeError(RuntimeErrorKind::InsideRuntime, kBlockOnInsideRuntime));
  }
  // The calling thread runs the task itself while it waits, so a step made
  // ready on another thread wakes it directly, and the end needs no wake of
  // its own.
  // Shared with the completion: an on_wake that throws leaves the task to
  // end on the runtime after this call has returned.
  auto result = std::make_shared<Result<void, RuntimeError>>();
  bool started = rt.impl().run_here(
      std::move(task),
      [result](std::exception_ptr error, bool abandoned) {
        // The failure's text is read here, where the task ended: the runtime
        // may drop its own references to the exception on another thread,
        // and an exception's reference count lives in the C++ runtime
        // library, out of a race checker's sight.
        *result = outcome(error, abandoned);
      },
      wake_every, on_wake);
  if (!started) return fail(shut_down());
  return std::move(*result);
}

asio::awaitable<void> run_blocking(Runtime* rt, std::move_only_function<void()> job) {
  Runtime::Impl* impl = rt != nullptr ? &rt->impl() : current_impl();
  if (impl == nullptr) bug("spawn_blocking without a runtime called outside a runtime thread");
  auto waiter = std::make_shared<Waiter>();
  // Marks the waiter for as long as the job exists, queued or running; the
  // mark goes when the job is destroyed, after it ran or when it is dropped.
  struct JobAlive {
    std::shared_ptr<Waiter> w;
    explicit JobAlive(std::shared_ptr<Waiter> x) : w(std::move(x)) { w->set_job_pending(true); }
    JobAlive(JobAlive&&) noexcept = default;
    JobAlive& operator=(JobAlive&&) = delete;
    ~JobAlive() {
      if (w) w->set_job_pending(false);
    }
  };
  JobAlive alive(waiter);
  bool queued = impl->pool.submit([waiter, alive = std::move(alive), job = std::move(job)]() mutable {
    // Woken however the job ends, even when its thread is unwound under it,
    // so the waiting task is never left parked. The job and what it captured
    // are destroyed first: the task may free what those captures point at
    // as soon as it runs again.
    struct WakeOnExit {
      Waiter& w;
      std::move_only_function<void()>& job;
      ~WakeOnExit() {
        job = nullptr;
        w.wake();
      }
    } wake_on_exit{*waiter, job};
    job();
  });
  if (!queued) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "blocking pool is not accepting work");
  }
  try {
    co_await park(waiter);
  } catch (...) {
    if (!completed_despite_cancel(*waiter)) throw;
  }
}

asio::awaitable<RaceOutcome> race(asio::awaitable<void> a, asio::awaitable<void> b) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, error0, error1] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(a), asio::experimental::deferred),
                                                       asio::co_spawn(ex, std::move(b), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  co_return RaceOutcome{order[0], error0, error1};
}

namespace {

// A wait on `token`'s cancellation, registered with the token; woken at once
// when the token is already cancelled, and never for a default token.
std::shared_ptr<Waiter> token_waiter(const CancellationToken& token) {
  auto waiter = std::make_shared<Waiter>();
  const auto& state = CancellationTokenAccess::state(token);
  if (state != nullptr) {
    std::lock_guard<std::mutex> lock(state->mu);
    if (state->cancelled.load(std::memory_order_acquire)) {
      waiter->wake();
    } else {
      waiter->set_cancel_hook([weak = std::weak_ptr<CancelState>(state), raw = waiter.get()] {
        if (auto st = weak.lock()) {
          std::lock_guard<std::mutex> l(st->mu);
          std::erase_if(st->waiters, [raw](const auto& p) { return p.get() == raw; });
        }
      });
      state->waiters.push_back(waiter);
    }
  }
  return waiter;
}

}  // namespace

asio::awaitable<void> stop_after(std::chrono::nanoseconds duration, bool& fired) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  fired = !ec;
}

asio::awaitable<void> stop_on(CancellationToken token, bool& fired) {
  fired = co_await park_quietly(token_waiter(token)) == ParkEnd::Woken;
}

asio::awaitable<void> wait_cancelled(CancellationToken token) {
  auto waiter = token_waiter(token);
  // A default token never fires: the wait ends only by being cancelled.
  try {
    co_await park(waiter);
  } catch (...) {
    if (!completed_despite_cancel(*waiter)) throw;
  }
}

}  // namespace detail

namespace {

// Every task of `tasks` together on the caller's strand, until all have
// ended; the first exception among them (in list order) is rethrown then.
asio::awaitable<void> join_all(std::vector<asio::awaitable<void>> tasks) {
  if (tasks.empty()) co_return;
  if (tasks.size() == 1) {
    co_await std::move(tasks.front());
    co_return;
  }
  const auto mid = static_cast<std::ptrdiff_t>(tasks.size() / 2);
  std::vector<asio::awaitable<void>> left(std::make_move_iterator(tasks.begin()),
                                          std::make_move_iterator(tasks.begin() + mid));
  std::vector<asio::awaitable<void>> right(std::make_move_iterator(tasks.begin() + mid),
                                           std::make_move_iterator(tasks.end()));
  tasks.clear();
  auto ex = co_await asio::this_coro::executor;
  auto [order, error0, error1] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, join_all(std::move(left)), asio::experimental::deferred),
          asio::co_spawn(ex, join_all(std::move(right)), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  if (error0) std::rethrow_exception(error0);
  if (error1) std::rethrow_exception(error1);
}

struct BoundedState {
  size_t count;
  size_t next = 0;
  bool stopped = false;
  std::function<asio::awaitable<bool>(size_t)> body;
};

asio::awaitable<void> bounded_worker(BoundedState* state) {
  while (!state->stopped && state->next < state->count) {
    const size_t i = state->next++;
    bool go_on = false;
    try {
      go_on = co_await state->body(i);
    } catch (...) {
      state->stopped = true;
      throw;
    }
    if (!go_on) state->stopped = true;
  }
}

}  // namespace

asio::awaitable<void> for_each_bounded(size_t count, size_t limit,
                                       std::function<asio::awaitable<bool>(size_t)> body) {
  BoundedState state{count, 0, false, std::move(body)};
  std::vector<asio::awaitable<void>> workers;
  const size_t n = std::min(count, std::max<size_t>(limit, 1));
  workers.reserve(n);
  for (size_t i = 0; i < n; ++i) workers.push_back(bounded_worker(&state));
  co_await join_all(std::move(workers));
}
}  // namespace orv
