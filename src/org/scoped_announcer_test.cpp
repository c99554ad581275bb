// The org-scoped companions: which grant audiences get a record and in
// what order, what the sealed body holds and when it expires, the owner
// audience's record, and what a peer without the secret can still check.
#include "org/scoped_announcer.h"

#include <gtest/gtest.h>

#include "org/capability_body.h"
#include "org/test_support.h"

namespace orv::org {
namespace {

using namespace testing;

// Each key is one repeated byte, so a test can rebuild the key that opens a record from the byte
// its audience was installed with.
SecretKey32 key_of(uint8_t b) {
  std::array<uint8_t, 32> a;
  a.fill(b);
  return SecretKey32(a);
}

// `cert` is initialised from `org` and `node`, so both must stay declared above it. `other` is the
// grantee of each installed grant.
struct Fixture {
  TestOrg org;
  TestOrg other;
  TestMember node;
  OrgCert cert = org.cert(node.id(), 1, kNow - 100, kNow + 10'000);
  OrgOwnerState owner;
  GrantAudienceMap audiences;

  Fixture() {
    owner.config.owner_org = org.id();
    owner.config.owner_cert = cert;
    owner.audience.discovery_id.fill(0x0D);
    owner.audience.sealing_key = key_of(0x0E);
  }
  // Installs a grant audience for `service` with grant id byte `id`.
  OrgCapabilityGrant& install(uint8_t id, std::string_view service, const TestOrg* issuer = nullptr,
                              std::optional<GrantTarget> target = std::nullopt, uint64_t na = kNow + 10'000) {
    const TestOrg& by = issuer ? *issuer : org;
    InstalledGrantAudience a;
    a.secret.sealing_key = key_of(id);
    a.secret.grant_id.fill(id);
    // One above the grant id's byte, so the two ids differ and a test can derive one from the
    // other: grant 0x10 has discovery id 0x11.
    a.secret.discovery_id.fill(uint8_t(id + 1));
    // The signed grant commits to the sealing key, so the binding has to be built from the same
    // secret that is installed beside it.
    DiscoveryBinding binding{a.secret.discovery_id, audience_commitment(a.secret.sealing_key.span())};
    OrgCapabilityGrant g = by.grant(other.id(), service, DISCOVER | INVOKE, target, binding, kNow - 100, na);
    // `grant` has already signed with an id of 0x5A bytes, so the grant is signed again once its
    // own id is in place.
    g.grant_id.fill(id);
    a.grant = by.resign(g);
    a.secret.grant_id = a.grant.grant_id;
    auto& slot = audiences[a.grant.grant_id];
    slot = std::move(a);
    // A reference into the map, not a copy: a caller can alter the stored grant after it was
    // signed. It dangles once the entry is erased.
    return slot.grant;
  }
  // Runs the announcer with version 9 at kNow. A frame that does not decode throws instead of
  // being skipped, as a shorter result would look like an audience left out on purpose.
  std::vector<OrgScopedAnnouncement> announce(std::vector<std::string> services, uint64_t ttl = 300) {
    std::vector<OrgScopedAnnouncement> out;
    for (const auto& f : OrgScopedAnnouncer::announce(*node.key, owner, cert, audiences, services, 9, kNow, ttl)) {
      auto r = OrgScopedAnnouncement::decode_frame(f);
      if (!r) throw std::runtime_error("undecodable frame");
      out.push_back(std::move(*r));
    }
    return out;
  }
};

// A failure comes back as a marker string, so a comparison shows which step failed and cannot
// mistake it for an empty set.
std::vector<std::string> body_tags(const OrgScopedAnnouncement& r, const SecretKey32& key) {
  auto body = r.open(key);
  if (!body) return {"<unopened>"};
  auto set = decode_body(*body);
  if (!set) return {"<undecodable>"};
  std::vector<std::string> out;
  for (auto t : set->sorted_texts()) out.emplace_back(t);
  return out;
}

TEST(OrgScopedAnnouncer, OneRecordPerUsableAudienceInAscendingGrantId) {
  Fixture x;
  EXPECT_TRUE(x.announce({"echo"}).empty());  // no audiences
  // Installed as 0x30, 0x10, 0x20, so the ascending order expected below cannot come from the
  // order of installation.
  x.install(0x30, "echo");
  x.install(0x10, "echo");
  x.install(0x20, "other");
  EXPECT_TRUE(x.announce({}).empty());  // no services
  auto records = x.announce({"echo", "echo", "other"});
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].grant_id[0], 0x10);
  EXPECT_EQ(records[1].grant_id[0], 0x20);
  EXPECT_EQ(records[2].grant_id[0], 0x30);
  // The same name listed twice is one tag; each audience hears only of its
  // grant's service.
  EXPECT_EQ(body_tags(records[0], key_of(0x10)), (std::vector<std::string>{"orvrpc:echo"}));
  EXPECT_EQ(body_tags(records[1], key_of(0x20)), (std::vector<std::string>{"orvrpc:other"}));
  for (const auto& r : records) {
    EXPECT_EQ(r.version, 9u);
    EXPECT_EQ(r.expires_at, kNow + 300);
    EXPECT_EQ(r.discovery_id[0], uint8_t(r.grant_id[0] + 1));
    // One short tag fits the smallest padded block of 256 bytes, and sealing adds 16.
    EXPECT_EQ(r.ciphertext.size(), 256u + 16u);
  }
  // A service matching no grant reaches nobody.
  EXPECT_TRUE(x.announce({"unknown"}).empty());
}

TEST(OrgScopedAnnouncer, AudiencesThatMayNotHearAreLeftOut) {
  struct Case {
    const char* what;
    std::function<void(Fixture&)> setup;
  };
  // Every setup installs an `echo` audience, so the service name is never what keeps it out. The
  // forged grant has a field changed after signing; the ended one has not_after equal to kNow,
  // which shows that the end second itself is already too late.
  const Case cases[] = {
      {"issued by another org", [](Fixture& x) { x.install(1, "echo", &x.other, GrantTarget{GrantTarget::Kind::AnyNodeOwnedBy, x.other.id().bytes}); }},
      {"aimed at another org's nodes", [](Fixture& x) { x.install(1, "echo", nullptr, GrantTarget{GrantTarget::Kind::AnyNodeOwnedBy, x.other.id().bytes}); }},
      {"aimed at another node", [](Fixture& x) { x.install(1, "echo", nullptr, GrantTarget{GrantTarget::Kind::Node, member_of(3).bytes}); }},
      {"a forged grant", [](Fixture& x) { x.install(1, "echo").aux ^= 1; }},
      {"a grant past its end", [](Fixture& x) { x.install(1, "echo", nullptr, std::nullopt, kNow); }},
      {"a skew above 300 s", [](Fixture& x) {
         x.install(1, "echo");
         // 301 is the first value over the limit, and the setting silences the announcer although
         // the grant is good.
         x.owner.config.verification_skew_secs = 301;
       }},
      {"a zero grant id", [](Fixture& x) {
         auto& g = x.install(1, "echo");
         // Copied out first, because `g` refers into the map and `clear` destroys that entry. The
         // zeroed grant is then signed again so that its signature matches the new id.
         InstalledGrantAudience a = x.audiences.begin()->second;
         g.grant_id = {};
         a.grant = x.org.resign(g);
         x.audiences.clear();
         x.audiences[Digest32{}] = std::move(a);
       }},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, since a setup may change the owner's settings as well as the
    // audiences.
    Fixture x;
    c.setup(x);
    EXPECT_TRUE(x.announce({"echo"}).empty()) << c.what;
  }
  // The node itself as target is covered.
  Fixture x;
  x.install(1, "echo", nullptr, GrantTarget{GrantTarget::Kind::Node, x.node.id().bytes});
  EXPECT_EQ(x.announce({"echo"}).size(), 1u);
}

// The earliest of three ends wins. Here they are kNow + 300 from the ttl, kNow + 50 from the grant
// and kNow + 10'000 from the certificate, which gives kNow + 50.
TEST(OrgScopedAnnouncer, ExpiryIsCappedByTheGrantAndTheCertificate) {
  Fixture x;
  x.install(1, "echo", nullptr, std::nullopt, kNow + 50);
  auto r = x.announce({"echo"});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].expires_at, kNow + 50);  // the grant's end
  Fixture y;
  y.install(1, "echo");
  // The copy in `owner` still ends at kNow + 10'000, so the expected kNow + 20 can only come from
  // the certificate passed as an argument.
  y.cert = y.org.cert(y.node.id(), 1, kNow - 100, kNow + 20);
  r = y.announce({"echo"});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].expires_at, kNow + 20);  // the certificate's end
}

