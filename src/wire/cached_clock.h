// The wall clock that stamps activity times throughout the wire layer.
#pragma once

#include <cstdint>

namespace orv::wire {

// Unix nanoseconds, re-read from the system at most once per millisecond of
// monotonic time per thread (0 before 1970, saturating at 2^64 - 1).
uint64_t cached_unix_nanos() noexcept;

}  // namespace orv::wire
