// A bounded multi-producer multi-consumer channel for tasks and threads.
//
// Values are delivered in order of acceptance, each to exactly one receiver.
// A full channel makes send wait (try_send fails with Full); an empty one
// makes receive wait. close() refuses further sends, fails pending sends
// (their values come back in SendError), and lets receivers drain what is
// buffered before they get ChannelClosed. Waiting senders and receivers are
// served in arrival order.
//
// Copies of a Channel share one state; a pending operation keeps it alive.
// Thread-safe: one mutex per channel, never held while a task resumes.
// Cancelling a pending send drops its value; cancelling a pending receive
// loses nothing (a value handed over in the same instant is still returned).
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/async_waiter.h"
#include "common/error.h"

namespace orv {

enum class TrySendError { Full, Closed };
enum class TryReceiveError { Empty, Closed };
struct ChannelClosed {};
// A send on a closed channel; the value comes back.
template <class T>
struct SendError {
  T value;
};

template <class T>
class Channel {
 public:
  // `capacity` must be at least 1 (bug otherwise).
  explicit Channel(size_t capacity) : s_(std::make_shared<State>(capacity)) {
    if (capacity == 0) bug("Channel capacity must be at least 1");
  }

  asio::awaitable<Result<void, SendError<T>>> send(T value) const { return send_on(s_, std::move(value)); }

  // Moves from `value` only when it was accepted.
  Result<void, TrySendError> try_send(T&& value) const {
    std::lock_guard<std::mutex> lock(s_->mu);
    switch (s_->offer_locked(value)) {
      case Offer::Accepted:
        return {};
      case Offer::Full:
        return std::unexpected(TrySendError::Full);
      case Offer::Closed:
        break;
    }
    return std::unexpected(TrySendError::Closed);
  }
  Result<void, TrySendError> try_send(const T& value) const {
    T copy(value);
    return try_send(std::move(copy));
  }

  // Not on a runtime worker thread (bug).
  Result<void, SendError<T>> send_blocking(T value) const {
    detail::forbid_worker_thread("Channel::send_blocking");
    auto begun = begin_send(s_, value);
    if (!begun.slot) return settled_send(begun.offer, value);
    detail::park_blocking(*begun.slot);
    return finish_send(*begun.slot);
  }

  asio::awaitable<Result<T, ChannelClosed>> receive() const { return receive_on(s_); }
  // As receive(), but nothing once `deadline` passes first. A wait that
  // runs out ends as a value, not a cancellation: a loop that wakes on a
  // value or a tick this way unwinds nothing per tick. Only a cancellation
  // of the waiting task throws.
  asio::awaitable<std::optional<Result<T, ChannelClosed>>> receive_until(
      std::chrono::steady_clock::time_point deadline) const {
    return receive_until_on(s_, deadline);
  }

  Result<T, TryReceiveError> try_receive() const {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (auto v = s_->take_locked()) return std::move(*v);
    if (s_->closed) return std::unexpected(TryReceiveError::Closed);
    return std::unexpected(TryReceiveError::Empty);
  }

  // Not on a runtime worker thread (bug).
  Result<T, ChannelClosed> receive_blocking() const {
    detail::forbid_worker_thread("Channel::receive_blocking");
    auto begun = begin_receive(s_);
    if (begun.ready) return std::move(*begun.ready);
    detail::park_blocking(*begun.slot);
    return finish_receive(*begun.slot);
  }

  // Idempotent.
  void close() const {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (s_->closed) return;
    s_->closed = true;
    while (!s_->senders.empty()) {
      auto w = std::move(s_->senders.front());
      s_->senders.pop_front();
      w->wake();
    }
    // Receivers wait only while the buffer is empty: nothing left to drain.
    while (!s_->receivers.empty()) {
      auto w = std::move(s_->receivers.front());
      s_->receivers.pop_front();
      w->wake();
    }
  }

  bool is_closed() const {
    std::lock_guard<std::mutex> lock(s_->mu);
    return s_->closed;
  }
  size_t capacity() const { return s_->capacity; }
  // Values buffered now.
  size_t size() const {
    std::lock_guard<std::mutex> lock(s_->mu);
    return s_->buffer.size();
  }

 private:
  enum class Offer { Accepted, Full, Closed };

  struct SendSlot : detail::Waiter {
    std::optional<T> value;  // stays here unless accepted
    bool accepted = false;
  };
  struct ReceiveSlot : detail::Waiter {
    std::optional<T> value;  // empty after waking: closed
  };

  struct State {
    explicit State(size_t cap) : capacity(cap) {}
    const size_t capacity;
    std::mutex mu;
    bool closed = false;
    std::deque<T> buffer;
    // Invariant: receivers wait only while the buffer is empty, senders only
    // while it is full.
    std::deque<std::shared_ptr<SendSlot>> senders;
    std::deque<std::shared_ptr<ReceiveSlot>> receivers;

