// Org credential sets from their wire forms and secret files, and the texts
// of every org error the host faces show.
#include "sdk/org_credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "org/test_support.h"
#include "sdk/org_error.h"
#include "support/temp_dir.h"

namespace orv::sdk {
namespace {

using org::testing::kNow;
using org::testing::TestMember;
using org::testing::TestOrg;
namespace stdfs = std::filesystem;

// Takes any record whose encode result can be iterated, and copies it into a vector that tests can
// cut, pad or alter.
std::vector<uint8_t> wire(const auto& record) {
  auto a = record.encode();
  return {a.begin(), a.end()};
}

using org::testing::filled;

// The raw 97-byte audience secret file of a grant id and key.
std::string secret_file(const org::Digest32& grant_id, const org::Digest32& discovery_id, uint8_t key_fill) {
  // The layout is one byte 0x01, the 32-byte grant id, the 32-byte discovery id and 32 key bytes:
  // 1 + 32 + 32 + 32 = 97.
  std::string s(1, '\x01');
  s.append(grant_id.begin(), grant_id.end());
  s.append(discovery_id.begin(), discovery_id.end());
  s.append(32, static_cast<char>(key_fill));
  return s;
}

// Builds in memory the secret that secret_file describes as bytes, so verify can be tested without
// touching the disk.
org::GrantAudienceSecret secret_of(const org::Digest32& grant_id, const org::Digest32& discovery_id, uint8_t key_fill) {
  org::GrantAudienceSecret s;
  s.grant_id = grant_id;
  s.discovery_id = discovery_id;
  std::fill(s.sealing_key.data(), s.sealing_key.data() + 32, key_fill);
  return s;
}

// Commits to a key of 32 equal bytes, the same pattern secret_of writes. A binding for 0x33
// therefore matches a secret filled with 0x33 and no secret filled with 0x34, provided the
// discovery ids agree as well.
org::DiscoveryBinding binding_for(uint8_t key_fill, uint8_t discovery_fill = 0x44) {
  const auto key = filled(key_fill);
  return {filled(discovery_fill), org::audience_commitment(key)};
}

// Holds two orgs and one member: org vouches for the member and is the acting org, and issuer
// grants capabilities to it. With the defaults every record is valid and consistent, so a test
// changes just the part it wants refused.
class OrgCredentialsTest : public ::testing::Test {
 protected:
  TestOrg org;
  TestOrg issuer;
  TestMember member;

