#include "common/async_waiter.h"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_executor.hpp>
#include <asio/defer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/error.h"
#include "common/runtime_impl.h"

namespace orv::detail {

struct WaiterAccess {
  // Drops a parked coroutine without resuming it (runtime shutdown).
  static void abandon(Waiter& w) {
    std::move_only_function<void(std::error_code)> resume;
    {
      std::lock_guard<std::mutex> lock(w.mu_);
      if (w.state_ != Waiter::State::Pending || !w.resume_) return;
      w.state_ = Waiter::State::Abandoned;
      resume = std::move(w.resume_);
      w.resume_ = nullptr;
      w.registry_ = nullptr;
      w.cancel_hook_ = nullptr;
    }
    // Destroying the handler destroys the coroutine frame, outside any lock.
  }
};

Waiter::~Waiter() = default;

void Waiter::settle(std::unique_lock<std::mutex>& lock, State final_state) {
  state_ = final_state;
  std::error_code ec;
  if (final_state == State::Cancelled) ec = asio::error::operation_aborted;
  if (final_state == State::TimedOut) ec = asio::error::timed_out;
  std::move_only_function<void(std::error_code)> resume = std::move(resume_);
  resume_ = nullptr;
  // Post and unregister while still holding the lock: shutdown abandons
  // waiters under this lock, so once it has passed a waiter, nothing of this
  // call can still reach the dying io_context or registry.
  std::shared_ptr<Waiter> registered;  // released after the lock
  if (registry_ != nullptr) {
    registered = static_cast<WaiterRegistry*>(registry_)->resume_and_remove(this, resume, ec);
  } else if (resume) {
    resume(ec);
  }
  if (thread_parked_) cv_.notify_all();
  registry_ = nullptr;
  std::function<void()> hook = std::move(cancel_hook_);
  cancel_hook_ = nullptr;
  lock.unlock();
  if ((final_state == State::Cancelled || final_state == State::TimedOut) && hook) hook();
}

bool Waiter::cancel() {
  std::unique_lock<std::mutex> lock(mu_);
  if (state_ != State::Pending) return false;
  settle(lock, State::Cancelled);
  return true;
}

bool Waiter::time_out() {
  std::unique_lock<std::mutex> lock(mu_);
  if (state_ != State::Pending) return false;
  settle(lock, State::TimedOut);
  return true;
}

void throw_cancelled() { throw std::system_error(std::error_code(asio::error::operation_aborted)); }

void Waiter::cancel_from_slot() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (state_ != State::Pending) return;
  }
  if (slot_cancel_) {
    slot_cancel_();
  } else {
    cancel();
  }
}

WakeStepScope::WakeStepScope(size_t budget) noexcept : outer_(current_step_scope()), budget_(budget) {
  set_current_step_scope(this);
}

WakeStepScope::~WakeStepScope() {
  // The scope stays this thread's while its work runs, taking nothing more:
  // what the work wakes or defers itself goes the usual way.
  budget_ = 0;
  round_ = deferred_.size();
  for (auto& work : deferred_) {
    try {
      work();
    } catch (...) {
    }
  }
  set_current_step_scope(outer_);
}

size_t WakeStepScope::round_size() noexcept {
  const WakeStepScope* scope = current_step_scope();
  return scope == nullptr ? 0 : scope->round_;
}

WakeStepScope::LaunchLineSlot* WakeStepScope::launch_line_slot() noexcept {
  WakeStepScope* scope = current_step_scope();
  return scope == nullptr ? nullptr : &scope->launches_;
}

bool WakeStepScope::defer(std::function<void()>& work) {
  WakeStepScope* scope = current_step_scope();
  if (scope == nullptr || scope->budget_ == 0) return false;
  --scope->budget_;
  scope->deferred_.push_back(std::move(work));
  return true;
}

bool completed_despite_cancel(Waiter& w) { return !w.cancel() && w.woken(); }

bool Waiter::woken() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_ == State::Woken;
}

bool Waiter::parked() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_ == State::Pending && static_cast<bool>(resume_);
}

namespace {

struct CancelFromSlot {
  std::weak_ptr<Waiter> waiter;
  void operator()(asio::cancellation_type_t type) {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                 asio::cancellation_type::total)) == asio::cancellation_type::none) {
      return;
    }
    if (auto w = waiter.lock()) w->cancel_from_slot();
  }
};

