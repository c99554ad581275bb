// The node's round-trip measurements, keyed by a 32-byte id: a peer's node
// id in its first 8 bytes (little-endian) followed by 24 zero bytes. A
// sample is taken where an exchange with a peer completes (the handshake of
// a connect: message 1 out, message 2 back); the latest sample per key
// stands.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace orv::mesh {

using RoundTripKey = std::array<uint8_t, 32>;

RoundTripKey round_trip_key(uint64_t node_id);

class RoundTripTable {
 public:
  void record(const RoundTripKey& key, uint64_t micros);
  void record_peer(uint64_t node_id, uint64_t micros) { record(round_trip_key(node_id), micros); }
  std::vector<std::pair<RoundTripKey, uint64_t>> entries() const;

 private:
  mutable std::mutex mu_;
  std::map<RoundTripKey, uint64_t> entries_;
};

// For a node id, the smallest round trip over the entries keyed by that id;
// none when there is no such entry.
std::optional<uint64_t> smallest_round_trip_us(const std::vector<std::pair<RoundTripKey, uint64_t>>& entries,
                                               uint64_t node_id);

}  // namespace orv::mesh
