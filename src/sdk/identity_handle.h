// The two small constructors of the identity handle the faces hold (a
// shared keypair, its own token cache and an issuer generation): from a
// keypair, and from a 32-byte secret seed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "identity/entity_keypair.h"
#include "identity/identity.h"

namespace orv::sdk {

using IdentityHandle = std::shared_ptr<const identity::Identity>;

// Takes the keypair; a new empty token cache, issuer generation 0.
IdentityHandle identity_into_shared(identity::EntityKeypair keypair);

// The handle of the ed25519 keypair whose secret seed is `seed`; none unless
// the seed is exactly 32 bytes (the caller words the refusal).
std::optional<IdentityHandle> identity_from_seed(std::span<const uint8_t> seed);

}  // namespace orv::sdk
