// The node's continuity bookkeeping around the tracker: the latest signed
// attestation per row (kept with the bytes it arrived in, so relays forward
// them unchanged), per-subscriber delivery records, and the operations that
// re-time, resynchronise and forget a row and apply decided deliveries.
//
// Not synchronised: the node holds its tracker lock around each call, and
// sends what continuity_update answers after releasing it.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sensing/attestation.h"
#include "sensing/continuity.h"
#include "sensing/delivery.h"
#include "sensing/host.h"
#include "sensing/table.h"

namespace orv::sensing {

struct StoredAttestation {
  SignedSensingAttestation signed_attestation;
  std::vector<uint8_t> bytes;  // as received or as first encoded
};

struct PendingSend {
  uint64_t peer = 0;
  uint32_t stream_id = 0;
  std::vector<uint8_t> bytes;
};

struct ContinuityUpdate {
  bool changed = false;  // the caller bumps its continuity watch once
  std::vector<PendingSend> sends;
};

struct TargetDeliveryState {
  uint64_t state = 0;
  uint64_t instance_word = 0;
  uint64_t sequence = 0;
  Instant due;
  uint8_t flags = 0;
  Verdict verdict = Verdict::kUnknown;
  friend bool operator==(const TargetDeliveryState&, const TargetDeliveryState&) = default;
};

class NodeContinuity {
 public:
  // Stores the row's latest attestation; answers the one it replaced.
  std::optional<StoredAttestation> store_latest(const SensingRowKey& key, StoredAttestation attestation);
  const StoredAttestation* latest(const SensingRowKey& key) const;
  size_t latest_count() const noexcept { return latest_.size(); }

  const TargetDeliveryState* find_target(const SensingRowKey& key, const SensingTarget& target) const;
  bool has_target(const SensingRowKey& key, const SensingTarget& target) const;
  std::optional<TargetDeliveryState> set_target(const SensingRowKey& key, const SensingTarget& target,
                                                const TargetDeliveryState& state);

  ContinuityTracker& tracker() noexcept { return tracker_; }
  ContinuityTracker& peer_tracker() noexcept { return peer_tracker_; }

  // Re-arms the row's continuity for the node's own interest; true when
  // anything observable changed.
  bool advance(const SensingRowKey& key, const SensingAttestation& attestation, bool continuous, Duration interval,
               uint32_t multiplier, Instant now);
  // Sets the interval of the row's peer continuity entry when it has one.
  void retime(const SensingRowKey& key, std::optional<Duration> interval);
  // Brings the row's continuity in line with its live subscribers in the
  // table; true when that changed its status (the caller bumps its watch).
  bool resync(const SensingTable& table, const SensingRowKey& key, Instant now);
  // Drops everything kept for the row.
  void forget(const SensingRowKey& key);
  bool origin_known(uint64_t origin) const { return origins_.contains(origin); }

  // Applies the deliveries decided for one attestation: continuity
  // subscribers advance, remote subscribers are answered with the stored
  // bytes on the stream id of the item's continuity flag (sent on
  // kSensingAttestationSubprotocol). Items whose attestation has been
  // replaced since are skipped.
  ContinuityUpdate continuity_update(const std::vector<DeliveryItem>& items, uint32_t multiplier, Instant now);

 private:
  std::unordered_map<SensingRowKey, StoredAttestation, KeyedHash> latest_;
  std::unordered_map<std::pair<SensingRowKey, SensingTarget>, TargetDeliveryState, KeyedHash> targets_;
  ContinuityTracker tracker_;
  ContinuityTracker peer_tracker_;
  std::unordered_map<uint64_t, uint64_t> origins_;  // origin -> rows with a latest attestation
};

}  // namespace orv::sensing
