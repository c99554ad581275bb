// The awaitable bridge: core work as an asyncio future.
//
// spawn_awaitable, called by an awaitable method with the interpreter lock
// held and its arguments already converted, in this order: captures the
// caller's loop locals (asyncio's RuntimeError when no loop runs), creates a
// future with the loop's create_future(), attaches a done-callback that
// cancels the work when the future is cancelled, starts the work at once on
// the binding runtime and returns the future without waiting. The work owns
// everything it needs (shared core references, converted arguments) and must
// not touch Python objects. When it ends, its outcome travels to the loop's
// thread (completion_queue.h) and completes the future there: the value
// converted under the lock, or its exception. Cancelling the future cancels
// the work at its pending wait; its outcome, if any, is dropped. The cancel
// reaches the work only on the loop's next turn, so work that takes
// something (an item off a queue, a change off a watch) may have finished by
// then: it hands its result over in an object that gives the item back when
// it is dropped unconverted, and that holds the wait's turn until then.
//
//     return py::spawn_awaitable(
//         [](std::shared_ptr<Core> core, std::string key) -> asio::awaitable<std::uint64_t> {
//           co_return co_await core->count(key);
//         }(core, key),
//         [](std::uint64_t n) { return py::to_python(n); });
#pragma once

#include <functional>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "core/outcome.h"
#include "core/python.h"
#include "core/ref.h"

namespace orv::py {

inline constexpr const char* kBridgeNotInitialized = "async bridge not initialized";

// The bridge itself: `work` ends with its Outcome. `on_cancel`, when given,
// runs in the future's done-callback, on the loop's thread with the lock
// held, when the future was cancelled: before the canceller goes on, while
// the work is cancelled on the binding runtime only a moment later. It must
// not touch Python objects.
ORV_PY_API Ref spawn_awaitable(asio::awaitable<Outcome> work, std::function<void()> on_cancel = nullptr);

// A future of the running loop, already complete with `value`: for an
// awaitable method whose answer is known at call time. Without a running
// loop, asyncio's RuntimeError.
ORV_PY_API Ref ready_awaitable(Ref value);

namespace detail {
template <class T, class C>
asio::awaitable<Outcome> with_conversion(asio::awaitable<T> work, C convert) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(work);
    co_return Outcome::value([c = std::move(convert)]() mutable { return c(); });
  } else {
    T value = co_await std::move(work);
    co_return Outcome::value([v = std::move(value), c = std::move(convert)]() mutable { return c(std::move(v)); });
  }
}
}  // namespace detail

// Work that yields a T; `convert(T)` (or `convert()` for void) builds the
// Python result under the lock on the loop's thread.
template <class T, class C>
Ref spawn_awaitable(asio::awaitable<T> work, C convert, std::function<void()> on_cancel = nullptr) {
  return spawn_awaitable(detail::with_conversion(std::move(work), std::move(convert)), std::move(on_cancel));
}

}  // namespace orv::py
