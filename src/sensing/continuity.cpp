/*
 * Drives each row's phase, deadline and last seen numbers from incoming observations and from the
 * passing of time. The tracker finds or creates the state for a key and adjusts its interval, then
 * apply chooses the next phase, while expire_overdue breaks rows by the clock. A broken row leaves
 * that phase in apply, through a confirming observation or a new generation. Deadline arithmetic
 * saturates, so huge intervals clamp instead of wrapping.
 */
#include "sensing/continuity.h"

#include <algorithm>

namespace orv::sensing {

Duration ContinuityState::window() const {
  Duration base = interval;
  if (phase == ContinuityPhase::kConfirmed) {
    Duration announced = last ? last->announced_interval : Duration{};
    // The announced interval counts only while confirmed and can only widen the window: with
    // interval 2 s, announced 5 s and multiplier 3 it is 15 s, otherwise 6 s.
    base = std::max(interval, announced);
  }
  return saturating_mul(base, multiplier);
}

uint8_t ContinuityState::apply(Instant now, const ContinuityObservation& obs) {
  uint8_t outcome;
  if (obs.confirming) {
    phase = ContinuityPhase::kConfirmed;
    // This takes the interval from obs, because last still holds the previous observation and
    // window() would use the old one.
    deadline = saturating_add(now, saturating_mul(std::max(interval, obs.interval), multiplier));
    transition = kTransitionNone;
    outcome = static_cast<uint8_t>(ContinuityPhase::kConfirmed);
  } else if (!last) {
    outcome = static_cast<uint8_t>(phase);
  } else if (obs.epoch != last->epoch && phase == ContinuityPhase::kConfirmed) {
    // Epoch is tested before generation, so a confirmed row where both changed breaks instead of
    // resetting. The deadline stays, as expire_overdue skips broken rows.
    phase = ContinuityPhase::kBroken;
    transition = kTransitionBroken;
    outcome = static_cast<uint8_t>(ContinuityPhase::kBroken);
  } else if (obs.generation != last->generation) {
    phase = ContinuityPhase::kUnconfirmed;
    deadline = saturating_add(now, saturating_mul(interval, multiplier));
    transition = kTransitionReset;
    outcome = static_cast<uint8_t>(ContinuityPhase::kUnconfirmed);
  } else {
    outcome = static_cast<uint8_t>(phase);
  }
  // Stored after the branches, which compare against the previous numbers.
  last = ContinuityObserved{obs.interval, now,         obs.validity, obs.epoch, obs.generation,
                            obs.sequence, obs.verdict, outcome};
  return outcome;
}

void ContinuityState::set_interval(Duration fresh) {
  if (fresh == interval) return;
  if (phase == ContinuityPhase::kBroken) {
    interval = fresh;
    return;
  }
  // Both windows are measured around the assignment and only their difference moves the deadline,
  // so time already waited still counts. Going from 2 s to 4 s with multiplier 3 adds 6 s.
  Duration before = window();
  interval = fresh;
  Duration after = window();
  if (after > before) {
    deadline = saturating_add(deadline, saturating_sub(after, before));
  } else if (before > after) {
    Duration shift = saturating_sub(before, after);
    // An earlier instant that cannot be represented leaves the deadline.
    if (deadline >= shift) deadline = saturating_sub(deadline, shift);
  }
}

Verdict ContinuityState::effective_verdict() const {
  if (!last) return Verdict::kUnknown;
  switch (phase) {
    case ContinuityPhase::kUnconfirmed:
      // A negative verdict shows before confirmation; a positive one is held back as unknown.
      return last->verdict == Verdict::kNegative ? Verdict::kNegative : Verdict::kUnknown;
    case ContinuityPhase::kConfirmed:
      return last->verdict;
    case ContinuityPhase::kBroken:
      return Verdict::kUnknown;
  }
  return Verdict::kUnknown;
}

ContinuityState& ContinuityTracker::get_or_create(const SensingRowKey& key, Duration interval, uint32_t multiplier,
                                                  Instant now) {
  auto it = states_.find(key);
  // An existing state is returned as it is; the interval and multiplier passed in are used only
  // for a new one.
  if (it != states_.end()) return it->second;
  return states_.emplace(key, ContinuityState::fresh(interval, multiplier, now)).first->second;
}

ContinuityState& ContinuityTracker::record(const SensingRowKey& key, Duration interval, uint32_t multiplier,
                                           Instant now) {
  bool existed = states_.contains(key);
  ContinuityState& s = get_or_create(key, interval, multiplier, now);
  if (existed) s.set_interval(interval);
  return s;
}

bool ContinuityTracker::observe(const SensingRowKey& key, const ContinuityObservation& obs, Duration interval,
                                uint32_t multiplier, Instant now) {
  ContinuityState& s = get_or_create(key, interval, multiplier, now);
  s.set_interval(interval);
  Verdict verdict_before = s.effective_verdict();
  // Presence and value apart: GCC cannot see that an empty optional's value
  // is never read.
  bool had_validity = s.last && s.last->validity.has_value();
  Duration validity_before = had_validity ? *s.last->validity : Duration{};
  uint64_t generation_before = s.last ? s.last->generation : 0;
  s.apply(now, obs);
  // apply has filled last by now, even on the first observation. That first one is compared with
  // generation 0, so it reports a change if it arrives with another generation.
  bool validity_changed = s.last->validity.has_value() != had_validity ||
                          (had_validity && *s.last->validity != validity_before);
  return s.effective_verdict() != verdict_before || validity_changed || s.last->generation != generation_before;
}

std::vector<SensingRowKey> ContinuityTracker::expire_overdue(Instant now) {
  std::vector<SensingRowKey> changed;
  for (auto& [key, s] : states_) {
    if (s.phase == ContinuityPhase::kBroken || s.deadline > now) continue;
    s.phase = ContinuityPhase::kBroken;
    s.transition = kTransitionBroken;
    changed.push_back(key);
  }
  return changed;
}

ContinuityState* ContinuityTracker::find(const SensingRowKey& key) {
  auto it = states_.find(key);
  return it == states_.end() ? nullptr : &it->second;
}

}  // namespace orv::sensing