  // Issues a grant to the acting org with a predictable id, all 32 bytes equal to the given one,
  // so tests can write the expected id as filled(id).
  org::OrgCapabilityGrant grant(uint8_t id, std::string_view service = "svc", uint32_t rights = org::INVOKE,
                                std::optional<org::DiscoveryBinding> binding = std::nullopt) {
    auto g = issuer.grant(org.id(), service, rights, std::nullopt, binding);
    g.grant_id.fill(id);
    // The id was replaced after issuer signed the grant, so the signature is made anew over the
    // final contents.
    return issuer.resign(g);
  }
  // Supplies a matching membership and dispatcher grant, which leaves the grants and secrets
  // passed in as the only possible cause of a failure.
  Result<OrgCredentials, OrgError> verify(std::vector<org::OrgCapabilityGrant> grants = {},
                                          std::vector<org::GrantAudienceSecret> secrets = {}) {
    return OrgCredentials::verify(org.cert(member.id()), org.dispatcher(member.id()), std::move(grants),
                                  std::move(secrets));
  }
};

TEST(OrgIdText, HexShortAndEntityForms) {
  std::array<uint8_t, 32> id;
  // Each byte equals its index, so a swapped nibble, a wrong byte order or a cut at the wrong
  // place would show in the expected text.
  for (int i = 0; i < 32; ++i) id[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(id_hex(id), "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  EXPECT_EQ(short_id(id), "0001020304050607...");
  EXPECT_EQ(entity_form(id), "EntityId(0001020304050607...)");
  // The local rendering has to stay the same as the identity module's own, or one entity would
  // appear in two forms.
  EXPECT_EQ(entity_form(id), identity::debug_string(identity::EntityId(id)));
}

// Goes through org_error_from_rpc and face_text together, so it fixes both how failures are sorted
// and the exact text a host sees.
TEST(OrgErrorFromRpc, StatusNineClassesAndOtherFailures) {
  struct Case {
    std::string message;
    std::string face;
  };
  // The one-byte messages 0, 1 and 2 select a class. The value 3, an empty message and the two
  // longer ones fall back to Denied; the last of these begins with a valid class byte and shows
  // that the length counts too. The zero byte needs the count constructor, since a "\0" literal
  // would convert to an empty string.
  const std::vector<Case> cases = {
      {std::string(1, '\0'), "org:admission_denied:denied: org admission denied by provider: Denied"},
      {"\x01", "org:admission_denied:not_supported: org admission denied by provider: NotSupported"},
      {"\x02", "org:admission_denied:unavailable: org admission denied by provider: Unavailable"},
      {"\x03", "org:admission_denied:denied: org admission denied by provider: Denied"},
      {"", "org:admission_denied:denied: org admission denied by provider: Denied"},
      {"ab", "org:admission_denied:denied: org admission denied by provider: Denied"},
      {"\x01\x01", "org:admission_denied:denied: org admission denied by provider: Denied"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(org_error_from_rpc(rpc::RpcError::server_error(9, c.message)).face_text(), c.face)
        << "message of " << c.message.size() << " bytes";
  }
  // From here on the failures are not status 9 refusals, so they stay in the rpc family and keep
  // their own message behind the "rpc: " prefix.
  EXPECT_EQ(org_error_from_rpc(rpc::RpcError::capability_denied(0x2a, "svc")).face_text(),
            "org:rpc:capability_denied: rpc: capability denied: target 0x2a does not authorize orvrpc:svc");
  EXPECT_EQ(org_error_from_rpc(rpc::RpcError::timeout(300000)).face_text(),
            "org:rpc:timeout: rpc: timeout after 300000ms");
  // Server error 7 differs from the cases above only in its status, which shows that the status,
  // and not the error kind, leads to an admission denial.
  EXPECT_EQ(org_error_from_rpc(rpc::RpcError::server_error(7, "boom")).face_text(),
            "org:rpc:server_error: rpc: server returned status 0x0007: boom");
  EXPECT_EQ(org_error_from_rpc(rpc::RpcError::codec(rpc::CodecDirection::Decode, "x")).kind_name(), "codec_decode");
  EXPECT_EQ(org_error_from_rpc(rpc::RpcError::no_route(1, "gone")).kind_name(), "no_route");
  EXPECT_EQ(org_error_from_rpc(rpc::RpcError::transport("t")).kind_name(), "transport");
}

// Each part spoils one record and leaves the other intact, so the record named in the message must
// be the one that failed.
TEST_F(OrgCredentialsTest, WrongWireLengthsNameTheRecord) {
  const auto m = wire(org.cert(member.id()));
  const auto d = wire(org.dispatcher(member.id()));
  // One byte under the 156 of a membership, one byte over, and nothing at all.
  for (size_t len : {size_t{155}, size_t{157}, size_t{0}}) {
    std::vector<uint8_t> bad(m);
    // Cuts the record or pads it with zeros. At 157 the first 156 bytes are still a genuine
    // membership, so only the exact length check can refuse it.
    bad.resize(len, 0);
    auto r = OrgCredentials::from_wire(bad, d, {}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().face_text(),
              "org:credentials:signature_invalid: org credentials: membership signature is invalid: invalid wire "
              "format");
  }
  // The membership is decoded first and is good here, so the error reaches the dispatcher grant,
  // which is one byte short of its 185.
  std::vector<uint8_t> short_d(d.begin(), d.end() - 1);
  auto r = OrgCredentials::from_wire(m, short_d, {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "org credentials: dispatcher grant signature is invalid: invalid wire format");
  std::vector<uint8_t> bad_scope(d);
  // The length is still right, so this refusal comes from the value of the byte. It happens while
  // decoding, before a signature is checked, hence the same "invalid wire format" reason.
  bad_scope[64] = 3;
  r = OrgCredentials::from_wire(m, bad_scope, {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "org credentials: dispatcher grant signature is invalid: invalid wire format");
}

TEST_F(OrgCredentialsTest, UndecodableGrantIsNamedByPosition) {
  const auto g = wire(grant(1));
  // The broken grant goes in third, behind two that decode, so the zero-based position in the
  // message is #2.
  std::vector<uint8_t> broken(g.begin(), g.end() - 3);
  auto r = OrgCredentials::from_wire(wire(org.cert(member.id())), wire(org.dispatcher(member.id())),
                                     {g, wire(grant(2)), broken}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "org credentials: capability grant #2 signature is invalid: invalid wire format");
}

// Pins both ends of the permitted membership window. The windows start at 1000 whatever the
// present time is, and the passing case shows that verify does not consult the clock.
TEST_F(OrgCredentialsTest, MembershipWindowBounds) {
  struct Case {
    uint64_t span;
    std::string error;  // empty: passes
  };
  // The upper limit is inclusive: 63,072,000 seconds is 730 days of 86,400 seconds and passes, and
  // one second more is refused. A span of zero makes not_after equal to not_before, which counts
  // as no window.
  const std::vector<Case> cases = {
      {0, "membership signature is invalid: certificate validity window is zero or reversed (not_after <= "
          "not_before)"},
      {63'072'000, ""},
      {63'072'001, "membership signature is invalid: certificate validity window exceeds MAX_ORG_CERT_TTL_SECS"},
  };
  for (const auto& c : cases) {
    auto r = OrgCredentials::verify(org.cert(member.id(), 1, 1000, 1000 + c.span), org.dispatcher(member.id()), {}, {});
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "org credentials: " + c.error);
      EXPECT_EQ(r.error().kind_name(), "signature_invalid");
    }
  }
}

TEST_F(OrgCredentialsTest, SetWithoutGrantsVerifiesAndBadSignaturesAreNamed) {
  // Capability grants and secrets are optional; a membership with its dispatcher grant is a
  // complete set.
  EXPECT_TRUE(verify());
  auto cert = org.cert(member.id());
  // Flips one bit of the signature and leaves the fields as they were, so the certificate is well
  // formed and only the signature check can object.
  cert.signature[0] ^= 1;
  auto r = OrgCredentials::verify(cert, org.dispatcher(member.id()), {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "org credentials: membership signature is invalid: invalid signature");
  // The window is 30 days, or 2,592,000 seconds, plus one. A membership could span that long, but
  // a dispatcher grant may not, although both report the same limit name.
  auto d = org.dispatcher(member.id(), std::nullopt, kNow, kNow + 2'592'001);
  r = OrgCredentials::verify(org.cert(member.id()), d, {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "org credentials: dispatcher grant signature is invalid: certificate validity window exceeds "
            "MAX_ORG_CERT_TTL_SECS");
}

// Every record here is properly signed, so the refusals come from comparing the two records and
// not from either one alone.
TEST_F(OrgCredentialsTest, DispatcherMustMatchMembership) {
  TestMember other;
  auto r = OrgCredentials::verify(org.cert(member.id()), org.dispatcher(other.id()), {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind_name(), "dispatcher_binding_mismatch");
  EXPECT_EQ(r.error().message, "org credentials: dispatcher grant empowers " + entity_form(other.id().span()) +
                                   " but the membership names " + entity_form(member.id().span()));
  // The member is the same this time and only the org differs; otherwise the entity comparison,
  // which runs first, would answer instead.
  TestOrg org2;
  r = OrgCredentials::verify(org.cert(member.id()), org2.dispatcher(member.id()), {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "org credentials: membership org " + short_id(org.id().span()) +
                                   " and dispatcher grant org " + short_id(org2.id().span()) + " disagree");
}

// Two grants fail for different reasons and are passed in both orders, which shows that position
// in the list picks the error and not the kind of check.
TEST_F(OrgCredentialsTest, FirstFailingGrantDecides) {
  TestOrg stranger;
  auto foreign = issuer.grant(stranger.id(), "svc");
  foreign.grant_id.fill(7);
  // Signed again after the id change, so this grant fails for its grantee org and not for its
  // signature.
  foreign = issuer.resign(foreign);
  // The opposite case: issued to the acting org, but with one bit of its signature flipped.
  auto broken = grant(8);
  broken.signature[3] ^= 0x10;
  auto r = verify({grant(1), foreign, broken});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "org credentials: capability grant " + id_hex(foreign.grant_id) + " is issued to " +
                                   short_id(stranger.id().span()) + ", not the acting org");
  r = verify({grant(1), broken, foreign});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "org credentials: capability grant " + id_hex(broken.grant_id) + " signature is invalid: invalid signature");
}

TEST_F(OrgCredentialsTest, DuplicatesAreFoundAfterEveryGrantPassed) {
  // The repeated ids are not neighbours, so comparing adjacent grants would not be enough to pass
  // this test.
  auto r = verify({grant(1), grant(2), grant(1)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "org credentials: duplicate capability grant id " + id_hex(filled(1)));
  auto broken = grant(3);
  broken.signature[0] ^= 1;
  // The duplicate pair stands before the broken grant, yet the signature error wins, because
  // duplicates are looked for only after the loop over all grants has finished.
  r = verify({grant(1), grant(1), broken});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind_name(), "signature_invalid");
}

TEST_F(OrgCredentialsTest, AudienceSecretsMustMatchAHeldGrant) {
  // This grant is bound to discovery id 0x44 and key 0x33 (each repeated over 32 bytes), the
  // values the secrets below either match or miss.
  const auto bound = grant(1, "svc", org::DISCOVER | org::INVOKE, binding_for(0x33));
  EXPECT_TRUE(verify({bound}, {secret_of(filled(1), filled(0x44), 0x33)}));
  EXPECT_TRUE(verify({bound}, {})) << "a bound grant without its secret is allowed";
  struct Case {
    const char* what;
    org::GrantAudienceSecret secret;
  };
  // Each case breaks one condition of secret_matches_grant and keeps the rest as good as it can:
  // the key, the discovery id, the grant id, and the presence of a binding, since grant 2 has
  // none.
  std::vector<Case> cases;
  cases.push_back({"wrong key", secret_of(filled(1), filled(0x44), 0x34)});
  cases.push_back({"wrong discovery id", secret_of(filled(1), filled(0x45), 0x33)});
  cases.push_back({"unknown grant", secret_of(filled(9), filled(0x44), 0x33)});
  cases.push_back({"grant without binding", secret_of(filled(2), filled(0x44), 0x33)});
  for (auto& c : cases) {
    // Copied first, because the secret is moved into the call and the expected message needs its
    // id afterwards.
    const auto grant_id = c.secret.grant_id;
    auto r = verify({bound, grant(2)}, {std::move(c.secret)});
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message,
              "org credentials: audience secret for grant " + id_hex(grant_id) + " matches no held grant")
        << c.what;
  }
}

// Takes the full path through from_wire with real files: one good file is accepted, then four
// unacceptable ones are each refused.
TEST_F(OrgCredentialsTest, SecretFilesAreReadAndJudgedOnTheHandle) {
  ::orv::testing::TempDir dir;
  const auto bound = grant(1, "svc", org::DISCOVER | org::INVOKE, binding_for(0x33));
  const auto good = dir.path() / "good.secret";
  org::testing::write_file(good, secret_file(filled(1), filled(0x44), 0x33));
  const auto m = wire(org.cert(member.id()));
  const auto d = wire(org.dispatcher(member.id()));
  auto r = OrgCredentials::from_wire(m, d, {wire(bound)}, {good.string()});
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->secrets.size(), 1u);
  EXPECT_EQ(r->secrets[0].grant_id, filled(1));

  const auto group_readable = dir.path() / "group.secret";
  // The contents equal those of the good file, so the group read permission in 0640 is the only
  // thing left to refuse.
  org::testing::write_file(group_readable, secret_file(filled(1), filled(0x44), 0x33), 0640);
  const auto link = dir.path() / "link.secret";
  // The link leads to the file accepted above, so it is refused for being a link and not for what
  // it points to.
  stdfs::create_symlink(good, link);
  const auto missing = dir.path() / "missing.secret";
  const auto short_file = dir.path() / "short.secret";
  // Six bytes, the leading 0x01 and the word, where 97 are needed.
  org::testing::write_file(short_file, "\x01short");
  for (const auto& bad : {group_readable, link, missing, short_file}) {
    // The good file comes first, so a secret has already been read when the second path fails, and
    // the error must name the second path.
    auto refused = OrgCredentials::from_wire(m, d, {wire(bound)}, {good.string(), bad.string()});
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().kind_name(), "audience_secret_file") << bad;
    // Only the beginning is compared, since the rest is the reader's own reason and differs from
    // file to file.
    EXPECT_TRUE(refused.error().message.starts_with("org credentials: audience secret file " + bad.string() +
                                                    " was refused: "))
        << refused.error().message;
  }
}

}  // namespace
}  // namespace orv::sdk
