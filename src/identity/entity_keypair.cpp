#include "identity/entity_keypair.h"

#include "common/hash.h"
#include "common/le.h"
#include "common/random.h"

namespace orv::identity {
namespace {

uint64_t first8_le(const std::array<uint8_t, 32>& d) { return le::u64(d.data()); }

}  // namespace

std::array<uint8_t, 32> keyed_hash(std::string_view label, std::span<const uint8_t, 32> data) {
  if (label.empty() || label.size() > 32) bug("keyed_hash label must be 1..32 bytes");
  return hash::blake2s_keyed(hash::as_bytes(label), data);
}

uint64_t derive_origin_hash(const EntityId& entity_id) {
  return first8_le(keyed_hash(kOriginLabel, entity_id.span()));
}

uint64_t derive_node_id(const EntityId& entity_id) {
  return first8_le(keyed_hash(kNodeIdLabel, entity_id.span()));
}

bool is_valid_public_key(const EntityId& entity_id) noexcept {
  return crypto::ed25519_public_key_valid(entity_id.bytes);
}

Result<void, IdentityError> verify_detached(const EntityId& entity_id, std::span<const uint8_t> message,
                                            const Signature& signature) {
  // The strict check refuses keys that are no point itself; telling the two
  // failures apart is only needed once verification has failed. A key is
  // called invalid only when it is no curve point at all: a small-order key
  // (refused, as any signature would pass under it) still decodes, and what
  // failed is its signature.
  if (crypto::ed25519_verify_strict(entity_id.bytes, message, signature)) return {};
  if (!crypto::ed25519_public_key_decodes(entity_id.bytes)) {
    return fail(make_identity_error(IdentityErrorKind::InvalidPublicKey));
  }
  return fail(make_identity_error(IdentityErrorKind::InvalidSignature));
}

EntityKeypair::EntityKeypair(std::optional<Seed> seed, const EntityId& id)
    : seed_(std::move(seed)),
      entity_id_(id),
      origin_hash_(derive_origin_hash(id)),
      node_id_(derive_node_id(id)) {}

EntityKeypair EntityKeypair::generate() {
  Seed seed;
  random::fill(seed.span(), kGenerateFatal);
  return from_seed(seed);
}

EntityKeypair EntityKeypair::from_seed(const Seed& seed) {
  crypto::Ed25519Keypair kp = crypto::ed25519_from_seed(seed);
  return EntityKeypair(std::optional<Seed>(kp.seed), EntityId(kp.public_key));
}

EntityKeypair EntityKeypair::from_seed(std::span<const uint8_t, 32> seed) {
  return from_seed(Seed(seed));
}

EntityKeypair EntityKeypair::from_public(const EntityId& entity_id) {
  return EntityKeypair(std::nullopt, entity_id);
}

Signature EntityKeypair::sign(std::span<const uint8_t> message) const {
  if (!seed_) bug(kSignOnPublicOnly);
  return crypto::ed25519_sign(*seed_, entity_id_.bytes, message);
}

Result<Signature, IdentityError> EntityKeypair::try_sign(std::span<const uint8_t> message) const {
  if (!seed_) return fail(make_identity_error(IdentityErrorKind::ReadOnly));
  return crypto::ed25519_sign(*seed_, entity_id_.bytes, message);
}

const Seed& EntityKeypair::secret_bytes() const {
  if (!seed_) bug(kSecretOnPublicOnly);
  return *seed_;
}

Result<Seed, IdentityError> EntityKeypair::try_secret_bytes() const {
  if (!seed_) return fail(make_identity_error(IdentityErrorKind::ReadOnly));
  return *seed_;
}

}  // namespace orv::identity
