// The wall clock that stamps activity times throughout the wire layer.
#pragma once

#include <cstdint>

namespace orv::wire {

// Unix nanoseconds, re-read from the system at most once per millisecond of
// monotonic time per thread (0 before 1970, saturating at 2^64 - 1).
uint64_t cached_unix_nanos() noexcept;

// The caching rule of cached_unix_nanos on readings the caller supplies:
// `read_wall` runs only when there is no value yet or at least a millisecond
// of monotonic time has passed since the value was read.
struct WallReadingCache {
  bool have = false;
  uint64_t read_at_mono = 0;
  uint64_t value = 0;

  template <class ReadWall>
  uint64_t get(uint64_t mono_now, ReadWall&& read_wall) {
    if (have && mono_now - read_at_mono < 1'000'000) return value;
    value = read_wall();
    read_at_mono = mono_now;
    have = true;
    return value;
  }
};

}  // namespace orv::wire
