/*
 * Keeps at most one scheduled refresh per interest key and tells the caller what to do next. The
 * entries map holds the data by key, while the timeline orders the same keys by refresh time and
 * sequence number, so the two must change together. Installing adds or replaces an entry; planning
 * hands out one action per call, and a key handed out for resending leaves the schedule until it
 * is installed again.
 */
#include "mesh/sensing/interest_schedule.h"

#include <algorithm>

namespace orv::mesh {

namespace {

constexpr sensing::Duration kOneMilli = sensing::Duration::from_millis(1);
constexpr sensing::Duration kFarFallback = sensing::Duration::from_secs(31'536'000);  // 365 days

sensing::Duration halved(sensing::Duration d) { return sensing::Duration::from_nanos(d.total_nanos() / 2); }

}  // namespace

sensing::Duration half_at_least_1ms(sensing::Duration d) {
  const sensing::Duration half = halved(d);
  // 10 ms gives 5 ms, but 1.5 ms would halve to 0.75 ms and is raised to 1 ms, so even a zero
  // input yields a real delay.
  return half <= kOneMilli ? kOneMilli : half;
}

sensing::Instant instant_after(sensing::Instant now, sensing::Duration d) {
  const sensing::Instant sum = sensing::saturating_add(now, d);
  // A sum equal to the maximum counts as saturated. The delay then becomes 365 days, and if that
  // saturates too the result is now, which is due at once.
  if (sum != sensing::Duration::max()) return sum;
  const sensing::Instant far = sensing::saturating_add(now, kFarFallback);
  return far != sensing::Duration::max() ? far : now;
}

SensingInterestSchedule::Install SensingInterestSchedule::install(const sensing::SensingInterestKey& key,
                                                                  uint64_t generation, sensing::Duration period,
                                                                  InstallMode mode,
                                                                  std::optional<sensing::Instant> expiry,
                                                                  sensing::Instant now,
                                                                  sensing::Duration refresh_period) {
  if (closed) return {};
  auto existing = entries.find(key);
  sensing::Instant refresh_at;
  std::optional<sensing::Instant> new_expiry;
  switch (mode) {
    case InstallMode::kFresh:
      refresh_at = instant_after(now, period);
      new_expiry = instant_after(now, refresh_period);
      break;
    case InstallMode::kImmediate:
      if (existing != entries.end() && existing->second.generation == generation) return {true, false, false};
      refresh_at = now;
      break;
    case InstallMode::kRetry: {
      sensing::Duration d = halved(period);
      // With a 10 s period and 4 s left before expiry, the delay is min(5 s, 2 s) = 2 s. An expiry
      // that is absent or already reached leaves half the period.
      if (expiry && now < *expiry) d = std::min(d, halved(sensing::saturating_sub(*expiry, now)));
      if (d <= kOneMilli) d = kOneMilli;
      refresh_at = instant_after(now, d);
      new_expiry = expiry;
      break;
    }
  }
  if (existing != entries.end()) {
    if (existing->second.generation > generation) return {};
    // An installation never postpones an entry of the same generation.
    if (existing->second.generation == generation && existing->second.refresh_at <= refresh_at)
      return {true, false, false};
  } else if (entries.size() >= entry_capacity) {
    // Capacity limits new keys only; replacing an existing entry still works when full.
    return {};
  }
  // The sequence number keeps timeline keys distinct when two interests are due at the same
  // instant.
  const uint64_t seq = next_seq++;
  const std::optional<sensing::Instant> earliest = earliest_wait();
  const ScheduledInterest value{new_expiry, seq, generation, refresh_at, period};
  if (existing != entries.end()) {
    // Must run before the overwrite below, which loses the old time and sequence number needed to
    // find this slot.
    timeline.erase({existing->second.refresh_at, existing->second.seq});
    existing->second = value;
  } else {
    entries.emplace(key, value);
  }
  timeline.emplace(std::pair{refresh_at, seq}, key);
  return {true, true, !earliest || refresh_at < *earliest};
}

// Removes the entry from both containers and returns it; nothing is rescheduled here.
std::optional<ScheduledInterest> SensingInterestSchedule::refresh(const sensing::SensingInterestKey& key) {
  auto it = entries.find(key);
  if (it == entries.end()) return std::nullopt;
  ScheduledInterest value = it->second;
  entries.erase(it);
  timeline.erase({value.refresh_at, value.seq});
  return value;
}

std::optional<sensing::Instant> SensingInterestSchedule::earliest_wait() const {
  std::optional<sensing::Instant> earliest;
  if (!timeline.empty()) earliest = timeline.begin()->first.first;
  if (!audience_queue.empty() && audience_due && (!earliest || *audience_due < *earliest)) earliest = audience_due;
  return earliest;
}

InterestTaskAction SensingInterestSchedule::plan(sensing::Instant now) {
  using Kind = InterestTaskAction::Kind;
  InterestTaskAction action;
  if (closed) {
    action.kind = Kind::kClosed;
    return action;
  }
  // A deadline equal to now is already due. The audience queue goes ahead of due resends and is
  // handed over whole.
  if (!audience_queue.empty() && audience_due && !(now < *audience_due)) {
    action.kind = Kind::kDrainAudienceQueue;
    action.jobs = std::exchange(audience_queue, {});
    audience_due.reset();
    return action;
  }
  if (!timeline.empty() && !(now < timeline.begin()->first.first)) {
    // Copied because refresh erases the timeline node that holds the key.
    const sensing::SensingInterestKey key = timeline.begin()->second;
    auto entry = refresh(key);
    if (!entry) return action;  // idle
    action.kind = Kind::kResend;
    action.key = key;
    action.entry = *entry;
    return action;
  }
  if (const auto until = earliest_wait()) {
    action.kind = Kind::kSleepUntil;
    action.until = *until;
  }
  return action;
}

void SensingInterestSchedule::close() {
  audience_queue.clear();
  audience_due.reset();
  entries.clear();
  timeline.clear();
  closed = true;
}

}  // namespace orv::mesh
