/*
 * Hashes a parent seed and a label into a 32-byte child seed with BLAKE3, wiping the hasher state
 * before it returns.
 */
#include "identity/child_identity.h"

#include <blake3.h>

namespace orv::identity {

SecretKey32 derive_child_seed(std::span<const uint8_t, 32> parent_seed, std::string_view label) {
  blake3_hasher h;
  blake3_hasher_init_derive_key_raw(&h, kChildSeedContext.data(), kChildSeedContext.size());
  blake3_hasher_update(&h, parent_seed.data(), parent_seed.size());
  // An empty label adds no bytes, leaving the parent seed as the whole input.
  blake3_hasher_update(&h, label.data(), label.size());
  SecretKey32 out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  // The hasher state holds the parent seed's chaining value.
  secure_wipe(&h, sizeof h);
  return out;
}

}  // namespace orv::identity
