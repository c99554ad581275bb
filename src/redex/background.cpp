/*
 * Runs the flush, mark and retention loops of a channel as coroutines, and derives from the fsync
 * policy whether and how flushing is triggered. Each loop waits under the stop token, then hands
 * its work to the blocking pool and awaits it before waiting again, so a loop never overlaps its
 * own jobs. The flush loop owns the disk side, while the other two hold weak pointers and do not
 * keep their target alive.
 */
#include "redex/background.h"

#include <optional>

#include "common/async.h"
#include "redex/file.h"

namespace orv::redex {
namespace {

// One pass's wait: the flush request, the timer, or whichever comes first.
asio::awaitable<void> wait_for_flush(Notifier requests, std::optional<Duration> interval, bool on_request) {
  // The outcome is dropped because a request and an expired timer both lead to the same flush.
  if (interval && on_request) {
    (void)co_await with_timeout(requests.wait(), *interval);
  } else if (interval) {
    co_await sleep_for(*interval);
  } else {
    co_await requests.wait();
  }
}

asio::awaitable<void> flush_loop(std::shared_ptr<RedexDisk> disk, Notifier requests, CancellationToken stop,
                                 std::optional<Duration> interval, bool on_request) {
  for (;;) {
    // Stop is noticed only while waiting, so a flush already started runs to its end. The timer
    // starts anew on each pass and therefore counts from the end of the previous flush.
    auto woke = co_await with_cancel(stop, wait_for_flush(requests, interval, on_request));
    if (!woke) co_return;
    auto job = [disk] { (void)disk->sync(); };
    co_await spawn_blocking(std::move(job));
  }
}

// How often a channel that asks for no flushes is flushed all the same while
// appends come, for the mark beside "idx" to follow them.
constexpr Duration kMarkInterval = std::chrono::seconds(1);

asio::awaitable<void> mark_loop(std::weak_ptr<RedexDisk> disk, CancellationToken stop) {
  for (;;) {
    auto woke = co_await with_cancel(stop, sleep_for(kMarkInterval));
    if (!woke) co_return;
    // The strong reference lives only for these checks and is gone before the job is queued. The
    // job locks again and does nothing if the disk side went away in between.
    if (auto d = disk.lock()) {
      if (d->released()) co_return;
      if (!d->mark_behind()) continue;
    } else {
      co_return;
    }
    auto job = [disk] {
      if (auto d = disk.lock()) (void)d->sync();
    };
    co_await spawn_blocking(std::move(job));
  }
}

asio::awaitable<void> retention_loop(std::weak_ptr<RedexFile> file, Notifier notify, CancellationToken stop) {
  for (;;) {
    auto woke = co_await with_cancel(stop, notify.wait());
    if (!woke) co_return;
    auto job = [file] {
      // A file that is already gone makes the job a no-op; the loop itself ends through the stop
      // token.
      if (auto f = file.lock()) f->enforce_retention();
    };
    co_await spawn_blocking(std::move(job));
  }
}

}  // namespace

// Zero means no threshold, except that an every-N count of 0 is raised to 1 and so asks for a
// flush on each append.
std::pair<uint64_t, uint64_t> flush_thresholds(const FsyncPolicy& policy) noexcept {
  if (auto* e = std::get_if<FsyncEveryN>(&policy)) return {std::max<uint64_t>(e->n, 1), 0};
  if (auto* b = std::get_if<FsyncIntervalOrBytes>(&policy)) return {0, b->max_bytes};
  return {0, 0};
}

bool needs_flush_task(const FsyncPolicy& policy) noexcept {
  if (std::holds_alternative<FsyncEveryN>(policy)) return true;
  if (auto* i = std::get_if<FsyncInterval>(&policy)) return i->interval.count() > 0;
  if (auto* b = std::get_if<FsyncIntervalOrBytes>(&policy)) return b->interval.count() > 0 || b->max_bytes != 0;
  return false;
}

// Meant for policies that needs_flush_task accepts: a plain interval is taken over unchecked, even
// if zero.
void start_flush_task(Runtime& rt, const FsyncPolicy& policy, std::shared_ptr<RedexDisk> disk,
                      CancellationToken stop) {
  std::optional<Duration> interval;
  bool on_request = false;
  if (std::holds_alternative<FsyncEveryN>(policy)) {
    on_request = true;
  } else if (auto* i = std::get_if<FsyncInterval>(&policy)) {
    interval = i->interval;
  } else if (auto* b = std::get_if<FsyncIntervalOrBytes>(&policy)) {
    // A zero interval stays unset, leaving the byte threshold's requests as the only trigger; a
    // timer of zero would expire at once on every pass.
    if (b->interval.count() > 0) interval = b->interval;
    on_request = true;
  }
  Notifier requests = disk->sync_notifier();
  spawn(rt, flush_loop(disk, std::move(requests), std::move(stop), interval, on_request));
}

void start_mark_task(Runtime& rt, std::shared_ptr<RedexDisk> disk, CancellationToken stop) {
  spawn(rt, mark_loop(disk, std::move(stop)));
}

void start_retention_task(Runtime& rt, std::weak_ptr<RedexFile> file, Notifier notify, CancellationToken stop) {
  spawn(rt, retention_loop(std::move(file), std::move(notify), std::move(stop)));
}

}  // namespace orv::redex
