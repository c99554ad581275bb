// What the sensing layer needs of the node that hosts it. The node
// implements these; the sensing code stays free of transport, so all of it
// runs in tests on a manual clock with a recording sender.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "identity/entity_id.h"

namespace orv::sensing {

inline constexpr uint16_t kSensingControlSubprotocol = 0x0C02;
inline constexpr uint16_t kSensingAttestationSubprotocol = 0x0C03;
inline constexpr uint32_t kSensingControlStreamId = 0x0C02;
// An attestation's stream id carries the sending hop's continuity bit.
inline constexpr uint32_t kContinuousStreamId = 0x0C03;
inline constexpr uint32_t kDiscontinuousStreamId = 0x10C03;

// The continuity bit of an attestation packet's stream id; none for any other
// stream id, which the receiver refuses.
inline std::optional<bool> continuity_bit_of(uint32_t stream_id) {
  if (stream_id == kContinuousStreamId) return true;
  if (stream_id == kDiscontinuousStreamId) return false;
  return std::nullopt;
}

inline uint32_t attestation_stream_id(bool continuous) {
  return continuous ? kContinuousStreamId : kDiscontinuousStreamId;
}

// Fire-and-forget sends to a peer; a failed send is not reported back.
class SensingSender {
 public:
  virtual ~SensingSender() = default;
  virtual void send(uint64_t peer, uint16_t subprotocol, uint32_t stream_id, std::vector<uint8_t> payload) = 0;
};

// What the node knows about its peers.
class SensingPeers {
 public:
  virtual ~SensingPeers() = default;
  // The entity key learned for a node id, from its session or announcement.
  virtual std::optional<identity::EntityId> entity_key(uint64_t node_id) const = 0;
  // The org key of the owner certificate the node's indexed announcement
  // carries, when that certificate was verified.
  virtual std::optional<identity::EntityId> verified_owner_org(uint64_t node_id) const = 0;
};

}  // namespace orv::sensing
