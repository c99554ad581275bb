/*
 * Takes one received sample, lets it through once, updates the row's continuity and picks the
 * subscribers to serve now. A sample passes the record lookup, then the replay check, then
 * continuity, and only then the pacing of each live subscriber. Nothing is sent here: the chosen
 * items go back to the caller.
 */
#include "sensing/delivery.h"

#include <iterator>

namespace orv::sensing {

Result<DeliveryView, DeliveryViewError> attestation_for_delivery(const SensingRowKey& key,
                                                                const SensingAttestation& attestation) {
  if (attestation.name != key.name) return fail(DeliveryViewError::kNameMismatch);
  if (attestation.interest_digest != key.interest_digest) return fail(DeliveryViewError::kDigestMismatch);
  return DeliveryView{SensingSample::of(attestation), attestation.signing_digest()};
}

bool SensingState::replay_accepts(const SensingSample& sample) {
  // The interest digest covers the owner root, so one (producer, digest) has
  // one owner and the root stands in for the content digest: an equal
  // position is always a repeat.
  return replay.apply(sample.producer, sample.interest_digest, sample.epoch, sample.sequence, sample.owner_root) ==
         Freshness::kAccepted;
}

// Leaves the replay table alone, so a row created again later still refuses positions already
// seen. Delivery entries are keyed by row and target, so finding a row's entries means scanning
// them all.
void SensingState::forget_row(const SensingRowKey& key) {
  records.erase(key);
  std::erase_if(deliveries, [&](const auto& kv) { return kv.first.first == key; });
}

namespace SensingDelivery {

std::vector<DeliveryItem> route_sample(SensingState& state, Instant now, const SensingSample& sample,
                                       bool confirming) {
  std::vector<DeliveryItem> items;
  SensingRowKey key = sample.row_key();
  auto rec = state.records.find(key);
  // Returns before the replay check, so a sample for an unregistered row does not use up its
  // position.
  if (rec == state.records.end()) return items;
  if (!state.replay_accepts(sample)) return items;
  ContinuityRecord& record = rec->second;
  ContinuityObservation obs{sample.interval, sample.validity, sample.epoch, sample.generation,
                            sample.sequence, sample.verdict,  confirming};
  record.state.apply(now, obs);
  SensingRow* row = state.table.find_row(key);
  if (row) row->continuity_phase = static_cast<uint8_t>(record.state.phase);
  record.last_sample = sample;
  bool confirmed = record.state.phase == ContinuityPhase::kConfirmed;
  for (const SensingTarget& target : state.table.live_targets(key, now)) {
    auto entry = state.table.entry(key, target);
    if (!entry) continue;
    auto d = state.deliveries.find({key, target});
    if (d == state.deliveries.end()) continue;
    DeliveryEntry& de = d->second;
    // With a 10 s interval and a delivery at 0 s, an equal verdict at 3 s waits, while a changed
    // one at 4 s goes out and moves next_due to 14 s. A new entry has no last verdict, so its
    // first sample is never held back.
    if (de.last_verdict == sample.verdict && now < de.next_due) {
      de.pending = true;
      continue;
    }
    de.last_verdict = sample.verdict;
    de.last_delivered = std::pair{sample.epoch, sample.sequence};
    de.next_due = saturating_add(now, entry->interval);
    de.pending = false;
    items.push_back(DeliveryItem{target, sample, confirmed});
  }
  return items;
}

}  // namespace SensingDelivery

}  // namespace orv::sensing
