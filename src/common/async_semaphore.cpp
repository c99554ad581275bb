/*
 * Permits are counted under one mutex, and an acquire either finishes on the spot or queues a slot
 * that gets its answer later. begin_acquire makes that choice for both the coroutine and the
 * blocking path; the caller then parks on the slot, and finish_acquire turns its granted flag into
 * a permit or Closed. Permits are deducted at the moment of granting, before the waiter runs
 * again, so a woken waiter must not deduct them a second time. Returned permits and cancelled
 * waiters both lead back to grant_locked.
 */
#include "common/async_semaphore.h"

#include <deque>
#include <mutex>
#include <variant>

#include "common/async_waiter.h"

namespace orv {
namespace detail {

struct AcquireSlot : Waiter {
  explicit AcquireSlot(size_t n) : wanted(n) {}
  const size_t wanted;
  bool granted = false;  // false after waking: closed
};

struct SemaphoreState {
  std::mutex mu;
  size_t permits = 0;
  bool closed = false;
  std::deque<std::shared_ptr<AcquireSlot>> waiters;

  // Hands permits to waiters in arrival order while the head fits.
  void grant_locked() {
    // With 1 permit free and waiters wanting 2 and 1, nothing is granted; one more permit makes 2,
    // the first waiter takes both and the second stays queued.
    while (!waiters.empty() && waiters.front()->wanted <= permits) {
      auto w = std::move(waiters.front());
      waiters.pop_front();
      // Deducted only if the wake took: a slot already settled by cancellation leaves the queue at
      // no cost.
      if (w->wake_with([&] { w->granted = true; })) permits -= w->wanted;
    }
  }

  void put_back(size_t n) {
    std::lock_guard<std::mutex> lock(mu);
    permits += n;
    grant_locked();
  }
};

}  // namespace detail

struct SemaphoreAccess {
  static SemaphorePermit make(std::shared_ptr<detail::SemaphoreState> s, size_t n) {
    return SemaphorePermit(std::move(s), n);
  }
};

namespace {

using detail::AcquireSlot;
using detail::SemaphoreState;
using Begun = std::variant<Result<SemaphorePermit, SemaphoreError>, std::shared_ptr<AcquireSlot>>;

Begun begin_acquire(const std::shared_ptr<SemaphoreState>& s, size_t n) {
  std::lock_guard<std::mutex> lock(s->mu);
  if (s->closed) return Result<SemaphorePermit, SemaphoreError>(std::unexpected(SemaphoreError::Closed));
  if (s->waiters.empty() && s->permits >= n) {
    s->permits -= n;
    return Result<SemaphorePermit, SemaphoreError>(SemaphoreAccess::make(s, n));
  }
  auto w = std::make_shared<AcquireSlot>(n);
  // The state owns the queued slot and the slot owns this hook, so a strong pointer to either in
  // here would form a cycle. Waiter::settle runs the hook after unlocking the waiter: elsewhere
  // the semaphore mutex is taken before the waiter's, and the reverse order could deadlock.
  w->set_cancel_hook([weak = std::weak_ptr<SemaphoreState>(s), raw = w.get()] {
    if (auto st = weak.lock()) {
      std::lock_guard<std::mutex> l(st->mu);
      std::erase_if(st->waiters, [raw](const auto& p) { return p.get() == raw; });
      // A cancelled head may have been holding back smaller requests.
      st->grant_locked();
    }
  });
  s->waiters.push_back(w);
  return w;
}

Result<SemaphorePermit, SemaphoreError> finish_acquire(const std::shared_ptr<SemaphoreState>& s, const AcquireSlot& w) {
  if (!w.granted) return std::unexpected(SemaphoreError::Closed);
  return SemaphoreAccess::make(s, w.wanted);
}

asio::awaitable<Result<SemaphorePermit, SemaphoreError>> acquire_on(std::shared_ptr<SemaphoreState> s, size_t n) {
  auto begun = begin_acquire(s, n);
  if (begun.index() == 0) co_return std::move(std::get<0>(begun));
  auto w = std::get<1>(begun);
  try {
    co_await detail::park(w);
  } catch (...) {
    // A grant can beat the cancellation. Its permits are already deducted, so the wait must then
    // finish normally and hand them over; rethrowing would lose them.
    if (!detail::completed_despite_cancel(*w)) throw;
  }
  co_return finish_acquire(s, *w);
}

}  // namespace

SemaphorePermit::SemaphorePermit(SemaphorePermit&& other) noexcept
    : state_(std::move(other.state_)), count_(other.count_) {
  other.count_ = 0;
}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    count_ = other.count_;
    other.count_ = 0;
  }
  return *this;
}

void SemaphorePermit::release() noexcept {
  if (state_ && count_ > 0) state_->put_back(count_);
  // Cleared so that a second release, or the destructor after an explicit one, returns nothing.
  state_.reset();
  count_ = 0;
}

void SemaphorePermit::forget() noexcept {
  state_.reset();
  count_ = 0;
}

Semaphore::Semaphore(size_t permits) : state_(std::make_shared<SemaphoreState>()) { state_->permits = permits; }

asio::awaitable<Result<SemaphorePermit, SemaphoreError>> Semaphore::acquire(size_t n) const {
  return acquire_on(state_, n);
}

Result<SemaphorePermit, SemaphoreError> Semaphore::acquire_blocking(size_t n) const {
  detail::forbid_worker_thread("Semaphore::acquire_blocking");
  auto begun = begin_acquire(state_, n);
  if (begun.index() == 0) return std::move(std::get<0>(begun));
  auto& w = std::get<1>(begun);
  detail::park_blocking(*w);
  return finish_acquire(state_, *w);
}

Result<SemaphorePermit, SemaphoreError> Semaphore::try_acquire(size_t n) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->closed) return std::unexpected(SemaphoreError::Closed);
  if (!state_->waiters.empty() || state_->permits < n) return std::unexpected(SemaphoreError::NoPermits);
  state_->permits -= n;
  return SemaphoreAccess::make(state_, n);
}

void Semaphore::release(size_t n) const { state_->put_back(n); }

size_t Semaphore::available() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->permits;
}

void Semaphore::close() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Set under the same lock that begin_acquire checks, so no waiter can join once the queue is
  // drained. The slots wake with granted still false, which finish_acquire reads as Closed.
  state_->closed = true;
  while (!state_->waiters.empty()) {
    auto w = std::move(state_->waiters.front());
    state_->waiters.pop_front();
    w->wake();
  }
}

bool Semaphore::is_closed() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->closed;
}

}  // namespace orv
