// The wall clock that stamps activity times throughout the wire layer.
#pragma once

#include <cstdint>

namespace orv::wire {

// Unix nanoseconds, re-read from the system at most once per millisecond of
// monotonic time per thread (0 before 1970, saturating at 2^64 - 1).
uint64_t cached_unix_nanos() noexcept;

// A wall-clock reading (seconds and nanoseconds since the Unix epoch, as the
// system gives them) in Unix nanoseconds: 0 before 1970, 2^64 - 1 when it
// does not fit.
uint64_t unix_nanos_from(int64_t secs, int64_t nanos) noexcept;

}  // namespace orv::wire