template <class Handler>
std::move_only_function<void(std::error_code)> make_resume(Handler&& handler) {
  return [h = std::move(handler)](std::error_code ec) mutable {
    auto ex = asio::get_associated_executor(h);
    auto run = [h = std::move(h), ec]() mutable { std::move(h)(ec); };
    // A deadline is settled by its timer's handler on a runtime worker: the
    // resumption goes next on that thread instead of waking another one,
    // which on an idle node would be a second wake-up for every tick.
    if (ec == asio::error::timed_out) {
      asio::defer(ex, std::move(run));
    } else {
      asio::post(ex, std::move(run));
    }
  };
}

}  // namespace

// The suspension itself, completing with the error code of the resumption
// in whatever form `token` asks for.
template <class Token>
auto park_op(std::shared_ptr<Waiter> waiter, Token token) {
  // A named initiation: a capturing lambda temporary inside the co_await
  // statement would be destroyed twice by GCC 12.
  auto initiation = [waiter](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::unique_lock<std::mutex> lock(waiter->mu_);
    switch (waiter->state_) {
      case Waiter::State::Woken:
        lock.unlock();
        make_resume(std::move(handler))(std::error_code{});
        return;
      case Waiter::State::Cancelled:
        lock.unlock();
        make_resume(std::move(handler))(asio::error::operation_aborted);
        return;
      case Waiter::State::TimedOut:
        lock.unlock();
        make_resume(std::move(handler))(asio::error::timed_out);
        return;
      case Waiter::State::Abandoned:
        return;  // the handler, and with it the frame, is dropped
      case Waiter::State::Pending:
        break;
    }
    // Installed before resume_ is published, so the resumption (which
    // clears the slot) cannot run before this. Emits happen on the
    // coroutine's strand, never concurrently with this initiation.
    if (slot.is_connected()) slot.template emplace<CancelFromSlot>(CancelFromSlot{waiter});
    waiter->resume_ = make_resume(std::move(handler));
    if (Runtime::Impl* impl = current_impl()) {
      waiter->registry_ = &impl->waiters;
      impl->waiters.add(waiter);
    }
  };
  return asio::async_initiate<Token, void(std::error_code)>(std::move(initiation), token);
}

asio::awaitable<void> park(std::shared_ptr<Waiter> waiter) {
  co_await park_op<const asio::use_awaitable_t<>&>(std::move(waiter), asio::use_awaitable);
}

asio::awaitable<ParkEnd> park_quietly(std::shared_ptr<Waiter> waiter) {
  constexpr auto kQuiet = asio::experimental::as_tuple(asio::use_awaitable);
  std::error_code ec;
  try {
    auto [e] = co_await park_op<decltype(kQuiet)>(waiter, kQuiet);
    ec = e;
  } catch (...) {
    // Armed after its task was cancelled: a cancellation like any other,
    // which must reach the task.
    if (!completed_despite_cancel(*waiter)) throw;
  }
  if (!ec) co_return ParkEnd::Woken;
  if (ec == asio::error::timed_out) co_return ParkEnd::TimedOut;
  co_return ParkEnd::Cancelled;
}

struct ParkDeadline::State {
  explicit State(asio::any_io_executor ex) : timer(std::move(ex)) {}
  std::mutex mu;  // the timer's handler may run beside the coroutine
  asio::steady_timer timer;
  std::chrono::steady_clock::time_point deadline;
  std::optional<std::chrono::steady_clock::time_point> armed_for;
  std::weak_ptr<Waiter> parked;

  static void arm_locked(const std::shared_ptr<State>& s) {
    s->armed_for = s->deadline;
    s->timer.expires_at(s->deadline);
    s->timer.async_wait([weak = std::weak_ptr<State>(s)](const std::error_code& ec) {
      if (ec) return;  // re-armed earlier, or the deadline went
      auto st = weak.lock();
      if (!st) return;
      std::shared_ptr<Waiter> due;
      {
        std::lock_guard<std::mutex> lock(st->mu);
        st->armed_for.reset();
        if (std::chrono::steady_clock::now() < st->deadline) {
          arm_locked(st);
          return;
        }
        due = st->parked.lock();
      }
      if (due) due->time_out();
    });
  }
};

ParkDeadline::ParkDeadline(asio::any_io_executor executor) : state_(std::make_shared<State>(std::move(executor))) {}

ParkDeadline::~ParkDeadline() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->timer.cancel();
}

