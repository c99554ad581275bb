/*
 * Checks the two signed grant types and the audience secret against fixed byte offsets, exact
 * error kinds and the order in which rules fire. Test organisations issue grants, which are
 * encoded, changed one byte at a time and decoded again. Decoding covers layout and field rules,
 * while the verify calls cover signature, window length and time. The derived hashes are compared
 * with the output of an external tool, so an error shared by both sides of the library cannot
 * hide.
 */
#include "org/org_grants.h"

#include <gtest/gtest.h>

#include "common/hash.h"
#include "common/hex.h"
#include "identity/test_python.h"
#include "org/grant_audience_secret.h"
#include "org/test_support.h"

namespace orv::org {
namespace {

using K = OrgCertErrorKind;
using testing::kNow;

// Runs the b3sum command through Python, so both must be installed; check=True makes a failing
// command raise instead of yielding an empty digest. The input travels as hex because it may hold
// arbitrary bytes. The context is pasted into a single-quoted Python literal and must not contain
// quotes or backslashes.
std::string b3sum_derive(std::string_view context, std::span<const uint8_t> input) {
  return identity::testing::run_python(
      "import subprocess, sys\n"
      "r = subprocess.run(['b3sum', '--derive-key', '" + std::string(context) +
      "', '--no-names'], input=bytes.fromhex('" + hex::encode(input) + "'), capture_output=True, check=True)\n"
      "sys.stdout.write(r.stdout.decode().split()[0])\n");
}

TEST(OrgGrants, CapabilityIdAndCommitmentAreBlake3DeriveKey) {
  std::string text = "orvrpc:inventory.lookup";
  EXPECT_EQ(hex::encode(capability_id("inventory.lookup")),
            b3sum_derive(capability_label(), hash::as_bytes(text)));
  // The id hashes the prefixed tag, not the bare name: "inventory.lookup" is hashed as
  // "orvrpc:inventory.lookup".
  EXPECT_EQ(capability_id("inventory.lookup"), capability_hash(text));
  std::array<uint8_t, 32> key;
  key.fill(0x42);
  EXPECT_EQ(hex::encode(audience_commitment(key)), b3sum_derive(audience_commitment_label(), key));
}

class OrgCapabilityGrants : public ::testing::Test {
 protected:
  testing::TestOrg issuer, grantee;
  // Members initialise in declaration order: the grant needs both organisations above it, and the
  // bytes below need the grant.
  OrgCapabilityGrant grant = issuer.grant(grantee.id(), "svc");
  std::array<uint8_t, 318> bytes = grant.encode();

  // Empty means the bytes decoded; otherwise the error kind is returned.
  std::optional<K> decode_kind(std::array<uint8_t, 318> b) {
    auto r = OrgCapabilityGrant::decode(b);
    return r ? std::nullopt : std::optional(r.error().kind);
  }
  // Edits a copy, so each case starts from the same valid encoding. The signature is not renewed,
  // which decoding does not mind.
  std::array<uint8_t, 318> with(std::initializer_list<std::pair<size_t, uint8_t>> edits) {
    auto b = bytes;
    for (auto [at, v] : edits) b[at] = v;
    return b;
  }
};

TEST_F(OrgCapabilityGrants, RoundTripAndSigningPayload) {
  auto back = OrgCapabilityGrant::decode(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, grant);
  auto payload = grant.signing_payload();
  ASSERT_EQ(payload.size(), 281u);
  // The payload is a 27-byte prefix plus the first 254 encoded bytes, 281 in total. The last 64 of
  // the 318 bytes stay outside it.
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 254, payload.begin() + 27));
  EXPECT_TRUE(grant.verify_at(kNow, 0));
}

