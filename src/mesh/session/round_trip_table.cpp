#include "mesh/session/round_trip_table.h"

#include <algorithm>

namespace orv::mesh {

RoundTripKey round_trip_key(uint64_t node_id) {
  RoundTripKey key{};
  for (size_t i = 0; i < 8; ++i) key[i] = uint8_t(node_id >> (8 * i));
  return key;
}

void RoundTripTable::record(const RoundTripKey& key, uint64_t micros) {
  std::lock_guard lock(mu_);
  entries_[key] = micros;
}

std::vector<std::pair<RoundTripKey, uint64_t>> RoundTripTable::entries() const {
  std::lock_guard lock(mu_);
  return {entries_.begin(), entries_.end()};
}

std::optional<uint64_t> smallest_round_trip_us(const std::vector<std::pair<RoundTripKey, uint64_t>>& entries,
                                               uint64_t node_id) {
  const RoundTripKey want = round_trip_key(node_id);
  std::optional<uint64_t> best;
  for (const auto& [key, micros] : entries) {
    if (key == want) best = std::min(best.value_or(micros), micros);
  }
  return best;
}

}  // namespace orv::mesh
