// A result delivered once: set (or closed) from any thread, awaited by a
// coroutine or waited for by a plain thread.
//
// The value goes to exactly one receiver: the first waiter (or try_take)
// gets it and later ones get Taken. close() ends every wait with Closed when
// no value was set, so a producer that gives up must close. Copies of a
// OneShot share one state. Thread-safe (one mutex per state).
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "common/async_waiter.h"
#include "common/error.h"

namespace orv {

enum class OneShotError {
  Closed,  // closed without a value
  Taken,   // the value went to another receiver
};

template <class T>
class OneShot {
 public:
  using Outcome = Result<T, OneShotError>;

  OneShot() : s_(std::make_shared<State>()) {}

  // Delivers `value`; false (and `value` dropped) if already set or closed.
  bool set(T value) const {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (s_->phase != Phase::Empty) return false;
    while (!s_->waiters.empty()) {
      auto w = std::move(s_->waiters.front());
      s_->waiters.erase(s_->waiters.begin());
      if (w->wake_with([&] { w->out.emplace(std::move(value)); })) {
        s_->phase = Phase::Taken;
        finish_waiters_locked(OneShotError::Taken);
        return true;
      }
    }
    s_->value.emplace(std::move(value));
    s_->phase = Phase::Set;
    return true;
  }

  // Ends every wait with Closed; false if a value was set or it was closed.
  bool close() const {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (s_->phase != Phase::Empty) return false;
    s_->phase = Phase::Closed;
    finish_waiters_locked(OneShotError::Closed);
    return true;
  }

  // Whether a wait would finish now (set, taken or closed).
  bool is_ready() const {
    std::lock_guard<std::mutex> lock(s_->mu);
    return s_->phase != Phase::Empty;
  }

  asio::awaitable<Outcome> wait() const { return wait_on(s_); }
  // As wait(), but nothing once `deadline` passes first (the wait is then
  // given up). Only a cancellation of the waiting task throws.
  asio::awaitable<std::optional<Outcome>> wait_until(std::chrono::steady_clock::time_point deadline) const {
    return wait_until_on(s_, deadline);
  }

  // As wait_until (the outcome taken), for a caller that only needs to know
  // how the wait ended: a cancellation of the waiting task is
  // ParkEnd::Cancelled, not a throw.
  asio::awaitable<detail::ParkEnd> wait_until_quietly(std::chrono::steady_clock::time_point deadline) const {
    auto begun = begin_wait(s_);
    if (begun.index() == 0) co_return detail::ParkEnd::Woken;
    co_return co_await detail::park_until(std::get<1>(begun), deadline);
  }

  // As wait_until_quietly, with the deadline kept by `shared` (one timer
  // for a coroutine's successive waits).
  asio::awaitable<detail::ParkEnd> wait_until_quietly(detail::ParkDeadline& shared,
                                                      std::chrono::steady_clock::time_point deadline) const {
    auto begun = begin_wait(s_);
    if (begun.index() == 0) co_return detail::ParkEnd::Woken;
    co_return co_await shared.park(std::get<1>(begun), deadline);
  }
  // Not on a runtime worker thread (bug).
  Outcome wait_blocking() const {
    detail::forbid_worker_thread("OneShot::wait_blocking");
    auto begun = begin_wait(s_);
    if (begun.index() == 0) return std::move(std::get<0>(begun));
    auto& w = std::get<1>(begun);
    detail::park_blocking(*w);
    return std::move(*w->out);
  }

  // The outcome if ready, without waiting.
  std::optional<Outcome> try_take() const {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (s_->phase == Phase::Empty) return std::nullopt;
    return take_locked(*s_);
  }

 private:
  enum class Phase { Empty, Set, Closed, Taken };
  struct Slot : detail::Waiter {
    std::optional<Outcome> out;
  };
  struct State {
    std::mutex mu;
    Phase phase = Phase::Empty;
    std::optional<T> value;
    // Nearly always one or none: a vector allocates nothing until the
    // first wait, where a deque allocates its map and a node up front.
    std::vector<std::shared_ptr<Slot>> waiters;
  };

  void finish_waiters_locked(OneShotError why) const {
    while (!s_->waiters.empty()) {
      auto w = std::move(s_->waiters.front());
      s_->waiters.erase(s_->waiters.begin());
      w->wake_with([&] { w->out.emplace(std::unexpected(why)); });
    }
  }

  static Outcome take_locked(State& s) {
    switch (s.phase) {
      case Phase::Set: {
        Outcome out(std::move(*s.value));
        s.value.reset();
        s.phase = Phase::Taken;
        return out;
      }
      case Phase::Closed:
        return std::unexpected(OneShotError::Closed);
      default:
        return std::unexpected(OneShotError::Taken);
    }
  }

  static std::variant<Outcome, std::shared_ptr<Slot>> begin_wait(const std::shared_ptr<State>& s) {
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->phase != Phase::Empty) return take_locked(*s);
    auto w = std::make_shared<Slot>();
    w->set_cancel_hook([weak = std::weak_ptr<State>(s), raw = w.get()] {
      if (auto st = weak.lock()) {
        std::lock_guard<std::mutex> l(st->mu);
        std::erase_if(st->waiters, [raw](const auto& p) { return p.get() == raw; });
      }
    });
    s->waiters.push_back(w);
    return w;
  }

  static asio::awaitable<Outcome> wait_on(std::shared_ptr<State> s) {
    auto begun = begin_wait(s);
    if (begun.index() == 0) co_return std::move(std::get<0>(begun));
    auto w = std::get<1>(begun);
    try {
      co_await detail::park(w);
    } catch (...) {
      if (!detail::completed_despite_cancel(*w)) throw;
    }
    co_return std::move(*w->out);
  }

  static asio::awaitable<std::optional<Outcome>> wait_until_on(std::shared_ptr<State> s,
                                                               std::chrono::steady_clock::time_point deadline) {
    auto begun = begin_wait(s);
    if (begun.index() == 0) co_return std::optional<Outcome>(std::move(std::get<0>(begun)));
    auto w = std::get<1>(begun);
    const detail::ParkEnd end = co_await detail::park_until(w, deadline);
    if (end == detail::ParkEnd::TimedOut) co_return std::nullopt;
    if (end == detail::ParkEnd::Cancelled) detail::throw_cancelled();
    co_return std::optional<Outcome>(std::move(*w->out));
  }

  std::shared_ptr<State> s_;
};

}  // namespace orv
