// A deterministic keypair per small number, for the compute tests.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "identity/entity_keypair.h"

namespace orv::compute::testing {

inline identity::EntityKeypair keypair(uint8_t n) {
  std::array<uint8_t, 32> seed{};
  seed.fill(n);
  return identity::EntityKeypair::from_seed(std::span<const uint8_t, 32>(seed));
}

}  // namespace orv::compute::testing
