/*
 * Removes expired entries from a fold in batches, on request or from a periodic timer. Keys are
 * collected under a shared lock and erased under exclusive ones, released between batches so other
 * users of the fold can get in. The periodic loop keeps only a weak reference and ends once the
 * fold is gone or its task object is destroyed.
 */
#include "behavior/fold_expiry.h"

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "common/async.h"

namespace orv::behavior {

SweepReport sweep_expired(const std::weak_ptr<FoldCore>& weak, const std::function<void()>& after_scan) {
  SweepReport report;
  std::shared_ptr<FoldCore> core = weak.lock();
  if (!core) {
    report.fold_gone = true;
    return report;
  }
  FoldCore& c = *core;
  std::shared_lock observer(c.observer_lock);
  // One clock reading serves the scan and the recheck; an entry expiring exactly now is already
  // expired.
  const uint64_t now = c.clock->monotonic_ns();
  std::vector<EntryKey> batch;
  for (;;) {
    batch.clear();
    {
      std::shared_lock state(c.state_lock);
      for (const auto& [key, entry] : c.entries) {
        if (entry.expires_at_ns <= now) {
          batch.push_back(key);
          if (batch.size() == kFoldExpiryBatch) break;
        }
      }
    }
    if (batch.empty()) break;
    // Counts keys found, which can exceed those removed after the recheck.
    report.batches.push_back(static_cast<uint32_t>(batch.size()));
    if (after_scan) after_scan();
    std::unique_lock state(c.state_lock);
    std::unique_lock index(c.index_lock);
    for (const EntryKey& key : batch) {
      auto it = c.entries.find(key);
      // A newer publication may have replaced the entry since the scan.
      if (it == c.entries.end() || it->second.expires_at_ns > now) continue;
      c.erase_locked(it);
      c.counters.entries.fetch_sub(1, std::memory_order_relaxed);
      c.counters.expired.fetch_add(1, std::memory_order_relaxed);
      ++report.removed;
    }
  }
  // Bumped once per sweep, and not when nothing was removed.
  if (report.removed > 0) c.revision.bump();
  return report;
}

namespace {

asio::awaitable<void> expiry_loop(std::weak_ptr<FoldCore> fold) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto deadline = std::chrono::steady_clock::now();
  for (;;) {
    // Advancing from the previous deadline keeps sweep time from adding up as drift.
    deadline += kFoldExpiryPeriod;
    timer.expires_at(deadline);
    co_await timer.async_wait(asio::use_awaitable);
    if (sweep_expired(fold).fold_gone) co_return;
  }
}

asio::awaitable<void> run_until_stopped(CancellationToken stop, std::weak_ptr<FoldCore> fold) {
  (void)co_await with_cancel(std::move(stop), expiry_loop(std::move(fold)));
}

}  // namespace

FoldExpiryTask FoldExpiryTask::start(Runtime& runtime, const Fold& fold) {
  FoldExpiryTask task;
  task.stop_ = std::make_unique<CancellationSource>();
  // The source lives on the heap, so moving the task leaves it in place.
  spawn(runtime, run_until_stopped(task.stop_->token(), std::weak_ptr<FoldCore>(fold.core())));
  return task;
}

FoldExpiryTask::~FoldExpiryTask() {
  if (stop_) stop_->cancel();
}

}  // namespace orv::behavior
