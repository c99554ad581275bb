#include "wire/cached_clock.h"

#include <ctime>
#include <limits>

#include "common/clock.h"

namespace orv::wire {

uint64_t unix_nanos_from(int64_t secs, int64_t nanos) noexcept {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  constexpr uint64_t kPerSec = 1'000'000'000;
  if (secs < 0 || (secs == 0 && nanos < 0)) return 0;
  const uint64_t s = uint64_t(secs);
  if (s > kMax / kPerSec) return kMax;
  const uint64_t whole = s * kPerSec;
  if (nanos < 0) return whole - uint64_t(-nanos);
  return whole > kMax - uint64_t(nanos) ? kMax : whole + uint64_t(nanos);
}

uint64_t cached_unix_nanos() noexcept {
  thread_local WallReadingCache cache;
  return cache.get(monotonic_now_ns(), [] {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return unix_nanos_from(int64_t(ts.tv_sec), int64_t(ts.tv_nsec));
  });
}

}  // namespace orv::wire
