// The node's sensing interest schedule: for every registration this node
// keeps alive at a remote holder, when it is next sent again, and the queue
// of org audiences waiting for their next re-install. One task per node
// drains it; installers on any thread fill it. The caller's mutex guards
// it: nothing here locks, waits or sends.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <utility>

#include "sensing/duration.h"
#include "sensing/registrations.h"

namespace orv::mesh {

enum class InstallMode : uint8_t { kFresh = 0, kImmediate = 1, kRetry = 2 };

struct ScheduledInterest {
  std::optional<sensing::Instant> expiry;  // none for entries installed in immediate mode
  uint64_t seq = 0;
  uint64_t generation = 0;
  sensing::Instant refresh_at;
  sensing::Duration period;
  friend bool operator==(const ScheduledInterest&, const ScheduledInterest&) = default;
};

enum class ResendOutcome : uint8_t { kSent = 0, kAudienceUnverified = 1, kNotRouted = 2, kGone = 3, kSuperseded = 4 };

// What one turn of the interest task does, decided under the schedule lock.
struct InterestTaskAction {
  enum class Kind : uint8_t { kClosed, kDrainAudienceQueue, kResend, kSleepUntil, kIdle };
  Kind kind = Kind::kIdle;
  std::deque<sensing::OrgAudienceJob> jobs;  // kDrainAudienceQueue
  sensing::SensingInterestKey key;           // kResend
  ScheduledInterest entry;                   // kResend
  sensing::Instant until;                    // kSleepUntil
};

// Half a duration; a half of 1 ms or less is exactly 1 ms.
sensing::Duration half_at_least_1ms(sensing::Duration d);
// now + d; where that overflows, now + 365 days (or now itself).
sensing::Instant instant_after(sensing::Instant now, sensing::Duration d);

struct SensingInterestSchedule {
  SensingInterestSchedule(size_t entry_capacity, size_t audience_queue_soft_cap)
      : audience_queue_soft_cap(audience_queue_soft_cap), entry_capacity(entry_capacity) {}

  std::deque<sensing::OrgAudienceJob> audience_queue;
  std::optional<sensing::Instant> audience_due;
  std::map<sensing::SensingInterestKey, ScheduledInterest> entries;
  std::map<std::pair<sensing::Instant, uint64_t>, sensing::SensingInterestKey> timeline;
  uint64_t next_seq = 0;
  bool task_started = false;
  bool closed = false;
  size_t audience_queue_soft_cap;
  size_t entry_capacity;

  struct Install {
    bool ok = false;
    bool written = false;  // the caller ensures the task
    bool wake = false;     // the caller notifies the task once unlocked
  };
  // One installation, `now` read before the lock was taken.
  Install install(const sensing::SensingInterestKey& key, uint64_t generation, sensing::Duration period,
                  InstallMode mode, std::optional<sensing::Instant> expiry, sensing::Instant now,
                  sensing::Duration refresh_period);
  // Takes the key's entry out with its timeline element.
  std::optional<ScheduledInterest> refresh(const sensing::SensingInterestKey& key);
  // The earliest instant the task waits for: the first timeline element
  // and, while the queue is not empty, its due instant.
  std::optional<sensing::Instant> earliest_wait() const;
  // One turn's decision.
  InterestTaskAction plan(sensing::Instant now);
  // Empties everything and closes for good.
  void close();
};

}  // namespace orv::mesh
