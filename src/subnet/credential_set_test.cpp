/*
 * Tests credential sets from encoding through verification, over a fixture with one authority, a
 * root key, a delegate and a holder. Helpers build unsigned blocks, which the tests adjust, sign
 * and pass to verify, by default at epoch 7 and time 1500. The default blocks satisfy verify, so a
 * refusal points to what the test altered. Two tests run Python to compare hashing and signing
 * with independent implementations.
 */
#include "subnet/credential_set.h"

#include <gtest/gtest.h>

#include "common/hex.h"
#include "identity/test_python.h"
#include "subnet/test_support.h"

namespace orv::subnet {
namespace {

using testing::TestKey;

SubnetId credential_path(std::string_view text) { return *SubnetId::parse(text); }

class SubnetCredentials : public ::testing::Test {
 protected:
  TestKey root, delegate, holder;
  Key32 authority_id = testing::key_of(0xA1);
  SubnetAuthority authority = testing::authority_of(authority_id, {&root}, 10'000'000);
  SubnetFloorState floors;

  // Left unsigned, with issuer_key still zero, so callers can change fields before signing. Rights
  // 3 and the window 1000 to 2000 fit inside issuer()'s 7 and 500 to 5000.
  SubnetGrant grant(std::string_view scope = "1.2", uint64_t nb = 1000, uint64_t na = 2000, uint32_t serial = 5) const {
    SubnetGrant g;
    g.authority = authority_id;
    g.scope = credential_path(scope);
    g.topology_epoch = 7;
    g.subject = holder.pub();
    g.rights = 3;
    g.serial = serial;
    g.not_before = nb;
    g.not_after = na;
    g.opaque = 99;
    return g;
  }
  SubnetIssuerGrant issuer(std::string_view scope = "1.2", uint64_t nb = 500, uint64_t na = 5000) const {
    SubnetIssuerGrant i;
    i.authority = authority_id;
    i.scope = credential_path(scope);
    i.topology_epoch = 7;
    i.grantee = delegate.pub();
    i.rights = 7;
    i.serial = 3;
    i.not_before = nb;
    i.not_after = na;
    return i;
  }
  SubnetCredentialSet direct(SubnetGrant g) const { return {std::nullopt, testing::signed_grant(g, root)}; }
  // Builds a full chain: the root signs the issuer block, and the delegate, its grantee, signs the
  // grant.
  SubnetCredentialSet delegated(SubnetIssuerGrant i, SubnetGrant g) const {
    return {testing::signed_issuer(i, root), testing::signed_grant(g, delegate)};
  }
  // Turns success into nullopt so that one EXPECT_EQ can state either outcome.
  std::optional<SubnetError> check(const SubnetCredentialSet& set, uint64_t now = 1500) const {
    auto v = set.verify(holder.pub(), authority, 7, floors, now);
    if (v) return std::nullopt;
    return v.error();
  }
  // Returns void because ASSERT_TRUE needs that; a failure ends this helper, not the calling test.
  void raise_floor(std::string_view scope, uint32_t floor, uint64_t sequence) {
    SubnetFloor f;
    f.head.authority = authority_id;
    f.head.scope = credential_path(scope);
    f.head.topology_epoch = 7;
    f.floor = floor;
    f.sequence = sequence;
    ASSERT_TRUE(floors.apply_subnet_floor(testing::signed_fact(f, root), authority).value_or(false));
  }
};

TEST_F(SubnetCredentials, EncodingsHaveTheirSizesAndRoundTrip) {
  auto d = direct(grant()).encode();
  auto g = delegated(issuer(), grant()).encode();
  ASSERT_EQ(d.size(), 199u);
  ASSERT_EQ(g.size(), 357u);
  EXPECT_EQ(d[0], 1);
  EXPECT_EQ(g[0], 2);
  for (const auto& bytes : {d, g}) {
    auto back = SubnetCredentialSet::decode(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->encode(), bytes);
  }
}

// Bytes are altered after signing, which decode does not notice because it checks no signatures.
// Offsets allow for the tag byte: grant rights sit at 1 + 105 in a direct set, and the grant
// starts at 1 + 158 = 159 in a delegated one.
TEST_F(SubnetCredentials, DecodeRefusals) {
  auto d = direct(grant()).encode();
  auto g = delegated(issuer(), grant()).encode();
  auto with = [](std::vector<uint8_t> b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  auto window = [](std::vector<uint8_t> b, size_t grant_at) {  // not_after := not_before
    std::copy(b.begin() + grant_at + 110, b.begin() + grant_at + 118, b.begin() + grant_at + 118);
    return b;
  };
  std::vector<uint8_t> longer = d;
  longer.push_back(0);
  // The case with two faults, issuer rights 0 and grant version 2, pins the order: the issuer
  // block is judged first.
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    SubnetError want;
  } cases[] = {
      {"empty", {}, SubnetError::invalid_format},
      {"tag 2 with 199", with(d, 0, 2), SubnetError::invalid_format},
      {"tag 1 with 357", with(g, 0, 1), SubnetError::invalid_format},
      {"200-byte direct", longer, SubnetError::invalid_format},
      {"tag 3", with(d, 0, 3), SubnetError::invalid_format},
      {"grant version 2", with(d, 1, 2), SubnetError::invalid_format},
      {"rights 0", with(d, 1 + 105, 0), SubnetError::invalid_rights},
      {"rights 8", with(d, 1 + 105, 8), SubnetError::invalid_rights},
      {"empty window", window(d, 1), SubnetError::invalid_validity_window},
      {"issuer version", with(g, 1, 0), SubnetError::invalid_format},
      {"issuer rights", with(g, 1 + 73, 9), SubnetError::invalid_rights},
      {"issuer rights before grant version", with(with(g, 1 + 73, 0), 159, 2), SubnetError::invalid_rights},
      {"delegated grant rights", with(g, 159 + 105, 0), SubnetError::invalid_rights},
      {"delegated grant window", window(g, 159), SubnetError::invalid_validity_window},
  };
  for (const auto& c : cases) {
    auto r = SubnetCredentialSet::decode(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
  }
  // The upper bound itself: 7 is accepted where 8 was refused.
  EXPECT_TRUE(SubnetCredentialSet::decode(with(d, 1 + 105, 7)));
}

TEST_F(SubnetCredentials, DigestIsKeyedBlake2sOfTheWholeEncoding) {
  for (const auto& set : {direct(grant()), delegated(issuer(), grant())}) {
    auto bytes = set.encode();
    // The label goes into the script as a bytes literal and serves as the BLAKE2s key, so Python
    // hashes the same bytes under the same key.
    std::string want = identity::testing::run_python(
        "import hashlib, sys\n"
        "sys.stdout.write(hashlib.blake2s(bytes.fromhex('" + hex::encode(bytes) + "'), key=b'" +
        std::string(credential_set_label()) + "', digest_size=32).hexdigest())\n");
    EXPECT_EQ(hex::encode(set.digest()), want);
  }
}

TEST_F(SubnetCredentials, GrantSignedByAnIndependentEd25519Verifies) {
  // PyNaCl (libsodium's reference signing) signs the grant message.
  SubnetGrant g = grant();
  std::string seed_hex(64, '7');
  std::string out = identity::testing::run_python(
      "import nacl.signing, sys\n"
      "k = nacl.signing.SigningKey(bytes.fromhex('" + seed_hex + "'))\n"
      "sys.stdout.write(k.verify_key.encode().hex())\n");
  Key32 pub;
  ASSERT_TRUE(hex::decode_into(out, pub));
  g.issuer_key = pub;
  // issuer_key is among the signed bytes, so it has to be set before the message is built.
  auto msg = g.message();
  std::string sig_hex = identity::testing::run_python(
      "import nacl.signing, sys\n"
      "k = nacl.signing.SigningKey(bytes.fromhex('" + seed_hex + "'))\n"
      "sys.stdout.write(k.sign(bytes.fromhex('" + hex::encode(msg) + "')).signature.hex())\n");
  ASSERT_TRUE(hex::decode_into(sig_hex, g.signature));
  EXPECT_TRUE(g.verify_signature());
  SubnetAuthority a = authority;
  a.roots = {pub};
  EXPECT_TRUE((SubnetCredentialSet{std::nullopt, g}.verify(holder.pub(), a, 7, floors, 1500)));
  // opaque is the last field before the signature, so flipping one bit shows that the signature
  // covers the end of the block's signed part.
  g.opaque ^= 1;
  EXPECT_EQ(g.verify_signature().error(), SubnetError::invalid_signature);
}

TEST_F(SubnetCredentials, WindowToleranceIsSixtySecondsOnBothSides) {
  // The lower edge is inclusive and the upper exclusive: 1000 - 60 = 940 passes and 939 fails,
  // while 2000 + 60 = 2060 is already expired.
  auto set = direct(grant("1.2", 1000, 2000));
  EXPECT_EQ(check(set, 940), std::nullopt);
  EXPECT_EQ(check(set, 939), SubnetError::not_yet_valid);
  EXPECT_EQ(check(set, 2059), std::nullopt);
  EXPECT_EQ(check(set, 2060), SubnetError::expired);
  // Here 10 - 60 would wrap in unsigned arithmetic; time 0 must still count as inside the
  // tolerance.
  auto early = direct(grant("1.2", 10, 2000));
  EXPECT_EQ(check(early, 0), std::nullopt);
}

TEST_F(SubnetCredentials, LifetimeBounds) {
  EXPECT_EQ(check(direct(grant("1.2", 1000, 1000 + kMaxSubnetGrantSecs))), std::nullopt);
  EXPECT_EQ(check(direct(grant("1.2", 1000, 1001 + kMaxSubnetGrantSecs))), SubnetError::lifetime_too_wide);
  // Now the authority's cap is the tighter one: 1999 - 1000 = 999 passes, 2000 - 1000 = 1000 does
  // not.
  authority.maximum_grant_lifetime_secs = 999;
  EXPECT_EQ(check(direct(grant("1.2", 1000, 1999))), std::nullopt);
  EXPECT_EQ(check(direct(grant("1.2", 1000, 2000))), SubnetError::lifetime_too_wide);
}

// Starts in the order of verify's own checks; an altered input passes the checks before the one it
// targets.
TEST_F(SubnetCredentials, RefusalsInOrder) {
  SubnetAuthority other = authority;
  other.id = testing::key_of(0xB2);
  EXPECT_EQ(direct(grant()).verify(holder.pub(), other, 7, floors, 1500).error(), SubnetError::wrong_authority);
  SubnetAuthority rootless = authority;
  rootless.roots.clear();
  EXPECT_EQ(direct(grant()).verify(holder.pub(), rootless, 7, floors, 1500).error(), SubnetError::unknown_authority);
  EXPECT_EQ(direct(grant()).verify(root.pub(), authority, 7, floors, 1500).error(), SubnetError::wrong_subject);
  EXPECT_EQ(direct(grant()).verify(holder.pub(), authority, 8, floors, 1500).error(), SubnetError::wrong_topology_epoch);
  // The signature itself is genuine, but the delegate is not among the roots.
  SubnetCredentialSet not_root{std::nullopt, testing::signed_grant(grant(), delegate)};
  EXPECT_EQ(check(not_root), SubnetError::issuer_not_authorized);
  auto forged = direct(grant());
  // Changed after signing, so the key still counts as a root but the signature no longer matches.
  forged.grant.serial += 1;
  EXPECT_EQ(check(forged), SubnetError::invalid_signature);
  // A malformed issuer window: no root is even tried.
  EXPECT_EQ(check(delegated(issuer("1.2", 500, 500 + kMaxSubnetGrantSecs + 1), grant())),
            SubnetError::issuer_not_authorized);
  auto wrong_grantee = delegated(issuer(), grant());
  // The root's block vouches for the delegate, yet the holder signs the grant.
  wrong_grantee.grant = testing::signed_grant(grant(), holder);
  EXPECT_EQ(check(wrong_grantee), SubnetError::issuer_not_authorized);
  // The grantee matches here, but the delegate signed its own issuer block and no root verifies
  // it.
  SubnetCredentialSet unvouched{testing::signed_issuer(issuer(), delegate), testing::signed_grant(grant(), delegate)};
  EXPECT_EQ(check(unvouched), SubnetError::issuer_not_authorized);
}

TEST_F(SubnetCredentials, DelegationLimits) {
  EXPECT_EQ(check(delegated(issuer("global"), grant("9.9.9"))), std::nullopt);
  EXPECT_EQ(check(delegated(issuer("1.2"), grant("1.2.7"))), std::nullopt);
  EXPECT_EQ(check(delegated(issuer("1.2"), grant("1.3"))), SubnetError::scope_not_ancestor);
  SubnetIssuerGrant narrow = issuer();
  // The grant's rights 3 include a bit the issuer now lacks: 3 & ~1 = 2.
  narrow.rights = 1;
  EXPECT_EQ(check(delegated(narrow, grant())), SubnetError::issuer_attenuation_broadened);
  // The grant ends one second after the issuer's window, and in the next case starts one second
  // before it.
  EXPECT_EQ(check(delegated(issuer("1.2", 500, 2000), grant("1.2", 1000, 2001))),
            SubnetError::issuer_attenuation_broadened);
  EXPECT_EQ(check(delegated(issuer("1.2", 1001, 5000), grant("1.2", 1000, 2000))),
            SubnetError::issuer_attenuation_broadened);
  // The issuer grant's own window, with the same tolerance.
  EXPECT_EQ(check(delegated(issuer("1.2", 500, 1400), grant("1.2", 1000, 1400)), 1460),
            SubnetError::expired);
}

TEST_F(SubnetCredentials, FirstValidRootThatVouchesIsUsed) {
  SubnetAuthority a = authority;
  Key32 malformed;
  malformed.fill(0xFF);  // not a point encoding
  TestKey other;
  // Neither a malformed key nor a root that did not sign may end the search before the third key
  // is tried.
  a.roots = {malformed, other.pub(), root.pub()};
  EXPECT_TRUE(delegated(issuer(), grant()).verify(holder.pub(), a, 7, floors, 1500));
}

TEST_F(SubnetCredentials, FloorsRevokeLowerSerials) {
  // A floor on 1 reaches down to 1.2.3: serial 4 is under 5 and revoked, while serial 5 equals it
  // and passes.
  raise_floor("1", 5, 1);
  EXPECT_EQ(check(direct(grant("1.2.3", 1000, 2000, 4))), SubnetError::revoked);
  auto ok = direct(grant("1.2.3", 1000, 2000, 5)).verify(holder.pub(), authority, 7, floors, 1500);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->floor_generation, 1u);
  // Floors do not travel upward: 50 on 1.2.3 leaves a 1.2 grant of serial 6 valid against the 5
  // set on 1.
  raise_floor("1.2.3", 50, 2);
  EXPECT_EQ(check(direct(grant("1.2", 1000, 2000, 6))), std::nullopt);
  // An issuer grant below the floor of its own scope revokes everything it signed.
  raise_floor("1.2", 4, 3);
  // issuer() has serial 3, below the floor, while the grant's own 9 clears it.
  EXPECT_EQ(check(delegated(issuer("1.2"), grant("1.2", 1000, 2000, 9))), SubnetError::revoked);
}

TEST_F(SubnetCredentials, VerifiedCredentialCarriesTheGrant) {
  // Scope, serial, rights and end time differ from the issuer block's 1.2, 3, 7 and 5000, so a
  // value taken from the wrong block would show.
  auto set = delegated(issuer(), grant("1.2.4", 1000, 2000, 11));
  auto v = set.verify(holder.pub(), authority, 7, floors, 1500);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->authority, authority_id);
  EXPECT_EQ(v->subject, holder.pub());
  EXPECT_EQ(v->credential_digest, set.digest());
  EXPECT_EQ(v->not_after, 2000u);
  EXPECT_EQ(v->scope, credential_path("1.2.4"));
  EXPECT_EQ(v->topology_epoch, 7u);
  EXPECT_EQ(v->serial, 11u);
  EXPECT_EQ(v->rights, 3);
  // No floor was applied in this test, so the generation is still 0.
  EXPECT_EQ(v->floor_generation, 0u);
}

}  // namespace
}  // namespace orv::subnet
