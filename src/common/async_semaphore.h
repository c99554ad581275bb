// A counting semaphore for tasks and threads, fair in arrival order: a
// waiter at the head that needs more permits than are free holds back the
// ones behind it, even if they would fit, so large requests cannot starve.
//
// Permits come back when their SemaphorePermit is dropped (or released).
// close() fails every pending and later acquire. Copies of a Semaphore share
// one state. Thread-safe (one mutex per state).
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <memory>

#include "common/error.h"

namespace orv {

namespace detail {
struct SemaphoreState;
}  // namespace detail

enum class SemaphoreError {
  Closed,
  NoPermits,  // try_acquire only: not enough free, or others are waiting
};

class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& other) noexcept;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  ~SemaphorePermit() { release(); }

  size_t count() const noexcept { return count_; }
  // Returns the permits now.
  void release() noexcept;
  // Keeps the permits taken for good.
  void forget() noexcept;

 private:
  friend struct SemaphoreAccess;
  SemaphorePermit(std::shared_ptr<detail::SemaphoreState> s, size_t n) : state_(std::move(s)), count_(n) {}
  std::shared_ptr<detail::SemaphoreState> state_;
  size_t count_ = 0;
};

class Semaphore {
 public:
  explicit Semaphore(size_t permits);

  // Waits in line for `n` permits. Error: Closed.
  asio::awaitable<Result<SemaphorePermit, SemaphoreError>> acquire(size_t n = 1) const;
  // The same from a plain thread (not a worker thread: bug).
  Result<SemaphorePermit, SemaphoreError> acquire_blocking(size_t n = 1) const;
  // Never waits. Errors: Closed, NoPermits.
  Result<SemaphorePermit, SemaphoreError> try_acquire(size_t n = 1) const;
  // Adds `n` permits (also after close, where it is harmless).
  void release(size_t n = 1) const;
  size_t available() const;
  void close() const;
  bool is_closed() const;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace orv
