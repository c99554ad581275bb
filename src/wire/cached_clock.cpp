#include "wire/cached_clock.h"

#include "common/clock.h"

namespace orv::wire {

uint64_t cached_unix_nanos() noexcept {
  thread_local bool have = false;
  thread_local uint64_t read_at_mono = 0;
  thread_local uint64_t value = 0;
  const uint64_t mono = monotonic_now_ns();
  if (have && mono - read_at_mono < 1'000'000) return value;
  value = unix_now_ns();
  read_at_mono = mono;
  have = true;
  return value;
}

}  // namespace orv::wire
