/*
 * Builds shared identity handles from a keypair or a raw seed, the seed path ending in the keypair
 * path.
 */
#include "sdk/identity_handle.h"

#include <utility>

namespace orv::sdk {

IdentityHandle identity_into_shared(identity::EntityKeypair keypair) {
  return std::make_shared<const identity::Identity>(
      std::make_shared<const identity::EntityKeypair>(std::move(keypair)), 0);
}

std::optional<IdentityHandle> identity_from_seed(std::span<const uint8_t> seed) {
  // Must precede first<32>(), whose precondition is at least 32 bytes.
  if (seed.size() != 32) return std::nullopt;
  return identity_into_shared(identity::EntityKeypair::from_seed(seed.first<32>()));
}

}  // namespace orv::sdk
