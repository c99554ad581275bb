// The audience expiry loop: sleeps until the registry's earliest deadline,
// purges what is due and publishes the new registry generation. A change
// published by anyone else wakes it, so it never sleeps past a new, earlier
// deadline. Every sleep is capped and the wall clock read again after it:
// the deadlines are wall-clock seconds while the sleep runs on the
// monotonic clock, and a wall clock stepped back must not keep lapsed rows
// routed for as long as it was stepped.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>

#include "common/clock.h"
#include "org/audience_changes.h"
#include "org/audience_registry.h"
#include "org/wake_hub.h"

namespace orv::org {

inline constexpr std::chrono::seconds kMaxExpirySleep{60};

// One expiry step at `now_secs`: the publish lock, then the registry's own
// lock; the new generation is published when the purge moved it.
void expire_audiences(OrgAudienceRegistry& registry, AudienceChanges& changes, uint64_t now_secs);

// Runs until shutdown, as a task of the node's runtime.
asio::awaitable<void> audience_expiry_task(OrgAudienceRegistry& registry, std::shared_ptr<AudienceChanges> changes,
                                           const ShutdownSignal& shutdown, const Clock& clock,
                                           std::chrono::nanoseconds max_sleep = kMaxExpirySleep);

// The same on the calling thread, over a private one-thread runtime.
void run_audience_expiry_loop(OrgAudienceRegistry& registry, std::shared_ptr<AudienceChanges> changes,
                              const ShutdownSignal& shutdown, const Clock& clock,
                              std::chrono::nanoseconds max_sleep = kMaxExpirySleep);

}  // namespace orv::org
