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
// How long an idle router task waits for a wake-up before it looks at its
// queues and its running flag again.
inline constexpr std::chrono::milliseconds kRouterIdleCheck{1};

// Runs until `running` is cleared (checked before every item and on every
// wake-up, and at least every kRouterIdleCheck while idle). With
// `drop_every` N > 0 every Nth item taken is released unsent (a test and
// chaos setting shared with the node). Relay destinations cannot be served
// here: such items are counted in `unroutable` and released.
asio::awaitable<void> router_loop(std::shared_ptr<std::atomic<bool>> running, std::shared_ptr<Router> router,
                                  std::shared_ptr<std::atomic<uint64_t>> drop_every,
                                  std::shared_ptr<std::atomic<uint64_t>> drop_counter,
                                  std::shared_ptr<Transport> transport,
                                  std::shared_ptr<std::atomic<uint64_t>> unroutable);

}  // namespace orv::wire
