// The sensing state a controller owns, and the routing of one received
// attestation to the subscribers of its row: each subscriber is served at
// most once per its own interval while the verdict stays the same, and at
// once when it changes. Routing only decides; the caller sends the returned
// items after releasing the owner's lock.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sensing/attestation.h"
#include "sensing/continuity.h"
#include "sensing/freshness.h"
#include "sensing/table.h"

namespace orv::sensing {

// The content of one verified attestation as kept and forwarded.
struct SensingSample {
  std::string name;
  Digest32 interest_digest{};
  uint64_t producer = 0;
  uint64_t generation = 0;
  Duration interval;
  std::optional<Duration> validity;
  uint64_t epoch = 0;
  uint64_t sequence = 0;
  Digest32 owner_root{};
  Verdict verdict = Verdict::kUnknown;

  static SensingSample of(const SensingAttestation& a) {
    return {a.name, a.interest_digest, a.producer, a.generation, a.interval, a.validity,
            a.epoch, a.sequence,        a.owner_root, a.verdict};
  }
  SensingRowKey row_key() const { return {name, interest_digest, producer}; }
  friend bool operator==(const SensingSample&, const SensingSample&) = default;
};

// What local delivery works on: the content of a stored attestation with
// the digest its signature covers, taken only when the attestation belongs
// to the key it is stored under (names compared first, then digests).
struct DeliveryView {
  SensingSample sample;
  Digest32 signing_digest{};
};
enum class DeliveryViewError : uint8_t { kNameMismatch = 0, kDigestMismatch = 1 };
Result<DeliveryView, DeliveryViewError> attestation_for_delivery(const SensingRowKey& key,
                                                                const SensingAttestation& attestation);

struct ContinuityRecord {
  std::optional<SensingSample> last_sample;
  ContinuityState state;
};

struct DeliveryEntry {
  std::optional<std::pair<uint64_t, uint64_t>> last_delivered;  // (epoch, sequence)
  Instant next_due;
  bool pending = false;
  std::optional<Verdict> last_verdict;
};

struct DeliveryItem {
  SensingTarget target;
  SensingSample sample;
  bool confirmed = false;
};

struct SensingState {
  SensingState(uint64_t rows_per_target, uint32_t continuity_multiplier)
      : table(rows_per_target), continuity_multiplier(continuity_multiplier) {}

  AttestationFreshnessTable replay;
  SensingTable table;
  std::unordered_map<SensingRowKey, ContinuityRecord, KeyedHash> records;
  std::unordered_map<std::pair<SensingRowKey, SensingTarget>, DeliveryEntry, KeyedHash> deliveries;
  uint32_t continuity_multiplier;

  // Accepts an attestation for a row once: a later (epoch, sequence) of the
  // producer and digest is new, anything else is refused.
  bool replay_accepts(const SensingSample& sample);
  // Removes the row's continuity record and all its delivery entries.
  void forget_row(const SensingRowKey& key);
};

namespace SensingDelivery {
std::vector<DeliveryItem> route_sample(SensingState& state, Instant now, const SensingSample& sample, bool confirming);
}  // namespace SensingDelivery

}  // namespace orv::sensing
