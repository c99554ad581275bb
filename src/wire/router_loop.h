// The router task: drains the router onto the UDP socket, one item at a time
// when only one waits, else in batches of up to 64 grouped by destination.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>

#include "wire/router.h"
#include "wire/transport.h"

namespace orv::wire {

inline constexpr size_t kRouterBatch = 64;
// How long an idle router task sleeps between looks at its running flag when
// nothing wakes it. Long: an idle node must cost next to nothing.
inline constexpr std::chrono::milliseconds kRouterIdleCheck{250};

// Runs until `running` is cleared (checked before every item and on every
// wake-up; whoever clears it calls `Router::wake`, else the idle loop sees
// it within kRouterIdleCheck). With
// `drop_every` N > 0 every Nth item taken is released unsent (a test and
// chaos setting shared with the node). Relay destinations cannot be served
// here: such items are counted in `unroutable` and released.
asio::awaitable<void> router_loop(std::shared_ptr<std::atomic<bool>> running, std::shared_ptr<Router> router,
                                  std::shared_ptr<std::atomic<uint64_t>> drop_every,
                                  std::shared_ptr<std::atomic<uint64_t>> drop_counter,
                                  std::shared_ptr<Transport> transport,
                                  std::shared_ptr<std::atomic<uint64_t>> unroutable);

}  // namespace orv::wire
