/*
 * Decides whether an (epoch, sequence) position from an origin about a subject is new, and
 * remembers the newest one accepted. Once the table exceeds its maximum, it is trimmed in the same
 * call.
 */
#include "sensing/freshness.h"

#include <algorithm>
#include <vector>

namespace orv::sensing {

Freshness AttestationFreshnessTable::apply(uint64_t origin, const Digest32& subject, uint64_t epoch,
                                           uint64_t sequence, const Digest32& digest) {
  uint64_t t = tick_++;
  Freshness outcome = Freshness::kAccepted;
  auto it = entries_.find({origin, subject});
  if (it != entries_.end()) {
    Entry& e = it->second;
    // Refused and repeated positions count as use too, which keeps the entry from being trimmed
    // early.
    e.last_touch = t;
    // After a conflict, nothing from that epoch or an earlier one is accepted; only a higher epoch
    // gets past.
    if (e.conflicted && epoch <= e.conflict_epoch) {
      outcome = Freshness::kRefused;
    } else if (epoch == e.epoch) {
      if (e.sequence >= sequence) {
        outcome = Freshness::kRepeat;
        if (e.sequence == sequence && e.digest != digest) {
          e.conflicted = true;
          e.conflict_epoch = epoch;
          outcome = Freshness::kConflict;
        }
      } else {
        e.sequence = sequence;
        e.digest = digest;
      }
    } else if (epoch < e.epoch) {
      outcome = Freshness::kOlderEpoch;
    } else {
      // A higher epoch may restart its sequence: (2, 1) is accepted after (1, 9).
      e.epoch = epoch;
      e.sequence = sequence;
      e.digest = digest;
    }
  } else {
    entries_.emplace(std::pair{origin, subject}, Entry{epoch, sequence, digest, false, 0, t});
  }
  if (entries_.size() > kMaxEntries) trim();
  return outcome;
}

void AttestationFreshnessTable::trim() {
  using Rank = std::pair<bool, uint64_t>;  // (conflicted, last_touch): plain and stale entries go first
  std::vector<std::pair<Rank, std::pair<uint64_t, Digest32>>> order;
  order.reserve(entries_.size());
  for (const auto& [key, e] : entries_) order.push_back({{e.conflicted, e.last_touch}, key});
  size_t drop = entries_.size() - kTrimTo;
  auto cut = order.begin() + static_cast<std::ptrdiff_t>(drop);
  // Only the split matters, not the order within it, so a partial sort is enough: the lowest ranks
  // end up before cut.
  std::nth_element(order.begin(), cut - 1, order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto it = order.begin(); it != cut; ++it) entries_.erase(it->second);
}

}  // namespace orv::sensing
