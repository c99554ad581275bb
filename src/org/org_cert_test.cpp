/*
 * Tests an org certificate from its bytes to its verdict: encoding and decoding, the window and
 * clock limits, key and signature refusals, and the exact error texts. The fixtures sign
 * certificates that each test then checks as they are or after changing a field. One certificate
 * is signed outside this code base, so the layout and the signing payload are not checked only
 * against themselves.
 */
#include "org/org_cert.h"

#include <gtest/gtest.h>

#include "common/hex.h"
#include "identity/test_python.h"
#include "org/test_support.h"

namespace orv::org {
namespace {

using K = OrgCertErrorKind;
using testing::kNow;

// Turns a check's result into its error kind, with nullopt for success, so a single EXPECT_EQ can
// state either outcome.
std::optional<K> kind_of(const Result<void, OrgCertError>& r) {
  return r ? std::nullopt : std::optional(r.error().kind);
}

TEST(OrgCert, WireFormIs156Bytes) {
  testing::TestOrg org;
  testing::TestMember member;
  OrgCert c = org.cert(member.id(), 9);
  auto bytes = c.encode();
  ASSERT_EQ(bytes.size(), 156u);
  auto back = OrgCert::decode(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
  EXPECT_EQ(c.signing_payload().size(), 107u);
  std::vector<uint8_t> shorter(bytes.begin(), bytes.end() - 1), longer(bytes.begin(), bytes.end());
  longer.push_back(0);
  EXPECT_EQ(OrgCert::decode(shorter).error().message, "invalid wire format");
  EXPECT_EQ(OrgCert::decode(longer).error().kind, K::InvalidWireFormat);
  // Zero bytes of the right length decode, since length is decode's sole check; the empty window
  // (0 to 0) is left to verify_structure.
  std::array<uint8_t, 156> zeros{};
  EXPECT_TRUE(OrgCert::decode(zeros));
  // Field offsets: org, member, not_before, not_after, generation, aux, signature.
  EXPECT_EQ(hex::encode(std::span(bytes).subspan(80, 4)), "09000000");
  // The 7 is the aux that the fixture's cert() fills in, as this test never sets it.
  EXPECT_EQ(hex::encode(std::span(bytes).subspan(84, 8)), "0700000000000000");
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 92, bytes.end()), std::vector<uint8_t>(c.signature.begin(), c.signature.end()));
}

TEST(OrgCert, WindowLimits) {
  testing::TestOrg org;
  testing::TestMember member;
  // A span of exactly the maximum passes; one second more, 63,072,001, is refused below.
  EXPECT_EQ(kind_of(org.cert(member.id(), 1, 1000, 1000 + MAX_ORG_CERT_TTL_SECS).verify_structure()), std::nullopt);
  auto wide = org.cert(member.id(), 1, 1000, 1001 + MAX_ORG_CERT_TTL_SECS).verify_structure();
  EXPECT_EQ(wide.error().message, "certificate validity window exceeds MAX_ORG_CERT_TTL_SECS");
  EXPECT_EQ(kind_of(org.cert(member.id(), 1, 1000, 1000).verify_structure()), K::WindowEmpty);
  // For a reversed window, 999 - 1000 wraps to a huge unsigned span, so the empty check has to
  // come before the width check.
  EXPECT_EQ(kind_of(org.cert(member.id(), 1, 1000, 999).verify_structure()), K::WindowEmpty);
}

TEST(OrgCert, ClockAndSkew) {
  testing::TestOrg org;
  testing::TestMember member;
  OrgCert c = org.cert(member.id(), 1, 1000, 2000);
  // Without skew the window is [1000, 2000): the first second counts, the last does not.
  EXPECT_EQ(kind_of(c.verify_at(1000, 0)), std::nullopt);
  EXPECT_EQ(kind_of(c.verify_at(999, 0)), K::NotYetValid);
  EXPECT_EQ(kind_of(c.verify_at(2000, 0)), K::Expired);
  EXPECT_EQ(kind_of(c.verify_at(1999, 0)), std::nullopt);
  // A skew of 300 widens the window to [700, 2300).
  EXPECT_EQ(kind_of(c.verify_at(700, 300)), std::nullopt);
  EXPECT_EQ(kind_of(c.verify_at(2299, 300)), std::nullopt);
  EXPECT_EQ(kind_of(c.verify_at(2300, 300)), K::Expired);
  // This copy has two faults, a replaced org and a skew of 301; the expected kind shows that the
  // skew is checked first.
  OrgCert broken = c;
  broken.org = OrgId();
  EXPECT_EQ(kind_of(broken.verify_at(1500, 301)), K::SkewExceedsMax);
  // 10 - 300 would wrap to a time far in the future and refuse the certificate at 0.
  OrgCert early = org.cert(member.id(), 1, 10, 2000);
  EXPECT_EQ(kind_of(early.verify_at(0, 300)), std::nullopt);  // the lower bound stops at 0
  // not_after + 300 would wrap to 298, and the certificate would count as expired at once.
  OrgCert late = org.cert(member.id(), 1, UINT64_MAX - 100, UINT64_MAX - 1);
  EXPECT_EQ(kind_of(late.verify_at(UINT64_MAX - 2, 300)), std::nullopt);  // the upper bound saturates
}

TEST(OrgCert, KeyAndSignature) {
  testing::TestOrg org;
  testing::TestMember member;
  OrgCert c = org.cert(member.id());
  // The changed org also breaks the signature, so the expected kind shows that the key is checked
  // before it.
  OrgCert bad_key = c;
  bad_key.org.bytes.fill(0xFF);
  EXPECT_EQ(kind_of(bad_key.verify_structure()), K::InvalidOrgPublicKey);
  OrgCert forged = c;
  forged.generation += 1;
  EXPECT_EQ(kind_of(forged.verify_structure()), K::InvalidSignature);
  // The replacement is a well-formed id, so the refusal comes from the signature covering the
  // member bytes.
  OrgCert other_member = c;
  other_member.member = org.key->entity_id();
  EXPECT_EQ(kind_of(other_member.verify_structure()), K::InvalidSignature);
}

// PyNaCl signs the signing payload with an org key of its own; the payload
// is assembled by the independent script from the field layout.
TEST(OrgCert, SignatureByAnIndependentSigner) {
  // '<QQIQ' packs without padding: 8 + 8 + 4 + 8 = 28 bytes after the two ids, 92 signed bytes in
  // all. The label is pasted into a quoted Python bytes literal, so it must stay ASCII without
  // quotes.
  std::string out = identity::testing::run_python(
      "import nacl.signing, struct, sys\n"
      "k = nacl.signing.SigningKey(bytes(range(32)))\n"
      "org = k.verify_key.encode()\n"
      "member = bytes([0x33]) * 32\n"
      "body = org + member + struct.pack('<QQIQ', 1000, 5000, 4, 99)\n"
      "sig = k.sign(b'" + std::string(org_cert_label()) + "' + body).signature\n"
      "sys.stdout.write((body + sig).hex())\n");
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(hex::decode(out).has_value());
  bytes = *hex::decode(out);
  auto cert = OrgCert::decode(bytes);
  ASSERT_TRUE(cert);
  EXPECT_EQ(cert->generation, 4u);
  EXPECT_EQ(cert->aux, 99u);
  EXPECT_EQ(kind_of(cert->verify_at(3000, 0)), std::nullopt);
  EXPECT_EQ(cert->signing_payload().size(), 107u);
}

// WindowExceedsMax is not in the table; WindowLimits checks its text.
TEST(OrgCert, ErrorTexts) {
  struct Case {
    K kind;
    const char* text;
  } cases[] = {
      {K::InvalidWireFormat, "invalid wire format"},
      {K::InvalidOrgPublicKey, "invalid org public key"},
      {K::InvalidSignature, "invalid signature"},
      {K::TtlZero, "certificate TTL is zero"},
      {K::WindowEmpty, "certificate validity window is zero or reversed (not_after <= not_before)"},
      {K::SkewExceedsMax, "clock-skew tolerance exceeds MAX_TOKEN_CLOCK_SKEW_SECS"},
      {K::NotYetValid, "certificate not yet valid"},
      {K::Expired, "certificate expired"},
      {K::BundleTooLarge, "revocation bundle exceeds MAX_REVOCATION_FLOORS_PER_BUNDLE"},
      {K::BundleNotCanonical, "revocation bundle floors are not in canonical order"},
      {K::GrantIdZero, "grant_id zero is reserved (owner-audience sentinel)"},
      {K::DiscoveryBindingMismatch, "grant violates rights \u2287 DISCOVER \u21d4 discovery binding present"},
      {K::UnknownRights, "grant rights carry unknown bits"},
      {K::EmptyRights, "grant rights are empty"},
      {K::AnyNodeOwnedByForeignOrg, "grant AnyNodeOwnedBy target org is not the issuer org (permanently unusable)"},
  };
  for (const auto& c : cases) EXPECT_EQ(OrgCertError(c.kind).message, c.text);
}

}  // namespace
}  // namespace orv::org