// Signer, org and expiry are read and the signature is checked before any key is used; only `open`
// needs the secret.
TEST(OrgScopedAnnouncer, APeerWithoutTheSecretStillChecksSignerOrgAndExpiry) {
  Fixture x;
  x.install(1, "echo");
  auto frames = OrgScopedAnnouncer::announce(*x.node.key, x.owner, x.cert, x.audiences,
                                             std::vector<std::string>{"echo"}, 4, kNow, 60);
  ASSERT_EQ(frames.size(), 1u);
  auto r = OrgScopedAnnouncement::decode_frame(frames[0]);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->signature_valid());
  EXPECT_EQ(r->signer, x.node.id());
  EXPECT_EQ(r->owner_org, x.org.id());
  EXPECT_EQ(r->expires_at, kNow + 60);
  EXPECT_FALSE(r->open(key_of(2)));  // a wrong key opens nothing
  // Any byte of the frame changed: the signature or the seal refuses it.
  for (size_t i = 0; i < frames[0].size(); i += 7) {
    // A fresh copy each round, so exactly one bit differs from the valid frame.
    auto bad = frames[0];
    bad[i] ^= 0x01;
    auto d = OrgScopedAnnouncement::decode_frame(bad);
    // The right key is used here, so a refusal is due to the changed bit. The order matters: the
    // later two calls need a decoded record.
    EXPECT_TRUE(!d || !d->signature_valid() || !d->open(key_of(1))) << i;
  }
}