TEST_F(OrgCapabilityGrants, DecodeRulesInOrder) {
  EXPECT_EQ(decode_kind(with({})), std::nullopt);  // INVOKE, no binding
  std::vector<uint8_t> short_bytes(bytes.begin(), bytes.end() - 1);
  EXPECT_EQ(OrgCapabilityGrant::decode(short_bytes).error().kind, K::InvalidWireFormat);
  auto zero_id = bytes;
  std::fill(zero_id.begin(), zero_id.begin() + 32, 0);
  EXPECT_EQ(decode_kind(zero_id), K::GrantIdZero);
  // Byte 128 is the low byte of the rights: 1 is DISCOVER, 2 is INVOKE, 3 is both, and 4 is an
  // unknown bit.
  EXPECT_EQ(decode_kind(with({{128, 0}})), K::EmptyRights);
  // Unknown rights are reported before any target or binding byte is read.
  EXPECT_EQ(decode_kind(with({{128, 4}, {132, 9}, {165, 7}})), K::UnknownRights);
  EXPECT_EQ(OrgCapabilityGrant::decode(with({{128, 4}})).error().message, "grant rights carry unknown bits");
  EXPECT_EQ(decode_kind(with({{132, 3}})), K::InvalidWireFormat);
  // DISCOVER demands a binding, and this grant has none.
  EXPECT_EQ(decode_kind(with({{128, 1}})), K::DiscoveryBindingMismatch);
  EXPECT_EQ(decode_kind(with({{170, 1}})), K::InvalidWireFormat);  // binding byte 0, a binding byte set
  EXPECT_EQ(decode_kind(with({{165, 2}})), K::InvalidWireFormat);
  EXPECT_EQ(decode_kind(with({{165, 1}})), K::DiscoveryBindingMismatch);  // binding without DISCOVER
  EXPECT_EQ(decode_kind(with({{165, 1}, {128, 3}})), std::nullopt);
  // The target names another org than the issuer's: its first byte flipped
  // (a byte taken from the grantee's random id matched the issuer's once in 256).
  EXPECT_EQ(decode_kind(with({{133, uint8_t(bytes[133] ^ 1)}})), K::AnyNodeOwnedByForeignOrg);
  // With target kind 1 the id names a node, so it need not equal the issuer's id.
  auto node_target = with({{132, 1}, {133, 0x99}});
  EXPECT_EQ(decode_kind(node_target), std::nullopt);
}

