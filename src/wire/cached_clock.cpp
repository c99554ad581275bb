/*
 * Keeps one reading cache per thread, so calls need no lock and threads may see slightly different
 * times.
 */
#include "wire/cached_clock.h"

#include <ctime>

#include "common/clock.h"

namespace orv::wire {

uint64_t cached_unix_nanos() noexcept {
  thread_local WallReadingCache cache;
  return cache.get(monotonic_now_ns(), [] {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return unix_ns_of(int64_t(ts.tv_sec), int64_t(ts.tv_nsec));
  });
}

}  // namespace orv::wire
