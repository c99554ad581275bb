// The timing of the node's periodic loops: ticks are due at start + n ×
// period, the first one at once and consumed before the first pass, so a
// loop's body first runs one full period after the loop started; ticks
// missed while a pass ran long come back to back until the loop has caught
// up. A zero period counts as one second; the largest duration (and a
// period whose next tick lies past the clock's range) never ticks, and the
// loop only waits for the shutdown notification.
#pragma once

#include <chrono>

#include "common/async.h"
#include "mesh/duration.h"

namespace orv::mesh {

class PeriodicTicks {
 public:
  explicit PeriodicTicks(Duration period)
      : period_(loop_period(period)), never_(is_never(period)), due_(Steady::now()) {}

  // Waits for the next tick. False once `stop` is cancelled, which is the
  // only way a period that never ticks returns.
  asio::awaitable<bool> next(CancellationToken stop) {
    if (never_ || period_ > Steady::time_point::max() - due_) {
      co_await cancelled(std::move(stop));
      co_return false;
    }
    due_ += period_;
    const auto now = Steady::now();
    if (due_ <= now) co_return true;
    co_return static_cast<bool>(co_await with_cancel(std::move(stop), sleep_for(due_ - now)));
  }

 private:
  using Steady = std::chrono::steady_clock;
  Duration period_;
  bool never_;
  Steady::time_point due_;
};

}  // namespace orv::mesh
