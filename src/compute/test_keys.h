// A deterministic keypair per small number, and events that carry one
// number, for the compute tests.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "common/le.h"
#include "compute/causal.h"
#include "identity/entity_keypair.h"

namespace orv::compute::testing {

inline identity::EntityKeypair keypair(uint8_t n) {
  std::array<uint8_t, 32> seed{};
  seed.fill(n);
  return identity::EntityKeypair::from_seed(std::span<const uint8_t, 32>(seed));
}

// An event from `origin` at `sequence` whose payload is `value`, 8 bytes LE.
inline CausalEvent numbered_event(uint64_t origin, uint64_t sequence, uint64_t value) {
  CausalEvent e;
  e.link.origin_hash = origin;
  e.link.sequence = sequence;
  e.payload.resize(8);
  le::put64(e.payload.data(), value);
  return e;
}

}  // namespace orv::compute::testing
