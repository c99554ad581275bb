/*
 * Purges the registry of what is due and tells the readers when its generation moved. The task
 * loops over one cycle: note the hub's sequence, check shutdown, take the registry's earliest
 * deadline, then either purge at once or wait on the hub with an optional timeout. The blocking
 * variant runs that same task to its end on the calling thread.
 */
#include "org/audience_expiry.h"

#include "common/async.h"
#include "common/runtime.h"

namespace orv::org {

void expire_audiences(OrgAudienceRegistry& registry, AudienceChanges& changes, uint64_t now_secs) {
  std::lock_guard publish(changes.publish_lock());
  const auto generations = registry.expire_due(now_secs);
  publish_if_changed(changes, generations.before, generations.after);
}

// The registry, the shutdown signal and the clock are held by reference across suspensions, so
// they must outlive the task.
asio::awaitable<void> audience_expiry_task(OrgAudienceRegistry& registry, std::shared_ptr<AudienceChanges> changes,
                                           const ShutdownSignal& shutdown, const Clock& clock,
                                           std::chrono::nanoseconds max_sleep) {
  AudienceChangesReceiver receiver(changes);
  WakeHub& hub = shutdown.hub();
  while (true) {
    // Taken before any state is read and handed to the wait below, so a notify that lands in
    // between is not slept through.
    const uint64_t seen = hub.seq();
    if (shutdown.set()) co_return;
    receiver.mark_seen();
    const auto earliest = registry.next_deadline();
    const uint64_t now_ns = clock.wall_ns();
    std::optional<std::chrono::steady_clock::time_point> until;
    if (earliest) {
      // Past 18446744073 seconds the product would wrap to a small number and look due at once, so
      // it is clamped.
      const uint64_t due_ns = *earliest > UINT64_MAX / 1'000'000'000ULL ? UINT64_MAX : *earliest * 1'000'000'000ULL;
      if (due_ns <= now_ns) {
        expire_audiences(registry, *changes, now_ns / 1'000'000'000ULL);
        continue;
      }
      // A sleep past the monotonic clock's range never ends: only a change
      // or shutdown wakes the loop then.
      const auto start = std::chrono::steady_clock::now();
      const uint64_t remaining = due_ns - now_ns;
      const auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::steady_clock::time_point::max() - start);
      if (remaining <= uint64_t(room.count())) until = start + std::chrono::nanoseconds(remaining);
    }
    // A closed channel reports no change, so nothing wakes a loop without a
    // timer: it still re-reads after `max_sleep`.
    if (!until && receiver.closed()) until = std::chrono::steady_clock::now() + max_sleep;
    co_await hub.wait_async(seen, until);
  }
}

void run_audience_expiry_loop(OrgAudienceRegistry& registry, std::shared_ptr<AudienceChanges> changes,
                              const ShutdownSignal& shutdown, const Clock& clock, std::chrono::nanoseconds max_sleep) {
  RuntimeOptions options;
  options.thread_name = "orv-org-expiry";
  options.worker_threads = 1;
  auto runtime = Runtime::create(std::move(options));
  if (!runtime) return;
  (void)block_on(**runtime, audience_expiry_task(registry, std::move(changes), shutdown, clock, max_sleep));
}

}  // namespace orv::org
