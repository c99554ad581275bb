// Continuity: the consumer's judgement of whether a row's stream of
// attestations is intact. Each row has a deadline by which the next
// attestation must arrive (an interval times a tolerance multiplier), a phase
// and the numbers of the last attestation seen.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "sensing/attestation.h"
#include "sensing/duration.h"
#include "sensing/keys.h"

namespace orv::sensing {

enum class ContinuityPhase : uint8_t { kUnconfirmed = 0, kConfirmed = 1, kBroken = 2 };

inline constexpr uint8_t kTransitionNone = 0xFF;
inline constexpr uint8_t kTransitionBroken = 1;
inline constexpr uint8_t kTransitionReset = 2;

struct ContinuityObserved {
  Duration announced_interval;
  Instant seen_at;
  std::optional<Duration> validity;
  uint64_t epoch = 0;
  uint64_t generation = 0;
  uint64_t sequence = 0;
  Verdict verdict = Verdict::kUnknown;
  uint8_t outcome = 0;
};

struct ContinuityObservation {
  Duration interval;
  std::optional<Duration> validity;
  uint64_t epoch = 0;
  uint64_t generation = 0;
  uint64_t sequence = 0;
  Verdict verdict = Verdict::kUnknown;
  bool confirming = false;

  static ContinuityObservation of(const SensingAttestation& a, bool confirming) {
    return {a.interval, a.validity, a.epoch, a.generation, a.sequence, a.verdict, confirming};
  }
};

struct ContinuityState {
  Instant deadline;
  Duration interval;
  std::optional<ContinuityObserved> last;
  uint32_t multiplier = 1;
  ContinuityPhase phase = ContinuityPhase::kUnconfirmed;
  uint8_t transition = kTransitionNone;

  static ContinuityState fresh(Duration interval, uint32_t multiplier, Instant now) {
    ContinuityState s;
    s.interval = interval;
    s.multiplier = multiplier;
    s.deadline = saturating_add(now, saturating_mul(interval, multiplier));
    return s;
  }

  // Applies one observation; answers the resulting phase (also kept in `last`).
  uint8_t apply(Instant now, const ContinuityObservation& obs);
  // Re-times the deadline by the change of the tolerance window.
  void set_interval(Duration interval);
  Duration window() const;
  Verdict effective_verdict() const;
};

class ContinuityTracker {
 public:
  ContinuityState& get_or_create(const SensingRowKey& key, Duration interval, uint32_t multiplier, Instant now);
  ContinuityState& record(const SensingRowKey& key, Duration interval, uint32_t multiplier, Instant now);
  // True when the effective verdict, the validity or the generation changed.
  bool observe(const SensingRowKey& key, const ContinuityObservation& obs, Duration interval, uint32_t multiplier,
               Instant now);
  // Marks every state whose deadline has come (at or before now) broken: its
  // producer went silent for longer than the window. Answers the rows that
  // changed, so the caller signals once.
  std::vector<SensingRowKey> expire_overdue(Instant now);
  ContinuityState* find(const SensingRowKey& key);
  bool remove(const SensingRowKey& key) { return states_.erase(key) != 0; }
  // Removes the states of the keys `pred` selects.
  template <class Pred>
  void remove_if(Pred&& pred) {
    std::erase_if(states_, [&](const auto& kv) { return pred(kv.first); });
  }
  // Marks broken the states of the keys `pred` selects (a producer that
  // restarted no longer continues their streams).
  template <class Pred>
  void break_if(Pred&& pred) {
    for (auto& [key, s] : states_) {
      if (!pred(key) || s.phase == ContinuityPhase::kBroken) continue;
      s.phase = ContinuityPhase::kBroken;
      s.transition = kTransitionBroken;
    }
  }
  size_t size() const noexcept { return states_.size(); }

 private:
  std::unordered_map<SensingRowKey, ContinuityState, KeyedHash> states_;
};

}  // namespace orv::sensing
