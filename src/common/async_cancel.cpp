/*
 * Cancelling sets a shared flag once and wakes the registered waiters; tokens read that flag
 * without locking.
 */
#include "common/async_cancel.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "common/async_cancel_state.h"

namespace orv {

bool CancellationToken::is_cancelled() const noexcept {
  return state_ != nullptr && state_->cancelled.load(std::memory_order_acquire);
}

CancellationSource::CancellationSource() : state_(std::make_shared<detail::CancelState>()) {}

void CancellationSource::cancel() const {
  std::vector<std::shared_ptr<detail::Waiter>> waiters;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    // Set under the lock, so a waiter registering concurrently is either in the list swapped out
    // below or sees the flag. Repeat calls stop here.
    if (state_->cancelled.exchange(true, std::memory_order_acq_rel)) return;
    waiters.swap(state_->waiters);
  }
  // Wakes run after unlocking, since a waiter's cancel hook takes the same mutex.
  for (auto& w : waiters) w->wake();
}

bool CancellationSource::is_cancelled() const noexcept { return state_->cancelled.load(std::memory_order_acquire); }

}  // namespace orv