TEST_F(OrgCapabilityGrants, VerifyStructure) {
  // The longest window is inclusive: exactly the maximum passes, one second more fails.
  EXPECT_TRUE(issuer.grant(grantee.id(), "s", INVOKE, std::nullopt, std::nullopt, 1000, 1000 + MAX_ORG_GRANT_TTL_SECS)
                  .verify_structure());
  EXPECT_EQ(issuer.grant(grantee.id(), "s", INVOKE, std::nullopt, std::nullopt, 1000, 1001 + MAX_ORG_GRANT_TTL_SECS)
                .verify_structure()
                .error()
                .kind,
            K::WindowExceedsMax);
  // Changed after signing, so the old signature no longer covers the contents.
  auto forged = grant;
  forged.aux += 1;
  EXPECT_EQ(forged.verify_structure().error().kind, K::InvalidSignature);
  auto foreign = grant;
  foreign.target.id.fill(1);
  // Signed again so that the foreign target, not a stale signature, is what fails.
  EXPECT_EQ(issuer.resign(foreign).verify_structure().error().kind, K::AnyNodeOwnedByForeignOrg);
  EXPECT_EQ(grant.verify_at(kNow, 301).error().kind, K::SkewExceedsMax);
  EXPECT_EQ(grant.verify_at(kNow + 10'000, 0).error().kind, K::Expired);
}

TEST(OrgDispatcherGrants, DecodeAndVerify) {
  testing::TestOrg org;
  testing::TestMember member;
  auto any = org.dispatcher(member.id());
  auto bytes = any.encode();
  ASSERT_EQ(bytes.size(), 185u);
  // Byte 64 tells the scope: 2 for any capability, 1 for a single one.
  EXPECT_EQ(bytes[64], 2);
  ASSERT_EQ(any.signing_payload().size(), 148u);
  auto back = OrgDispatcherGrant::decode(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, any);
  EXPECT_TRUE(back->verify_at(kNow, 0));
  auto scoped = org.dispatcher(member.id(), capability_id("x"));
  EXPECT_EQ(scoped.encode()[64], 1);
  EXPECT_EQ(*OrgDispatcherGrant::decode(scoped.encode()), scoped);
  // A grant for any capability must leave the capability bytes zero, so that one meaning has one
  // encoding.
  auto dirty_any = bytes;
  dirty_any[80] = 1;
  EXPECT_EQ(OrgDispatcherGrant::decode(dirty_any).error().kind, K::InvalidWireFormat);
  auto bad_kind = bytes;
  bad_kind[64] = 3;
  EXPECT_EQ(OrgDispatcherGrant::decode(bad_kind).error().kind, K::InvalidWireFormat);
  EXPECT_TRUE(org.dispatcher(member.id(), std::nullopt, 1000, 1000 + MAX_ORG_GRANT_TTL_SECS).verify_structure());
  EXPECT_EQ(org.dispatcher(member.id(), std::nullopt, 1000, 1001 + MAX_ORG_GRANT_TTL_SECS).verify_structure().error().kind,
            K::WindowExceedsMax);
}

TEST(GrantAudienceSecrets, VerifyInOrder) {
  testing::TestOrg issuer, grantee;
  SecretKey32 sealing;
  sealing[0] = 9;
  // The grant carries only a commitment to the sealing key, never the key itself.
  DiscoveryBinding binding{{}, audience_commitment(sealing.span())};
  binding.discovery_id.fill(0x77);
  auto grant = issuer.grant(grantee.id(), "svc", DISCOVER | INVOKE, std::nullopt, binding);
  auto secret = [&] {
    GrantAudienceSecret s;
    s.grant_id = grant.grant_id;
    s.discovery_id = binding.discovery_id;
    s.sealing_key = sealing;
    return s;
  };
  // Gives the numeric error kind, or empty on success. The numbers are compared directly, so
  // renumbering the enum breaks these expectations.
  auto kind = [&](const OrgCapabilityGrant& g, GrantAudienceSecret s, uint64_t now = kNow, uint64_t skew = 0) {
    auto r = GrantAudienceSecret::verify(g, std::move(s), now, skew);
    return r ? std::optional<uint8_t>() : std::optional(static_cast<uint8_t>(r.error().kind));
  };
  auto ok = GrantAudienceSecret::verify(grant, secret(), kNow, 0);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->sealing_key.array(), sealing.array());
  auto forged = grant;
  forged.aux ^= 1;
  EXPECT_EQ(kind(forged, secret()), 1);
  EXPECT_EQ(GrantAudienceSecret::verify(forged, secret(), kNow, 0).error().message,
            "grant signature or structure invalid");
  EXPECT_EQ(kind(grant, secret(), kNow + 10'000), 2);
  EXPECT_EQ(kind(grant, secret(), kNow, 301), 2);
  // Without a discovery binding there is nothing to match the secret against, which is reported as
  // 3 and not as the mismatch 5.
  EXPECT_EQ(kind(issuer.grant(grantee.id(), "svc", INVOKE), secret()), 3);
  auto other_id = secret();
  other_id.grant_id[0] ^= 1;
  EXPECT_EQ(kind(grant, other_id), 5);
  auto other_discovery = secret();
  other_discovery.discovery_id[0] ^= 1;
  EXPECT_EQ(kind(grant, other_discovery), 5);
  // Both ids still match here; only the commitment derived from the altered key differs.
  auto other_key = secret();
  other_key.sealing_key[1] = 1;
  EXPECT_EQ(GrantAudienceSecret::verify(grant, other_key, kNow, 0).error().message,
            "audience secret does not match the grant");
}

}  // namespace
}  // namespace orv::org
