// Moving an entity's secret seed to another node: the seed is sealed to the
// target's X25519 static key, and the entity attests the transfer by signing
// target_pub || context. The 32-byte context is not carried: both ends take
// it from the data the envelope travels with, and it is bound both as AEAD
// associated data and inside the attestation.
//
// Wire form (version 1), 209 bytes: 0x01, target_pub 32, ephemeral_pub 32,
// sealed_seed 48 (ciphertext 32 + tag 16), signer_pub 32, signature 64.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/error.h"
#include "common/secret.h"
#include "identity/entity_keypair.h"

namespace orv::identity {

inline constexpr uint8_t kEnvelopeWireVersion = 0x01;
inline constexpr size_t kEnvelopeWireSize = 209;
inline constexpr std::string_view kEnvelopeKeyLabel = "orv-id-envelope-key-1";
inline constexpr std::string_view kEnvelopeNonceLabel = "orv-id-env-nonce-1";
static_assert(kEnvelopeKeyLabel.size() == 21 && kEnvelopeNonceLabel.size() == 18);

enum class IdentityEnvelopeErrorKind {
  AttestationInvalid,
  SealOpen,
  OriginMismatch,
  SignerInvalid,
  SourceReadOnly,
  UnknownWireVersion,
  // target_pub is a low-order X25519 point: the shared secret would be
  // all zeros and the seed readable by anyone.
  TargetKeyInvalid,
};
using IdentityEnvelopeError = AreaError<IdentityEnvelopeErrorKind>;
IdentityEnvelopeError make_envelope_error(IdentityEnvelopeErrorKind kind);
IdentityEnvelopeError unknown_wire_version(uint8_t got, uint8_t expected = kEnvelopeWireVersion);

using X25519Public = std::array<uint8_t, 32>;
using Context32 = std::array<uint8_t, 32>;

struct IdentityEnvelope {
  X25519Public target_pub{};
  X25519Public ephemeral_pub{};
  std::array<uint8_t, 48> sealed_seed{};
  EntityId signer_pub;
  Signature signature{};

  using Bytes = std::array<uint8_t, kEnvelopeWireSize>;
  Bytes to_bytes() const;
  // UnknownWireVersion when the first byte is not 0x01.
  static Result<IdentityEnvelope, IdentityEnvelopeError> from_bytes(std::span<const uint8_t, kEnvelopeWireSize> bytes);

  friend bool operator==(const IdentityEnvelope&, const IdentityEnvelope&) = default;
};

Result<IdentityEnvelope, IdentityEnvelopeError> seal_identity(const EntityKeypair& source,
                                                              const X25519Public& target_pub,
                                                              const Context32& context);
// Checks in order: signer is the expected entity and a valid point
// (SignerInvalid), attestation (AttestationInvalid), target secret matches
// target_pub and decryption (SealOpen), opened seed's entity is the signer
// (AttestationInvalid). No secret survives a refusal.
Result<EntityKeypair, IdentityEnvelopeError> open_identity(const IdentityEnvelope& envelope,
                                                           const SecretKey32& target_secret,
                                                           const Context32& context,
                                                           const EntityId& expected_entity);

inline constexpr std::string_view kEnvelopeSealFatal =
    "FATAL: IdentityEnvelope::seal getrandom failure ({}); aborting to avoid weak X25519 ephemeral";

}  // namespace orv::identity
