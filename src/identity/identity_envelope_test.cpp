/*
 * Exercises the envelope from sealing through its wire form to opening, with new random keys and
 * context for each fixture test. After the round trip, one field or argument at a time is altered
 * and the exact error text is compared, which also fixes the order of the checks in open_identity.
 * A Python implementation then seals an envelope of its own, so layout and derivation are tested
 * against something other than this code.
 */
#include "identity/identity_envelope.h"

#include <gtest/gtest.h>

#include "common/crypto.h"
#include "common/hex.h"
#include "common/random.h"
#include "identity/test_python.h"

namespace orv::identity {
namespace {

// GoogleTest builds a new fixture object for each test, so keys and context are never shared
// between tests. The members are initialised in declaration order and need no SetUp.
class IdentityEnvelopeTest : public ::testing::Test {
 protected:
  EntityKeypair source = EntityKeypair::generate();
  crypto::X25519Keypair target = crypto::x25519_generate();
  // The lambda is called on the spot, because random::fill writes into an existing array and a
  // member initialiser needs a value.
  Context32 context = [] {
    Context32 c{};
    random::fill(c);
    return c;
  }();

  IdentityEnvelope sealed() { return seal_identity(source, target.public_key, context).value(); }
  // Turns success into "ok" and failure into its message, so each refusal below is a single string
  // comparison and an unexpected success shows up as "ok".
  std::string open_error(const IdentityEnvelope& env, const SecretKey32& secret, const Context32& ctx,
                         const EntityId& expected) {
    auto r = open_identity(env, secret, ctx, expected);
    return r ? "ok" : r.error().message;
  }
};

TEST_F(IdentityEnvelopeTest, SealOpenRoundTrip) {
  IdentityEnvelope env = sealed();
  auto bytes = env.to_bytes();
  ASSERT_EQ(bytes.size(), 209u);
  EXPECT_EQ(bytes[0], 0x01);
  EXPECT_TRUE(std::equal(env.target_pub.begin(), env.target_pub.end(), bytes.begin() + 1));
  // The signer starts after 1 + 32 + 32 + 48 = 113 bytes. Checking a late field by its offset
  // catches a size or order mistake that a plain round trip would hide.
  EXPECT_TRUE(std::equal(env.signer_pub.bytes.begin(), env.signer_pub.bytes.end(), bytes.begin() + 113));
  auto back = IdentityEnvelope::from_bytes(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, env);

  // Opens the decoded copy rather than the original, so the wire form has to carry everything that
  // opening needs except the context.
  auto kp = open_identity(*back, target.secret, context, source.entity_id());
  ASSERT_TRUE(kp) << kp.error().message;
  EXPECT_EQ(kp->entity_id(), source.entity_id());
  EXPECT_EQ(kp->origin_hash(), source.origin_hash());
  EXPECT_EQ(kp->node_id(), source.node_id());
  EXPECT_EQ(kp->secret_bytes().array(), source.secret_bytes().array());
}

TEST_F(IdentityEnvelopeTest, FreshEphemeralEverySeal) {
  IdentityEnvelope a = sealed(), b = sealed();
  EXPECT_NE(a.ephemeral_pub, b.ephemeral_pub);
  EXPECT_NE(a.sealed_seed, b.sealed_seed);
  EXPECT_EQ(a.target_pub, b.target_pub);
  EXPECT_EQ(a.signer_pub, b.signer_pub);
  // Equal although the ephemeral key and ciphertext differ: ed25519 is deterministic, and the
  // signed message holds only target and context, which are the same in both seals.
  EXPECT_EQ(a.signature, b.signature);
}

TEST_F(IdentityEnvelopeTest, RefusalsInOrder) {
  IdentityEnvelope env = sealed();
  const std::string kSignerInvalid = "identity envelope: signer_pub is not a valid ed25519 point";
  const std::string kAttestation = "identity envelope: attestation signature invalid";
  const std::string kSealOpen = "identity envelope: seal_open failed (wrong target key or tampered ciphertext)";

  Context32 other_ctx = context;
  // One flipped bit in the last byte is enough, and it shows that the whole context is covered and
  // not just a prefix.
  other_ctx[31] ^= 1;
  auto other_target = crypto::x25519_generate();
  EntityId stranger = EntityKeypair::generate().entity_id();

  // Wrong target key.
  EXPECT_EQ(open_error(env, other_target.secret, context, source.entity_id()), kSealOpen);
  // Changed context: the attestation is checked before decryption, even with a wrong target too.
  EXPECT_EQ(open_error(env, target.secret, other_ctx, source.entity_id()), kAttestation);
  // Two things are wrong here. The attestation error shows that the signature is judged before the
  // target secret.
  EXPECT_EQ(open_error(env, other_target.secret, other_ctx, source.entity_id()), kAttestation);
  // Unexpected signer: refused before any signature check.
  EXPECT_EQ(open_error(env, target.secret, other_ctx, stranger), kSignerInvalid);
  // Signer bytes that are no point, expected as such.
  IdentityEnvelope bad_point = env;
  // The same bad id is also passed as the expected entity, so the equality check lets it through
  // and the refusal has to come from the point check.
  bad_point.signer_pub = EntityId();
  bad_point.signer_pub.bytes[0] = 2;
  EXPECT_EQ(open_error(bad_point, target.secret, context, bad_point.signer_pub), kSignerInvalid);
  // Tampered ciphertext and signature.
  IdentityEnvelope ct = env;
  // Byte 5 lies in the encrypted seed, while byte 47 below is the last of the 16 tag bytes at 32
  // to 47. Either change must make authentication fail.
  ct.sealed_seed[5] ^= 1;
  EXPECT_EQ(open_error(ct, target.secret, context, source.entity_id()), kSealOpen);
  IdentityEnvelope tag = env;
  tag.sealed_seed[47] ^= 1;
  EXPECT_EQ(open_error(tag, target.secret, context, source.entity_id()), kSealOpen);
  IdentityEnvelope sig = env;
  // The ciphertext is untouched and would still decrypt; the refusal comes earlier, from the
  // signature.
  sig.signature[0] ^= 1;
  EXPECT_EQ(open_error(sig, target.secret, context, source.entity_id()), kAttestation);
  // A changed ephemeral key changes the derived key and nonce.
  IdentityEnvelope eph = env;
  // The attestation does not cover this field, so the signature still passes and the failure shows
  // up only at decryption.
  eph.ephemeral_pub[3] ^= 1;
  EXPECT_EQ(open_error(eph, target.secret, context, source.entity_id()), kSealOpen);
}

TEST_F(IdentityEnvelopeTest, AnotherEntitysSeedUnderAValidAttestationIsRefused) {
  // The attacker holds both keys: attests as `source` but seals its own seed.
  EntityKeypair other = EntityKeypair::generate();
  // Sealed to the same target under the same context, so its ciphertext decrypts correctly even
  // after being moved into the other envelope.
  IdentityEnvelope mine = seal_identity(other, target.public_key, context).value();
  IdentityEnvelope env = sealed();
  // Both fields must move together, since the key that opens the seed depends on the ephemeral
  // key. What is left to fail is the comparison of the opened seed's entity with the signer.
  env.ephemeral_pub = mine.ephemeral_pub;
  env.sealed_seed = mine.sealed_seed;
  EXPECT_EQ(open_error(env, target.secret, context, source.entity_id()),
            "identity envelope: attestation signature invalid");
}

TEST_F(IdentityEnvelopeTest, PublicOnlySourceUnknownVersionAndLowOrderTarget) {
  // Has the right entity id but no seed, so sealing must return an error and not reach the calls
  // that stop the process.
  auto ro = seal_identity(EntityKeypair::from_public(source.entity_id()), target.public_key, context);
  ASSERT_FALSE(ro);
  EXPECT_EQ(ro.error().message, "identity envelope: source keypair is public-only; cannot attest");

  auto bytes = sealed().to_bytes();
  // Takes the values on both sides of 0x01 and the largest byte, so neither older nor newer
  // versions are let through.
  for (uint8_t v : {0x00, 0x02, 0xff}) {
    bytes[0] = v;
    auto r = IdentityEnvelope::from_bytes(bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IdentityEnvelopeErrorKind::UnknownWireVersion);
  }
  bytes[0] = 0x02;
  EXPECT_EQ(IdentityEnvelope::from_bytes(bytes).error().message,
            "identity envelope: unknown wire version 0x02 (expected 0x01)");

  // The all-zero key is of low order: sealing to it would publish the seed.
  X25519Public zero{};
  // X25519 with this key gives the same shared secret whatever the ephemeral key is, so sealing
  // has to fail rather than return an envelope.
  auto low = seal_identity(source, zero, context);
  ASSERT_FALSE(low);
  EXPECT_EQ(low.error().kind, IdentityEnvelopeErrorKind::TargetKeyInvalid);
}

TEST_F(IdentityEnvelopeTest, OpensAnEnvelopeSealedByPython) {
  // Sealed independently with PyNaCl and hashlib from the layout and derivations alone.
  std::string script =
      "import hashlib\n"
      "from nacl.signing import SigningKey\n"
      "from nacl import bindings as b\n"
      "target_pub = bytes.fromhex('" + hex::encode(target.public_key) + "')\n"
      "context = bytes.fromhex('" + hex::encode(context) + "')\n"
      "seed = bytes.fromhex('" + hex::encode(source.secret_bytes().array()) + "')\n"
      "eph = b.randombytes(32)\n"
      "eph_pub = b.crypto_scalarmult_base(eph)\n"
      "shared = b.crypto_scalarmult(eph, target_pub)\n"
      "key = hashlib.blake2s(shared, key=b'" + std::string(kEnvelopeKeyLabel) + "', digest_size=32).digest()\n"
      "nonce = hashlib.blake2s(eph_pub + target_pub, key=b'" + std::string(kEnvelopeNonceLabel) +
      "', digest_size=32).digest()[:24]\n"
      "sealed = b.crypto_aead_xchacha20poly1305_ietf_encrypt(seed, context, nonce, key)\n"
      "sk = SigningKey(seed)\n"
      "env = bytes([1]) + target_pub + eph_pub + sealed + sk.verify_key.encode() + sk.sign(target_pub + context).signature\n"
      "print(env.hex())\n";
  std::string out = testing::run_python(script);
  std::array<uint8_t, kEnvelopeWireSize> wire{};
  // Only the first output line is decoded, without its newline: 418 hex digits for the 209 bytes.
  // On failure the raw output is printed, which shows what Python reported.
  ASSERT_TRUE(hex::decode_into(out.substr(0, out.find('\n')), wire)) << out;
  auto env = IdentityEnvelope::from_bytes(wire);
  ASSERT_TRUE(env);
  auto kp = open_identity(*env, target.secret, context, source.entity_id());
  ASSERT_TRUE(kp) << kp.error().message;
  // Comparing the seed itself shows that key, nonce, associated data and field order all agree
  // between the two implementations.
  EXPECT_EQ(kp->secret_bytes().array(), source.secret_bytes().array());
}

// OriginMismatch is not returned by open_identity, so its text is checked by building the error
// directly. The second check relies on the default argument for the expected version.
TEST(IdentityEnvelopeErrors, Texts) {
  EXPECT_EQ(make_envelope_error(IdentityEnvelopeErrorKind::OriginMismatch).message,
            "identity envelope: decrypted seed's origin_hash does not match expected");
  EXPECT_EQ(unknown_wire_version(0xab).message, "identity envelope: unknown wire version 0xab (expected 0x01)");
}

}  // namespace
}  // namespace orv::identity
