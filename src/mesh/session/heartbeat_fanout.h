// The heartbeat tick's sends: every target gets its sends in order (a
// heartbeat, then the pingwave), targets are served by a bounded number of
// workers at once, every send is bounded, and no new target is started once
// the tick's send phase is over. One stalled send (a relay tunnel that does
// not drain, say) then costs one worker for one bound, never the tick.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

#include "common/clock.h"

namespace orv::mesh {

struct FanOutLimits {
  size_t concurrency = 32;
  std::chrono::nanoseconds send_bound{std::chrono::seconds(1)};
  // Measured from the start on the monotonic clock: targets not started by
  // then are skipped this tick.
  std::chrono::nanoseconds start_window{std::chrono::seconds(2)};

  // The limits for a tick period: a send may take a quarter of it (at most
  // a second, at least 50 ms) and targets are started during the first
  // half (never less than one bound), so from a 200 ms period up the phase
  // ends within the period.
  static FanOutLimits for_period(std::chrono::nanoseconds period);
};

struct FanOutStats {
  uint64_t sent = 0;       // sends that reported success
  uint64_t failed = 0;     // sends that reported failure
  uint64_t timed_out = 0;  // sends cut off at their bound
  uint64_t skipped = 0;    // targets not started within the window
};

// `send(target, k)` performs send k (0, 1, ...) of `target` and reports
// success. Runs on the calling task's runtime; returns when every worker is
// done.
asio::awaitable<FanOutStats> fan_out_sends(size_t targets, size_t sends_per_target,
                                           std::function<asio::awaitable<bool>(size_t, size_t)> send,
                                           FanOutLimits limits, std::shared_ptr<const Clock> clock);

}  // namespace orv::mesh
