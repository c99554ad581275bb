// The ed25519 identity of an entity and the two 64-bit ids derived from it.
//
// The origin hash and node id are the first 8 bytes, little-endian, of keyed
// BLAKE2s-256 over the entity id, keyed with their own labels. Every node must
// compute them bit-identically, so the labels never change.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/crypto.h"
#include "common/secret.h"
#include "identity/entity_id.h"
#include "identity/identity_error.h"

namespace orv::identity {

using Signature = std::array<uint8_t, 64>;
using Seed = SecretKey32;

inline constexpr std::string_view kOriginLabel = "orv-origin-v1";
inline constexpr std::string_view kNodeIdLabel = "orv-node-id-v1";
static_assert(kOriginLabel.size() == 13 && kNodeIdLabel.size() == 14);

// Keyed BLAKE2s-256 of a 32-byte input; the label (1..32 bytes) is the key.
std::array<uint8_t, 32> keyed_hash(std::string_view label, std::span<const uint8_t, 32> data);
uint64_t derive_origin_hash(const EntityId& entity_id);
uint64_t derive_node_id(const EntityId& entity_id);

// True when the 32 bytes are a canonical encoding of a point of the
// prime-order subgroup (small-order keys are refused).
bool is_valid_public_key(const EntityId& entity_id) noexcept;

// ed25519 (RFC 8032, no pre-hash) over the whole message, in its strict form:
// S canonical, neither key nor R of small order. InvalidPublicKey when the
// key is not a valid point, InvalidSignature when the signature fails.
Result<void, IdentityError> verify_detached(const EntityId& entity_id, std::span<const uint8_t> message,
                                            const Signature& signature);

// Immutable after construction; share it read-only between threads
// (std::shared_ptr<const EntityKeypair>). The seed is wiped on destruction.
class EntityKeypair {
 public:
  // Seed from the OS random source; a failure of the source ends the process.
  static EntityKeypair generate();
  static EntityKeypair from_seed(const Seed& seed);
  static EntityKeypair from_seed(std::span<const uint8_t, 32> seed);
  // Public-only (read-only): can verify and derive ids, cannot sign.
  static EntityKeypair from_public(const EntityId& entity_id);

  bool is_read_only() const noexcept { return !seed_.has_value(); }
  const EntityId& entity_id() const noexcept { return entity_id_; }
  uint64_t origin_hash() const noexcept { return origin_hash_; }
  uint64_t node_id() const noexcept { return node_id_; }

  // Stops the process on a public-only keypair: a programming error.
  Signature sign(std::span<const uint8_t> message) const;
  Result<Signature, IdentityError> try_sign(std::span<const uint8_t> message) const;
  const Seed& secret_bytes() const;
  Result<Seed, IdentityError> try_secret_bytes() const;

 private:
  EntityKeypair(std::optional<Seed> seed, const EntityId& id);

  std::optional<Seed> seed_;
  EntityId entity_id_;
  uint64_t origin_hash_ = 0;
  uint64_t node_id_ = 0;
};

inline constexpr std::string_view kSignOnPublicOnly =
    "EntityKeypair::sign called on public-only keypair — use try_sign or check is_read_only() before signing";
inline constexpr std::string_view kSecretOnPublicOnly =
    "EntityKeypair::secret_bytes called on public-only keypair — use try_secret_bytes or check is_read_only()";
inline constexpr std::string_view kGenerateFatal =
    "FATAL: EntityKeypair::generate getrandom failure ({}); aborting to avoid weak ed25519 secret";

}  // namespace orv::identity
