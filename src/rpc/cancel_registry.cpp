/*
 * Latches a fired token in the map and passes it on as a semaphore permit, so a call is woken
 * whether the cancel or its watch comes first. No timer runs: old latches are swept only during
 * later cancel and watch calls. Posting happens after the registry mutex is released.
 */
#include "rpc/cancel_registry.h"

#include <vector>

namespace orv::rpc {

void CancelNotification::post() {
  std::lock_guard<std::mutex> lock(mu_);
  // Check and release share mu_, so two concurrent posts cannot both see zero and leave two
  // permits.
  if (wakeups_.available() == 0) wakeups_.release(1);
}

asio::awaitable<void> CancelNotification::wait() const {
  auto permit = co_await wakeups_.acquire(1);
  if (permit) permit->forget();
}

bool CancelNotification::try_take() const {
  auto permit = wakeups_.try_acquire(1);
  if (!permit) return false;
  permit->forget();
  return true;
}

void CancelRegistry::sweep_locked(uint64_t now) {
  if (last_sweep_ && now - *last_sweep_ < kSweepPeriodNs) return;
  last_sweep_ = now;
  std::erase_if(entries_, [&](const auto& kv) {
    const Entry& e = kv.second;
    return !e.notification && e.cancelled_at && now - *e.cancelled_at >= kLatchLifetimeNs;
  });
}

void CancelRegistry::cancel(uint64_t token) {
  if (token == 0) return;
  std::shared_ptr<CancelNotification> wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    uint64_t now = clock_->monotonic_ns();
    sweep_locked(now);
    Entry& e = entries_[token];
    e.cancelled = true;
    // The first cancel's time stands: repeating a cancel does not prolong an unclaimed latch.
    if (!e.cancelled_at) e.cancelled_at = now;
    wake = e.notification;
  }
  if (wake) wake->post();
}

std::shared_ptr<CancelNotification> CancelRegistry::watch(std::optional<uint64_t> token) {
  // Never destroyed: calls still running on runtime threads hold it while
  // the process exits and runs static destructors.
  static const auto* never = new std::shared_ptr<CancelNotification>(std::make_shared<CancelNotification>());
  if (!token) return *never;
  std::shared_ptr<CancelNotification> n;
  bool fired;
  {
    std::lock_guard<std::mutex> lock(mu_);
    sweep_locked(clock_->monotonic_ns());
    Entry& e = entries_[*token];
    if (!e.notification) e.notification = std::make_shared<CancelNotification>();
    e.cancelled_at.reset();
    // The flag stays set until unwatch erases the entry, so a second watch of a cancelled token is
    // posted again.
    fired = e.cancelled;
    n = e.notification;
  }
  if (fired) n->post();
  return n;
}

void CancelRegistry::unwatch(std::optional<uint64_t> token) {
  if (!token) return;
  std::lock_guard<std::mutex> lock(mu_);
  entries_.erase(*token);
}

size_t CancelRegistry::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

}  // namespace orv::rpc
