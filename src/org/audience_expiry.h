// The audience expiry loop: sleeps until the registry's earliest deadline,
// purges what is due and publishes the new registry generation. A change
// published by anyone else wakes it, so it never sleeps past a new, earlier
// deadline. The sleep runs on the monotonic clock for the time the wall
// clock gave; a wall clock stepped meanwhile is met by the node's
// garbage-collection pass, which expires the registry too. A closed change
// channel wakes no one: an idle loop then looks again every `max_sleep`.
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
