// Timing helpers of the bus's tasks, on top of the runtime's: deadlines that
// saturate, sleeps, a yield, and the deadline on an adapter call.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "bus/adapter.h"
#include "bus/config.h"

namespace orv::bus::detail {

using TimePoint = std::chrono::steady_clock::time_point;

// now + d; when that would overflow, 30 years of 365 days from now.
TimePoint deadline_after(TimePoint now, Duration d) noexcept;

asio::awaitable<void> sleep_for(Duration d);
asio::awaitable<void> sleep_until(TimePoint t);
// Lets every other ready task run once.
asio::awaitable<void> yield_now();

// Runs `op` as its own task. Gives its result, or nullopt when `timeout`
// passes first; the op is then asked to cancel and abandoned, not awaited:
// an adapter operation that ignores cancellation must not hold up flush,
// shutdown or construction past the adapter timeout. `owner` (the adapter
// the op belongs to) is held until the op has really ended, since an
// abandoned op may still run after its caller lets go of the adapter.
asio::awaitable<std::optional<AdapterResult<void>>> with_deadline(asio::awaitable<AdapterResult<void>> op,
                                                                   Duration timeout,
                                                                   std::shared_ptr<const void> owner = nullptr);

}  // namespace orv::bus::detail
