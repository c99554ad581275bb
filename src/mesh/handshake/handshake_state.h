// Handshakes in flight: the connects waiting for their answer, the count
// of accepts running, the openings and answers kept so that a repeated
// message gets the same answer, the pacing budgets of both roles, and the
// routed connects waiting for their answer. The inbox lock of a pending
// handshake is taken under its table shard's read lock; a routed wait's
// initiator state is used under its own mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/async_oneshot.h"
#include "mesh/handshake/handshake_answers.h"
#include "mesh/handshake/handshake_budget.h"
#include "mesh/handshake/handshake_openings.h"
#include "mesh/handshake/pending_handshakes.h"
#include "wire/noise_handshake.h"
#include "wire/sharded_map.h"

namespace orv::mesh {

// A routed connect's wait for the answer from the node whose low 32 bits
// are `target_low`: the initiator state after message 1; the result slot
// gets the keys with the answer's hop count, or the Noise error text.
struct RoutedAnswer {
  std::optional<wire::SessionKeys> keys;
  uint8_t hops = 0;
  std::string error;
};
struct RoutedWait {
  std::shared_ptr<wire::NoiseHandshake> initiator;  // used under `mu`
  std::shared_ptr<std::mutex> mu;
  OneShot<RoutedAnswer> answer;
};

struct HandshakeState {
  PendingHandshakes pending_;
  HandshakeOpenings openings_;
  HandshakeAnswers answers_;
  std::unique_ptr<HandshakePacingBudget> responder_budget_;
  std::unique_ptr<HandshakePacingBudget> initiator_budget_;
  wire::ShardedMap<uint32_t, RoutedWait> routed_handshakes_;
  std::atomic<uint64_t> accepts_in_flight_{0};
};

}  // namespace orv::mesh
