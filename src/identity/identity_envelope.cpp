/*
 * Seals a keypair's seed to an X25519 key and opens it again on the other side. Both directions
 * agree on a shared secret, feed it through the same derivation for key and nonce, and build the
 * same attestation message, so a change to either helper must reach both ends. Sealing uses a new
 * ephemeral key each time. Opening runs its public checks first, then decrypts, and returns a
 * keypair only if the recovered seed belongs to the signer.
 */
#include "identity/identity_envelope.h"

#include <algorithm>
#include <cstdio>

#include "common/crypto.h"
#include "common/hash.h"
#include "common/random.h"

namespace orv::identity {
namespace {

struct Derived {
  SecretKey32 key;
  std::array<uint8_t, 24> nonce{};
};

// Sender and receiver get the same result only if both pass the ephemeral key and then the target
// key. The nonce needs no place in the envelope, because it is computed from two public keys that
// are already there, and a new ephemeral key changes it along with the encryption key.
Derived derive(const SecretKey32& shared, const X25519Public& ephemeral_pub, const X25519Public& target_pub) {
  Derived d;
  auto key = keyed_hash(kEnvelopeKeyLabel, shared.span());
  std::copy(key.begin(), key.end(), d.key.data());
  // The copy in `d` lives on in a SecretKey32; this wipes the plain array, which would otherwise
  // leave the key on the stack.
  secure_wipe(key.data(), key.size());
  std::array<uint8_t, 64> both{};
  std::copy(ephemeral_pub.begin(), ephemeral_pub.end(), both.begin());
  std::copy(target_pub.begin(), target_pub.end(), both.begin() + 32);
  auto n = hash::blake2s_keyed(hash::as_bytes(kEnvelopeNonceLabel), both);
  // The hash gives 32 bytes and XChaCha20 takes a 24-byte nonce, so the last 8 are dropped.
  std::copy_n(n.begin(), 24, d.nonce.begin());
  return d;
}

// Two fixed 32-byte halves, so no length prefix is needed to tell them apart.
std::array<uint8_t, 64> attestation_message(const X25519Public& target_pub, const Context32& context) {
  std::array<uint8_t, 64> m{};
  std::copy(target_pub.begin(), target_pub.end(), m.begin());
  std::copy(context.begin(), context.end(), m.begin() + 32);
  return m;
}

}  // namespace

IdentityEnvelopeError make_envelope_error(IdentityEnvelopeErrorKind kind) {
  switch (kind) {
    case IdentityEnvelopeErrorKind::AttestationInvalid:
      return {kind, "identity envelope: attestation signature invalid"};
    case IdentityEnvelopeErrorKind::SealOpen:
      return {kind, "identity envelope: seal_open failed (wrong target key or tampered ciphertext)"};
    case IdentityEnvelopeErrorKind::OriginMismatch:
      return {kind, "identity envelope: decrypted seed's origin_hash does not match expected"};
    case IdentityEnvelopeErrorKind::SignerInvalid:
      return {kind, "identity envelope: signer_pub is not a valid ed25519 point"};
    case IdentityEnvelopeErrorKind::SourceReadOnly:
      return {kind, "identity envelope: source keypair is public-only; cannot attest"};
    case IdentityEnvelopeErrorKind::UnknownWireVersion:
      // No received byte is available here, so the text shows version 0x00. Callers that have the
      // byte use unknown_wire_version directly.
      return unknown_wire_version(0);
    case IdentityEnvelopeErrorKind::TargetKeyInvalid:
      return {kind, "identity envelope: target_pub is a low-order X25519 point"};
  }
  bug("unknown IdentityEnvelopeErrorKind");
}

IdentityEnvelopeError unknown_wire_version(uint8_t got, uint8_t expected) {
  // The finished text is 60 characters for any pair of bytes, since each prints as two digits. A
  // longer wording must still fit, or snprintf cuts it short.
  char text[80];
  std::snprintf(text, sizeof text, "identity envelope: unknown wire version 0x%02x (expected 0x%02x)", got, expected);
  return {IdentityEnvelopeErrorKind::UnknownWireVersion, text};
}

// Fields start at 0 (version), 1 (target), 33 (ephemeral), 65 (sealed seed), 113 (signer) and 145
// (signature), ending at 209. from_bytes walks the same order, so the two must change together.
IdentityEnvelope::Bytes IdentityEnvelope::to_bytes() const {
  Bytes b{};
  b[0] = kEnvelopeWireVersion;
  auto it = b.begin() + 1;
  it = std::copy(target_pub.begin(), target_pub.end(), it);
  it = std::copy(ephemeral_pub.begin(), ephemeral_pub.end(), it);
  it = std::copy(sealed_seed.begin(), sealed_seed.end(), it);
  it = std::copy(signer_pub.bytes.begin(), signer_pub.bytes.end(), it);
  std::copy(signature.begin(), signature.end(), it);
  return b;
}

Result<IdentityEnvelope, IdentityEnvelopeError> IdentityEnvelope::from_bytes(
    std::span<const uint8_t, kEnvelopeWireSize> b) {
  // Only the version is judged here. Keys and signature are copied as they come, and open_identity
  // decides whether they hold.
  if (b[0] != kEnvelopeWireVersion) return fail(unknown_wire_version(b[0]));
  IdentityEnvelope e;
  auto it = b.begin() + 1;
  std::copy_n(it, 32, e.target_pub.begin());
  it += 32;
  std::copy_n(it, 32, e.ephemeral_pub.begin());
  it += 32;
  std::copy_n(it, 48, e.sealed_seed.begin());
  it += 48;
  std::copy_n(it, 32, e.signer_pub.bytes.begin());
  it += 32;
  std::copy_n(it, 64, e.signature.begin());
  return e;
}

Result<IdentityEnvelope, IdentityEnvelopeError> seal_identity(const EntityKeypair& source,
                                                              const X25519Public& target_pub,
                                                              const Context32& context) {
  // Must come first: secret_bytes and sign further down stop the process on a public-only keypair
  // instead of returning an error.
  if (source.is_read_only()) return fail(make_envelope_error(IdentityEnvelopeErrorKind::SourceReadOnly));
  SecretKey32 ephemeral;
  random::fill(ephemeral.span(), kEnvelopeSealFatal);
  IdentityEnvelope env;
  env.target_pub = target_pub;
  env.ephemeral_pub = crypto::x25519_public_from_secret(ephemeral);
  // Fails for a low-order target key, so nothing is encrypted under a shared secret that would be
  // predictable.
  auto shared = crypto::x25519(ephemeral, target_pub);
  if (!shared) return fail(make_envelope_error(IdentityEnvelopeErrorKind::TargetKeyInvalid));
  Derived d = derive(*shared, env.ephemeral_pub, target_pub);
  // The 32-byte seed grows by the 16-byte tag to fill the 48 bytes of sealed_seed. The context is
  // authenticated but not stored, so the opener must supply the same one.
  crypto::xchacha_seal(d.key, d.nonce, context, source.secret_bytes().span(), env.sealed_seed);
  // The signature covers target and context, not the ephemeral key or the sealed seed. Those are
  // tied to the signer by the last check in open_identity.
  env.signature = source.sign(attestation_message(target_pub, context));
  env.signer_pub = source.entity_id();
  return env;
}

Result<EntityKeypair, IdentityEnvelopeError> open_identity(const IdentityEnvelope& env,
                                                           const SecretKey32& target_secret,
                                                           const Context32& context,
                                                           const EntityId& expected_entity) {
  using K = IdentityEnvelopeErrorKind;
  // The caller's expectation decides who may sign; the signer named in the envelope is not taken
  // on its own word.
  if (env.signer_pub != expected_entity) return fail(make_envelope_error(K::SignerInvalid));
  if (!is_valid_public_key(env.signer_pub)) return fail(make_envelope_error(K::SignerInvalid));
  if (!verify_detached(env.signer_pub, attestation_message(env.target_pub, context), env.signature)) {
    return fail(make_envelope_error(K::AttestationInvalid));
  }
  // Catches a wrong target secret before any key agreement, and reports it with the same error as
  // a failed decryption.
  if (!crypto::ct_equal(crypto::x25519_public_from_secret(target_secret), env.target_pub)) {
    return fail(make_envelope_error(K::SealOpen));
  }
  auto shared = crypto::x25519(target_secret, env.ephemeral_pub);
  if (!shared) return fail(make_envelope_error(K::SealOpen));
  Derived d = derive(*shared, env.ephemeral_pub, env.target_pub);
  SecretKey32 seed;
  if (!crypto::xchacha_open(d.key, d.nonce, context, env.sealed_seed, seed.span())) {
    return fail(make_envelope_error(K::SealOpen));
  }
  EntityKeypair kp = EntityKeypair::from_seed(seed);
  // Decryption proves only that someone sealed this seed to the target for this context. Deriving
  // the public key from the seed and comparing it with the signer shows that the seed is the
  // signer's own.
  if (kp.entity_id() != env.signer_pub) return fail(make_envelope_error(K::AttestationInvalid));
  return kp;
}

}  // namespace orv::identity
