// Cooperative cancellation shared between tasks and threads.
//
// A CancellationSource cancels once; every CancellationToken made from it
// sees that. Awaiting work under a token (with_cancel in common/async.h)
// races the work against the token: when the token fires, the work's pending
// wait (timer, channel receive, semaphore acquire, ...) is cancelled through
// asio's per-operation cancellation and unwinds. Thread-safe.
#pragma once

#include <memory>

namespace orv {

namespace detail {
struct CancelState;
}  // namespace detail

class CancellationToken {
 public:
  // A token that is never cancelled.
  CancellationToken() = default;
  bool is_cancelled() const noexcept;
  bool can_be_cancelled() const noexcept { return state_ != nullptr; }

 private:
  friend class CancellationSource;
  friend struct CancellationTokenAccess;
  explicit CancellationToken(std::shared_ptr<detail::CancelState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::CancelState> state_;
};

class CancellationSource {
 public:
  CancellationSource();
  CancellationToken token() const { return CancellationToken(state_); }
  // Idempotent. Dropping the source does not cancel.
  void cancel() const;
  bool is_cancelled() const noexcept;

 private:
  std::shared_ptr<detail::CancelState> state_;
};

}  // namespace orv