asio::awaitable<ParkEnd> ParkDeadline::park(std::shared_ptr<Waiter> waiter,
                                            std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->deadline = deadline;
    // A timer armed for later than this deadline would time it out late.
    if (!state_->armed_for || *state_->armed_for > deadline) State::arm_locked(state_);
    state_->parked = waiter;
  }
  const ParkEnd end = co_await park_quietly(waiter);
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->parked.reset();
  }
  co_return end;
}

asio::awaitable<ParkEnd> park_until(std::shared_ptr<Waiter> waiter, std::chrono::steady_clock::time_point deadline) {
  // The timer goes with this frame; a wait it still has is then cancelled
  // and its handler, which holds the waiter only weakly, does nothing.
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto expire = [weak = std::weak_ptr<Waiter>(waiter)](const std::error_code& ec) {
    if (ec) return;
    if (auto w = weak.lock()) w->time_out();
  };
  // Off the task's strand: the handler only settles the waiter, which takes
  // wakes from any thread, and the resumption it defers then goes next on
  // this worker instead of behind a hand-on of the strand that would wake
  // another.
  if (Runtime* rt = Runtime::current()) {
    timer.async_wait(asio::bind_executor(rt->io_context().get_executor(), std::move(expire)));
  } else {
    timer.async_wait(std::move(expire));
  }
  co_return co_await park_quietly(std::move(waiter));
}

bool park_blocking(Waiter& waiter, std::optional<std::chrono::steady_clock::time_point> deadline) {
  forbid_worker_thread("a blocking wait");
  std::unique_lock<std::mutex> lock(waiter.mu_);
  waiter.thread_parked_ = true;
  auto settled = [&] { return waiter.state_ != Waiter::State::Pending; };
  if (deadline) {
    if (!waiter.cv_.wait_until(lock, *deadline, settled)) {
      waiter.settle(lock, Waiter::State::Cancelled);
      return false;
    }
  } else {
    waiter.cv_.wait(lock, settled);
  }
  return waiter.state_ == Waiter::State::Woken;
}

void forbid_worker_thread(const char* what) noexcept {
  if (Runtime::on_worker_thread()) {
    bug(std::string(what) + " was called on a runtime worker thread, where it would stall every task");
  }
}

void WaiterRegistry::add(std::shared_ptr<Waiter> waiter) {
  Shard& s = shard_of(waiter.get());
  std::lock_guard<std::mutex> lock(s.mu);
  Waiter* key = waiter.get();
  s.waiters.emplace(key, std::move(waiter));
}

std::shared_ptr<Waiter> WaiterRegistry::resume_and_remove(Waiter* waiter,
                                                          std::move_only_function<void(std::error_code)>& resume,
                                                          std::error_code ec) {
  Shard& s = shard_of(waiter);
  std::lock_guard<std::mutex> lock(s.mu);
  if (resume) {
    if (s.closed) {
      s.deferred.push_back(std::move(resume));
    } else {
      resume(ec);
    }
  }
  auto it = s.waiters.find(waiter);
  if (it == s.waiters.end()) return nullptr;
  std::shared_ptr<Waiter> out = std::move(it->second);
  s.waiters.erase(it);
  return out;
}

void WaiterRegistry::close_resumptions() {
  for (auto& s : shards_) {
    std::lock_guard<std::mutex> lock(s.mu);
    s.closed = true;
  }
}

void WaiterRegistry::drop_deferred() {
  // Dropping frames can settle other waiters; repeat until nothing is left.
  for (;;) {
    std::vector<std::move_only_function<void(std::error_code)>> taken;
    for (auto& s : shards_) {
      std::lock_guard<std::mutex> lock(s.mu);
      for (auto& r : s.deferred) taken.push_back(std::move(r));
      s.deferred.clear();
    }
    if (taken.empty()) return;
    taken.clear();
  }
}

void WaiterRegistry::abandon_all(bool spare_job_waits) {
  // Dropping frames can release other waiters; repeat until nothing is left.
  for (;;) {
    std::vector<std::shared_ptr<Waiter>> taken;
    for (auto& s : shards_) {
      std::lock_guard<std::mutex> lock(s.mu);
      std::erase_if(s.waiters, [&](auto& entry) {
        if (spare_job_waits && entry.second->job_pending()) return false;
        taken.push_back(std::move(entry.second));
        return true;
      });
    }
    if (taken.empty()) return;
    for (auto& w : taken) WaiterAccess::abandon(*w);
  }
}

}  // namespace orv::detail
