/*
 * Wakes blocked threads and suspended tasks from one counter: `notify` advances it, and a wait
 * returns at once if it has moved since the caller read it.
 */
#include "org/wake_hub.h"

#include <algorithm>

#include "common/async.h"
#include "common/async_waiter.h"

namespace orv::org {

void WakeHub::notify() {
  std::vector<std::shared_ptr<detail::Waiter>> parked;
  {
    std::lock_guard lock(mu_);
    ++seq_;
    parked.swap(waiters_);
  }
  cv_.notify_all();
  // Woken after the lock is released, so whatever a wake leads to can take `mu_` again.
  for (auto& w : parked) w->wake();
}

void WakeHub::forget(const detail::Waiter* waiter) {
  std::lock_guard lock(mu_);
  std::erase_if(waiters_, [&](const std::shared_ptr<detail::Waiter>& w) { return w.get() == waiter; });
}

asio::awaitable<bool> WakeHub::wait_async(uint64_t seen, std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto waiter = std::make_shared<detail::Waiter>();
  // A cancelled wait (the deadline, or the task's own cancellation) leaves
  // the list at once, so a hub that is never notified again keeps nothing.
  waiter->set_cancel_hook([this, w = waiter.get()] { forget(w); });
  {
    std::lock_guard lock(mu_);
    // Tested and parked under one lock: a notify either has already changed `seq_` or finds this
    // waiter in the list.
    if (seq_ != seen) co_return true;
    waiters_.push_back(waiter);
  }
  if (!deadline) {
    co_await detail::park(waiter);
    co_return true;
  }
  const auto left = *deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) {
    waiter->cancel();
    co_return waiter->woken();
  }
  auto woken = co_await with_timeout(detail::park(waiter), left);
  // A wake may land just as the timeout fires; it still counts as woken.
  co_return woken.has_value() || waiter->woken();
}

asio::awaitable<bool> ShutdownSignal::sleep_async(std::chrono::nanoseconds d) const {
  const auto until = std::chrono::steady_clock::now() + d;
  while (true) {
    // Read before the flag, so a trigger in between makes the wait return at once.
    const uint64_t seen = hub_->seq();
    if (set()) co_return false;
    if (std::chrono::steady_clock::now() >= until) co_return true;
    co_await hub_->wait_async(seen, until);
  }
}

}  // namespace orv::org