TEST(OrgScopedAnnouncer, TheOwnerAudienceRecordHoldsOnlyTheSameOrgServices) {
  Fixture x;
  // An empty service list gives no frame at all, not a record with an empty body.
  EXPECT_FALSE(OrgScopedAnnouncer::owner_audience_frame(*x.node.key, x.owner, x.cert, {}, 1, kNow, 300));
  const std::vector<std::string> same_org = {"echo", "sum"};
  auto frame = OrgScopedAnnouncer::owner_audience_frame(*x.node.key, x.owner, x.cert, same_org, 1, kNow, 300);
  ASSERT_TRUE(frame);
  auto r = OrgScopedAnnouncement::decode_frame(*frame);
  ASSERT_TRUE(r && r->signature_valid());
  // The zero id tells this record from those made for grants, as a grant with a zero id gets none.
  EXPECT_EQ(r->grant_id, Digest32{});
  EXPECT_EQ(r->discovery_id, x.owner.audience.discovery_id);
  EXPECT_EQ(body_tags(*r, key_of(0x0E)), (std::vector<std::string>{"orvrpc:echo", "orvrpc:sum"}));
  EXPECT_EQ(r->expires_at, kNow + 300);
}

TEST(OrgScopedAnnouncer, TheOwnerAudienceRecordExpiresAfterTheAnnouncementsLifetime) {
  // Not cut to the certificate's end (receivers take the earlier of the
  // two), and a zero lifetime still gives a record.
  Fixture x;
  x.cert = x.org.cert(x.node.id(), 1, kNow - 100, kNow + 20);
  const std::vector<std::string> same_org = {"echo"};
  struct Case {
    uint64_t ttl;
    uint64_t expires_at;
  };
  // With 300 the record outlives the certificate, which ends at kNow + 20. With UINT64_MAX the sum
  // would wrap round to kNow - 1, so the expiry has to stop at the largest value.
  const Case cases[] = {{300, kNow + 300}, {0, kNow}, {UINT64_MAX, UINT64_MAX}};
  for (const Case& c : cases) {
    auto frame = OrgScopedAnnouncer::owner_audience_frame(*x.node.key, x.owner, x.cert, same_org, 1, kNow, c.ttl);
    ASSERT_TRUE(frame) << c.ttl;
    auto r = OrgScopedAnnouncement::decode_frame(*frame);
    ASSERT_TRUE(r && r->signature_valid()) << c.ttl;
    EXPECT_EQ(r->expires_at, c.expires_at) << c.ttl;
  }
}

TEST(OrgScopedAnnouncer, BodiesPadToBlocksOf256UpToTheLimit) {
  TestMember node;
  TestOrg org;
  const OrgCert cert = org.cert(node.id());
  struct Case {
    size_t body;
    std::optional<size_t> framed;  // none: refused
  };
  // Framing takes two bytes before rounding up to a multiple of 256: 254 + 2 fills one block, 255
  // + 2 = 257 needs two. 5630 + 2 = 5632 is exactly 22 blocks, the most allowed.
  const Case cases[] = {{0, 256}, {254, 256}, {255, 512}, {5630, 5632}, {5631, std::nullopt}};
  for (const auto& c : cases) {
    const std::vector<uint8_t> body(c.body, 0x41);
    auto r = OrgScopedAnnouncement::sign(*node.key, org.id(), cert, Digest32{}, Digest32{}, key_of(5), 1, kNow + 10,
                                         body);
    if (!c.framed) {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().kind, ScopedAnnouncementErrorKind::BodyTooLarge);
      // The error reports the padded size that was refused: 5631 + 2 = 5633 rounds up to 23
      // blocks, 5888 bytes.
      EXPECT_EQ(r.error().framed, 5888u);
      continue;
    }
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->ciphertext.size(), *c.framed + 16) << c.body;
    auto opened = r->open(key_of(5));
    ASSERT_TRUE(opened) << c.body;
    // Opening removes the padding, so even the empty body comes back with its exact length.
    EXPECT_EQ(*opened, body);
  }
}

}  // namespace
}  // namespace orv::org
