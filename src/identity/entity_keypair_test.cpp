/*
 * Pins keypair behaviour to outside references: the RFC 8032 vector fixes key derivation and
 * signing, and a Python hashlib run fixes the two ids. Later tests compare the ways of building a
 * keypair from one entity, then follow a public-only keypair through its error-returning and its
 * process-stopping calls. The verification tests separate a key that does not decode from a
 * signature that fails. The last tests cover the text forms of the id types. Random ids and seeds
 * are used where a property must hold for arbitrary input, and fixed bytes where the exact result
 * matters.
 */
#include "identity/entity_keypair.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "common/hex.h"
#include "common/random.h"
#include "identity/test_python.h"

namespace orv::identity {
namespace {

// Reports bad hex with EXPECT rather than ASSERT, because ASSERT needs a function returning void.
// The test is marked failed but carries on with whatever the array holds.
template <size_t N>
std::array<uint8_t, N> from_hex(std::string_view h) {
  std::array<uint8_t, N> out{};
  EXPECT_TRUE(hex::decode_into(h, out).has_value()) << h;
  return out;
}

// RFC 8032 section 7.1, TEST 1 (empty message).
constexpr std::string_view kRfcSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kRfcPublic = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view kRfcSignature =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
    "655141438e7a100b";

// y = 2 has no x on edwards25519, so these bytes are not a point.
EntityId not_a_point() {
  // Relies on a default EntityId being all zeros. The encoding is little-endian, so 02 followed by
  // 31 zero bytes reads as y = 2.
  EntityId id;
  id.bytes[0] = 2;
  return id;
}

TEST(IdentityKeypair, Rfc8032Test1ThroughEntityKeypair) {
  auto seed = from_hex<32>(kRfcSeed);
  EntityKeypair kp = EntityKeypair::from_seed(std::span<const uint8_t, 32>(seed));
  EXPECT_EQ(kp.entity_id().to_hex(), kRfcPublic);
  // Ed25519 signing has no random input, so the signature can be compared byte for byte with the
  // published one.
  Signature sig = kp.sign({});
  EXPECT_EQ(hex::encode(sig), kRfcSignature);
  EXPECT_TRUE(verify_detached(kp.entity_id(), {}, sig).has_value());
  EXPECT_FALSE(kp.is_read_only());
  EXPECT_EQ(hex::encode(kp.secret_bytes().array()), kRfcSeed);
}

TEST(IdentityKeypair, IdsMatchPythonKeyedBlake2s) {
  // Expected values come from hashlib.blake2s(eid, key=LABEL, digest_size=32).
  std::vector<EntityId> ids(16);
  // All 16 ids go into one script, so Python starts only once. The comma left after the last id is
  // valid in a Python list.
  std::string args;
  for (auto& id : ids) {
    random::fill(id.bytes);
    args += "'" + id.to_hex() + "',";
  }
  std::string script =
      "import hashlib\n"
      "for h in [" + args + "]:\n"
      "    e = bytes.fromhex(h)\n"
      "    o = hashlib.blake2s(e, key=b'" + std::string(kOriginLabel) + "', digest_size=32).digest()\n"
      "    n = hashlib.blake2s(e, key=b'" + std::string(kNodeIdLabel) + "', digest_size=32).digest()\n"
      "    print(int.from_bytes(o[:8], 'little'), int.from_bytes(n[:8], 'little'), o.hex())\n";
  // The script prints one line per id in list order: origin hash, node id, full origin digest.
  // Reading by whitespace keeps the triples in step with `ids` as long as neither loop skips an
  // entry.
  std::istringstream out(testing::run_python(script));
  for (const auto& id : ids) {
    uint64_t origin = 0, node = 0;
    std::string full;
    // ASSERT, because after a short or failed Python run there is nothing left to compare and the
    // remaining checks would only add noise.
    ASSERT_TRUE(out >> origin >> node >> full);
    EXPECT_EQ(derive_origin_hash(id), origin);
    EXPECT_EQ(derive_node_id(id), node);
    // The same 32 bytes go into both hashes, so a difference here comes from the label alone.
    EXPECT_NE(origin, node);
    EXPECT_EQ(hex::encode(keyed_hash(kOriginLabel, id.span())), full);
    // About half of all random 32-byte strings are not curve points, so this also requires
    // from_public to take such ids and still derive both values from the raw bytes.
    auto pub = EntityKeypair::from_public(id);
    EXPECT_EQ(pub.origin_hash(), origin);
    EXPECT_EQ(pub.node_id(), node);
  }
}

TEST(IdentityKeypair, SeedAndPublicAgreeOnlyPublicIsReadOnly) {
  EntityKeypair a = EntityKeypair::generate();
  // Goes through the Seed overload of from_seed, while the RFC test uses the span overload.
  EntityKeypair b = EntityKeypair::from_seed(a.secret_bytes());
  EntityKeypair p = EntityKeypair::from_public(a.entity_id());
  // The public-only keypair must match as well, which holds because both ids depend on the entity
  // id and not on the seed.
  for (const EntityKeypair* k : {&b, &p}) {
    EXPECT_EQ(k->entity_id(), a.entity_id());
    EXPECT_EQ(k->origin_hash(), a.origin_hash());
    EXPECT_EQ(k->node_id(), a.node_id());
  }
  EXPECT_FALSE(b.is_read_only());
  EXPECT_TRUE(p.is_read_only());
  // Two generated keypairs must differ; a source that repeated its bytes would fail here.
  EXPECT_NE(EntityKeypair::generate().entity_id(), a.entity_id());
}

TEST(IdentityKeypair, PublicOnlyRefusesToSign) {
  EntityKeypair p = EntityKeypair::from_public(EntityKeypair::generate().entity_id());
  auto sig = p.try_sign({});
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error().kind, IdentityErrorKind::ReadOnly);
  EXPECT_EQ(sig.error().message, "keypair is public-only; signing is not available");
  auto seed = p.try_secret_bytes();
  ASSERT_FALSE(seed);
  // Asking for the secret gives the same text as signing, although no signature was requested.
  // Callers that match on the message see one wording for both.
  EXPECT_EQ(seed.error().message, "keypair is public-only; signing is not available");
}

TEST(IdentityKeypairDeathTest, PublicOnlySignAndSecretStop) {
  EntityKeypair p = EntityKeypair::from_public(EntityKeypair::generate().entity_id());
  // The pattern is a regular expression, so the parentheses of is_read_only() are escaped. The
  // statement runs in a child process, which leaves `p` usable for the second check.
  EXPECT_DEATH(p.sign({}), "EntityKeypair::sign called on public-only keypair — use try_sign or check "
                           "is_read_only\\(\\) before signing");
  EXPECT_DEATH(p.secret_bytes(), "EntityKeypair::secret_bytes called on public-only keypair — use "
                                 "try_secret_bytes or check is_read_only\\(\\)");
}

TEST(IdentityKeypairDeathTest, RandomFailureIsFatal) {
  // The failure is armed inside the death statement, so it takes effect in the child process and
  // cannot leak into a later random fill of the parent. The `.*` stands where the message puts the
  // error detail.
  EXPECT_DEATH(
      {
        random::testing::fail_next_fill();
        EntityKeypair::generate();
      },
      "FATAL: EntityKeypair::generate getrandom failure \\(.*\\); aborting to avoid weak ed25519 secret");
}

TEST(IdentityKeypair, VerifyDetachedOutcomes) {
  EntityKeypair kp = EntityKeypair::generate();
  std::vector<uint8_t> msg = {1, 2, 3};
  Signature sig = kp.sign(msg);
  EXPECT_TRUE(verify_detached(kp.entity_id(), msg, sig));
  Signature bad = sig;
  // Byte 10 lies in R, the first 32 bytes of the signature; S fills the other 32.
  bad[10] ^= 1;
  auto r = verify_detached(kp.entity_id(), msg, bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid signature");
  // Turns the message into {0, 2, 3} while `sig` still belongs to {1, 2, 3}, so here the signature
  // is intact and the message is not.
  msg[0] ^= 1;
  EXPECT_EQ(verify_detached(kp.entity_id(), msg, sig).error().kind, IdentityErrorKind::InvalidSignature);
  // The message no longer matches the signature either, yet the key is what gets reported: a key
  // that does not decode takes precedence over a failing signature.
  auto p = verify_detached(not_a_point(), msg, sig);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message, "invalid public key");
  EXPECT_FALSE(is_valid_public_key(not_a_point()));
  EXPECT_TRUE(is_valid_public_key(kp.entity_id()));
}

// Only bytes that are no curve point make the key invalid. Points of small
// order, or with a small-order part, decode; nothing verifies under the
// small-order ones, and the failure is the signature's.
TEST(IdentityKeypair, OnlyKeysThatAreNoPointAreInvalid) {
  const EntityKeypair kp = EntityKeypair::from_seed(from_hex<32>(kRfcSeed));
  const std::vector<uint8_t> msg = {7};
  const Signature sig = kp.sign(msg);
  Signature neutral_forgery{};
  neutral_forgery[0] = 1;  // R neutral, S = 0: passes the plain equation under the neutral key
  // Keys are little-endian with the sign of x in the top bit of the last byte. With p = 2^255 -
  // 19, p itself starts with ed and ends with 7f, so p - 1 starts with ec, and setting its sign
  // bit turns the final 7f into ff.
  struct Case {
    const char* name;
    const char* key_hex;
    const char* text;
  } cases[] = {
      {"neutral point", "0100000000000000000000000000000000000000000000000000000000000000", "invalid signature"},
      {"order 8", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05", "invalid signature"},
      {"order 2 (y = p - 1)", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", "invalid signature"},
      {"base point plus order 8", "da99e28ba529cdde35a25fba9059e78ecaee239f99755b9b1aa4f65df00803e2",
       "invalid signature"},
      {"y = 2, no x", "0200000000000000000000000000000000000000000000000000000000000000", "invalid public key"},
      {"y = p", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", "invalid public key"},
      {"y = p + 1", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", "invalid public key"},
      {"x = 0 with the sign bit (y = 1)", "0100000000000000000000000000000000000000000000000000000000000080",
       "invalid public key"},
      {"x = 0 with the sign bit (y = p - 1)", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       "invalid public key"},
  };
  for (const auto& c : cases) {
    const EntityId key(from_hex<32>(c.key_hex));
    // The second signature matters for the neutral key. The plain equation S*B = R + k*A becomes
    // neutral = neutral whatever k is, so it would hold for every message, and only the strict
    // small-order rule refuses it.
    for (const Signature& s : {sig, neutral_forgery}) {
      auto r = verify_detached(key, msg, s);
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message, c.text) << c.name;
    }
  }
}

TEST(IdentityIds, DebugFormShowsFirstEightBytes) {
  EntityId id;
  // Fills the id with a0, a1 and so on up to bf, so each byte is distinct and a wrong offset or
  // order would show in the text.
  for (size_t i = 0; i < 32; ++i) id.bytes[i] = static_cast<uint8_t>(0xa0 + i);
  EXPECT_EQ(debug_string(id), "EntityId(a0a1a2a3a4a5a6a7...)");
  // A change in the last byte must leave the text as it was. Two different ids can therefore print
  // alike, and the debug form cannot serve as a key.
  id.bytes[31] = 0;
  EXPECT_EQ(debug_string(id), "EntityId(a0a1a2a3a4a5a6a7...)");
}

TEST(IdentityIds, HexTextsRoundTripAndRefuse) {
  EntityId id = EntityKeypair::generate().entity_id();
  std::string h = id.to_hex();
  ASSERT_EQ(h.size(), 64u);
  EXPECT_EQ(EntityId::from_hex(h).value(), id);
  // OrgId reads the same 64 digits into the same bytes; only the wording of its length error
  // differs.
  EXPECT_EQ(OrgId::from_hex(h).value().bytes, id.bytes);

  struct Case {
    std::string text;
    std::string entity_error;
    std::string org_error;
  };
  std::string ok64(64, 'a');
  // 62 and 66 digits decode to 31 and 33 bytes, so they fail on size. 63 digits are refused as odd
  // before size is considered. The 'g' text has 5 + 1 + 58 = 64 digits, so its length is right and
  // only the character is at fault, at a position counted from zero.
  std::vector<Case> cases = {
      {std::string(62, 'a'), "entity_id must be 32 bytes", "org_id must be 32 bytes"},
      {std::string(66, 'a'), "entity_id must be 32 bytes", "org_id must be 32 bytes"},
      {"", "entity_id must be 32 bytes", "org_id must be 32 bytes"},
      {std::string(63, 'a'), "Odd number of digits", "Odd number of digits"},
      {std::string(5, 'a') + "g" + std::string(58, 'a'), "Invalid character 'g' at position 5",
       "Invalid character 'g' at position 5"},
  };
  for (const auto& c : cases) {
    auto e = EntityId::from_hex(c.text);
    ASSERT_FALSE(e) << c.text;
    EXPECT_EQ(e.error(), c.entity_error) << c.text;
    auto o = OrgId::from_hex(c.text);
    ASSERT_FALSE(o) << c.text;
    EXPECT_EQ(o.error(), c.org_error) << c.text;
  }
}

}  // namespace
}  // namespace orv::identity