    Offer offer_locked(T& value) {
      if (closed) return Offer::Closed;
      while (!receivers.empty()) {
        auto r = std::move(receivers.front());
        receivers.pop_front();
        if (r->wake_with([&] { r->value.emplace(std::move(value)); })) return Offer::Accepted;
      }
      if (buffer.size() < capacity) {
        buffer.push_back(std::move(value));
        return Offer::Accepted;
      }
      return Offer::Full;
    }

    std::optional<T> take_locked() {
      if (buffer.empty()) return std::nullopt;
      std::optional<T> v(std::move(buffer.front()));
      buffer.pop_front();
      while (buffer.size() < capacity && !senders.empty()) {
        auto w = std::move(senders.front());
        senders.pop_front();
        w->wake_with([&] {
          buffer.push_back(std::move(*w->value));
          w->value.reset();
          w->accepted = true;
        });
      }
      return v;
    }
  };

  template <class Slot>
  static void drop_on_cancel(const std::shared_ptr<State>& s, const std::shared_ptr<Slot>& w,
                             std::deque<std::shared_ptr<Slot>> State::*queue) {
    w->set_cancel_hook([weak = std::weak_ptr<State>(s), raw = w.get(), queue] {
      if (auto st = weak.lock()) {
        std::lock_guard<std::mutex> l(st->mu);
        std::erase_if((*st).*queue, [raw](const auto& p) { return p.get() == raw; });
      }
    });
  }

  // A slot to wait on when the channel is full; otherwise the offer settled
  // at once and `value` was moved from only if accepted.
  struct SendBegun {
    Offer offer;
    std::shared_ptr<SendSlot> slot;
  };
  static SendBegun begin_send(const std::shared_ptr<State>& s, T& value) {
    std::lock_guard<std::mutex> lock(s->mu);
    Offer offer = s->offer_locked(value);
    if (offer != Offer::Full) return SendBegun{offer, nullptr};
    auto w = std::make_shared<SendSlot>();
    w->value.emplace(std::move(value));
    drop_on_cancel(s, w, &State::senders);
    s->senders.push_back(w);
    return SendBegun{offer, w};
  }
  static Result<void, SendError<T>> settled_send(Offer offer, T& value) {
    if (offer == Offer::Accepted) return {};
    return std::unexpected(SendError<T>{std::move(value)});
  }
  static Result<void, SendError<T>> finish_send(SendSlot& w) {
    if (w.accepted) return {};
    return std::unexpected(SendError<T>{std::move(*w.value)});
  }

  struct Begun {
    std::optional<Result<T, ChannelClosed>> ready;
    std::shared_ptr<ReceiveSlot> slot;
  };
  static Begun begin_receive(const std::shared_ptr<State>& s) {
    std::lock_guard<std::mutex> lock(s->mu);
    if (auto v = s->take_locked()) return Begun{Result<T, ChannelClosed>(std::move(*v)), nullptr};
    if (s->closed) return Begun{Result<T, ChannelClosed>(std::unexpected(ChannelClosed{})), nullptr};
    auto w = std::make_shared<ReceiveSlot>();
    drop_on_cancel(s, w, &State::receivers);
    s->receivers.push_back(w);
    return Begun{std::nullopt, w};
  }
  static Result<T, ChannelClosed> finish_receive(ReceiveSlot& w) {
    if (!w.value) return std::unexpected(ChannelClosed{});
    return std::move(*w.value);
  }

  static asio::awaitable<Result<void, SendError<T>>> send_on(std::shared_ptr<State> s, T value) {
    auto begun = begin_send(s, value);
    if (!begun.slot) co_return settled_send(begun.offer, value);
    try {
      co_await detail::park(begun.slot);
    } catch (...) {
      if (!detail::completed_despite_cancel(*begun.slot)) throw;
    }
    co_return finish_send(*begun.slot);
  }

  static asio::awaitable<Result<T, ChannelClosed>> receive_on(std::shared_ptr<State> s) {
    auto begun = begin_receive(s);
    if (begun.ready) co_return std::move(*begun.ready);
    try {
      co_await detail::park(begun.slot);
    } catch (...) {
      if (!detail::completed_despite_cancel(*begun.slot)) throw;
    }
    co_return finish_receive(*begun.slot);
  }

  static asio::awaitable<std::optional<Result<T, ChannelClosed>>> receive_until_on(
      std::shared_ptr<State> s, std::chrono::steady_clock::time_point deadline) {
    auto begun = begin_receive(s);
    if (begun.ready) co_return std::move(*begun.ready);
    const detail::ParkEnd end = co_await detail::park_until(begun.slot, deadline);
    if (end == detail::ParkEnd::TimedOut) co_return std::nullopt;
    if (end == detail::ParkEnd::Cancelled) detail::throw_cancelled();
    co_return finish_receive(*begun.slot);
  }

  std::shared_ptr<State> s_;
};

}  // namespace orv
