/*
 * Keeps the latest attestation of each row, the delivery record of each row and subscriber, and a
 * count of stored rows per origin node, and turns decided deliveries into tracker changes or bytes
 * to send. An attestation has to go through store_latest before continuity_update sees its
 * deliveries, since items are matched against the stored one. Local deliveries move tracker_,
 * while retime touches peer_tracker_ alone; forget clears the row from all of them.
 */
#include "sensing/node_continuity.h"

namespace orv::sensing {

std::optional<StoredAttestation> NodeContinuity::store_latest(const SensingRowKey& key,
                                                              StoredAttestation attestation) {
  auto it = latest_.find(key);
  if (it == latest_.end()) {
    // Only a new row raises the count; a replacement leaves it alone. With two rows of one node it
    // is 2, and forgetting one leaves the origin known.
    ++origins_[key.target_node];
    latest_.emplace(key, std::move(attestation));
    return std::nullopt;
  }
  std::optional<StoredAttestation> previous = std::move(it->second);
  it->second = std::move(attestation);
  return previous;
}

// The pointer stays good until the row is forgotten, but store_latest overwrites what it points
// to.
const StoredAttestation* NodeContinuity::latest(const SensingRowKey& key) const {
  auto it = latest_.find(key);
  return it == latest_.end() ? nullptr : &it->second;
}

const TargetDeliveryState* NodeContinuity::find_target(const SensingRowKey& key, const SensingTarget& target) const {
  auto it = targets_.find({key, target});
  return it == targets_.end() ? nullptr : &it->second;
}

bool NodeContinuity::has_target(const SensingRowKey& key, const SensingTarget& target) const {
  // Spares building the composite key, which copies the row's name.
  if (targets_.empty()) return false;
  return targets_.contains({key, target});
}

std::optional<TargetDeliveryState> NodeContinuity::set_target(const SensingRowKey& key, const SensingTarget& target,
                                                              const TargetDeliveryState& state) {
  // try_emplace leaves an existing record untouched, so the old value can still be read before it
  // is overwritten.
  auto [it, inserted] = targets_.try_emplace({key, target}, state);
  if (inserted) return std::nullopt;
  auto previous = it->second;
  it->second = state;
  return previous;
}

bool NodeContinuity::advance(const SensingRowKey& key, const SensingAttestation& attestation, bool continuous,
                             Duration interval, uint32_t multiplier, Instant now) {
  return tracker_.observe(key, ContinuityObservation::of(attestation, continuous), interval, multiplier, now);
}

void NodeContinuity::retime(const SensingRowKey& key, std::optional<Duration> interval) {
  // No interval means leave the entry as it is, unlike in resync, where it removes the entry.
  if (!interval) return;
  if (ContinuityState* s = peer_tracker_.find(key)) s->set_interval(*interval);
}

bool NodeContinuity::resync(const SensingTable& table, const SensingRowKey& key, Instant now) {
  auto interval = table.local_effective_interval(key, now);
  if (!interval) return tracker_.remove(key);
  ContinuityState* s = tracker_.find(key);
  if (!s) return false;
  // Only a change of phase is reported; a new interval by itself answers false.
  ContinuityPhase before = s->phase;
  s->set_interval(*interval);
  return s->phase != before;
}

void NodeContinuity::forget(const SensingRowKey& key) {
  // Lowering the count only when something was erased keeps a repeated forget from using up the
  // count of sibling rows.
  if (latest_.erase(key) != 0) {
    auto o = origins_.find(key.target_node);
    if (o != origins_.end() && --o->second == 0) origins_.erase(o);
  }
  peer_tracker_.remove(key);
  // The map is keyed by row and subscriber together, so finding a row's records means scanning all
  // of them.
  std::erase_if(targets_, [&](const auto& kv) { return kv.first.first == key; });
  tracker_.remove(key);
}

ContinuityUpdate NodeContinuity::continuity_update(const std::vector<DeliveryItem>& items, uint32_t multiplier,
                                                   Instant now) {
  ContinuityUpdate out;
  for (const DeliveryItem& item : items) {
    SensingRowKey key = item.sample.row_key();
    const StoredAttestation* stored = latest(key);
    if (!stored) continue;
    const SensingAttestation& a = stored->signed_attestation.attestation;
    if (a.generation != item.sample.generation || a.sequence != item.sample.sequence) continue;
    switch (item.target.kind) {
      case SensingTarget::Kind::kLocal:
      case SensingTarget::Kind::kLocalRoute:
        // The |= does not short-circuit, so each local item is applied even after one has reported
        // a change.
        out.changed |= advance(key, a, item.confirmed, a.interval, multiplier, now);
        break;
      case SensingTarget::Kind::kRelay:
        break;
      case SensingTarget::Kind::kPeer: {
        // A copy, because the caller sends after releasing its lock, when the stored entry may
        // already be replaced.
        std::vector<uint8_t> bytes = stored->bytes;
        if (bytes.empty()) {
          auto encoded = stored->signed_attestation.encode();
          if (!encoded) break;  // too long for the wire: never sent
          bytes = std::move(*encoded);
        }
        out.sends.push_back(PendingSend{item.target.node, attestation_stream_id(item.confirmed), std::move(bytes)});
        break;
      }
    }
  }
  return out;
}

}  // namespace orv::sensing
