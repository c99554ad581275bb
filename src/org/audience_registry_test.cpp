/*
 * Sends signed announcements through apply_commit to a node assembled from an authority loaded out
 * of a temporary directory, one installed grant, a registry and a settable clock. The fixture's
 * state points at fixture members, so a test changes what the next commit sees by storing into a
 * slot or the grant map, or by setting the clock's hook. Results are read both from the return
 * value and from the counter string, because a refusal can return false and show only in a
 * counter, or in none. Capacity tests fill the registry through store and then send real records
 * at the limit. The last two tests use no fixture and drive the accumulator and the indexes
 * directly.
 */
#include "org/audience_registry.h"

#include <gtest/gtest.h>

#include <random>

#include "org/authority_install.h"
#include "org/capability_body.h"
#include "org/test_support.h"
#include "support/temp_dir.h"

namespace orv::org {
namespace {

using testing::kNow;
// Clock reports nanoseconds while records and the registry count in seconds.
constexpr uint64_t kRegistrySec = 1'000'000'000ULL;

// A wall clock that runs a hook on its first reading.
class HookClock final : public Clock {
 public:
  uint64_t monotonic_ns() const noexcept override { return 1; }
  uint64_t wall_ns() const noexcept override {
    // The exchange empties the hook before running it, so a hook that reads the wall clock itself
    // does not recurse, and later readings run nothing.
    if (hook) std::exchange(hook, nullptr)();
    // now_s is read after the hook, so a hook may also move the time this same reading returns.
    return now_s * kRegistrySec;
  }
  uint64_t now_s = kNow;
  // Mutable because wall_ns is const in the interface and still has to clear it.
  mutable std::function<void()> hook;
};

// Tags go in with their orvrpc: prefix, while the stored hash is expected to be capability_id of
// the bare name: "orvrpc:a" is looked up as capability_id("a").
std::vector<uint8_t> compact(std::initializer_list<std::string> tags, std::map<std::string, std::string> meta = {}) {
  behavior::CapabilitySet set;
  for (const auto& t : tags) set.insert_parsed(t);
  for (auto& [k, v] : meta) set.metadata()[k] = v;
  return encode_compact(set);
}

// The node is a member of my_org, and provider_org has granted my_org the service svc.
// Owner-audience records therefore come from members of my_org and grant-audience records from
// members of provider_org, and one state serves both paths.
class OrgAudiences : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::provision_authority(dir, my_org, self.id());
    auto loaded = OrgOwnerState::load(dir.string(), self.id());
    ASSERT_TRUE(loaded) << loaded.error().message;
    owner = *loaded;
    ASSERT_TRUE(install_org_authority(slots, *registry_of_calls, owner));
    owner_key[0] = 0;
    // The key and discovery id have to match the audience of the loaded owner state, since
    // owner_record seals with them and the node opens with its own. A mismatch ends as in the
    // wrong-key case of Rejections.
    for (size_t i = 0; i < 32; ++i) owner_key[i] = 0x21;
    owner_discovery.fill(0x21);
    grant_key[0] = 0x44;
    grant_discovery.fill(0x66);
    // The grant commits to grant_key and names grant_discovery, so both are set before this call.
    // The grant id it yields is what install_grant and grant_record use afterwards.
    grant = provider_org.grant(my_org.id(), "svc", DISCOVER | INVOKE, std::nullopt,
                               DiscoveryBinding{grant_discovery, audience_commitment(grant_key.span())});
    install_grant(grant);
    state.self = self.id();
    state.slots = &slots;
    state.grant_audiences = &grants;
    state.apply_lock = &apply_lock;
    state.registry = &registry;
    state.watch = &watch;
    state.stats = &stats;
    state.clock = &clock;
  }

  // Publishes a changed copy instead of editing the map in place, because the published map is
  // const and a reader may still hold it. Installing the same grant id again replaces its entry.
  void install_grant(const OrgCapabilityGrant& g) {
    auto map = std::make_shared<GrantAudienceMap>();
    // On the first call nothing is published yet, and the new map starts empty.
    if (auto old = grants.load()) *map = *old;
    InstalledGrantAudience a;
    a.secret.grant_id = g.grant_id;
    a.secret.discovery_id = g.discovery_binding->discovery_id;
    a.secret.sealing_key = grant_key;
    a.grant = g;
    map->insert_or_assign(g.grant_id, std::move(a));
    grants.store(map);
  }

  struct Signer {
    testing::TestMember member;
    OrgCert cert;
  };
  // Each call creates a new member, so two calls give records under two different registry keys.
  // To address the same entry again, as the stale and replace cases need, a test must reuse one
  // Signer.
  Signer signer_of(const testing::TestOrg& org, uint32_t generation = 1) {
    Signer s;
    s.cert = org.cert(s.member.id(), generation);
    return s;
  }
  OrgScopedAnnouncement owner_record(const Signer& s, uint64_t version, std::vector<uint8_t> body,
                                     uint64_t expires = kNow + 600) {
    return *OrgScopedAnnouncement::sign(*s.member.key, my_org.id(), s.cert, owner_discovery, Digest32{}, owner_key,
                                        version, expires, body);
  }
  // The org named here is the provider's, which is also the signer's own, not the org that
  // received the grant. The body is sealed with grant_key, the same key install_grant puts in the
  // installed secret.
  OrgScopedAnnouncement grant_record(const Signer& s, uint64_t version, std::vector<uint8_t> body,
                                     uint64_t expires = kNow + 600) {
    return *OrgScopedAnnouncement::sign(*s.member.key, provider_org.id(), s.cert, grant_discovery, grant.grant_id,
                                        grant_key, version, expires, body);
  }
  bool apply(const OrgScopedAnnouncement& r) { return apply_commit(state, r); }
  uint64_t count(const std::atomic<uint64_t>& c) { return c.load(); }
  // The order is inserted, replaced, stale, full, too many capabilities, rejected, raced.
  // Comparing the whole string also shows that no other counter moved: "0 0 0 1 0 0 0" is one
  // refusal for fullness and nothing else.
  std::string counters() {
    return std::to_string(stats.inserted) + " " + std::to_string(stats.replaced) + " " + std::to_string(stats.stale) +
           " " + std::to_string(stats.full) + " " + std::to_string(stats.too_many_capabilities) + " " +
           std::to_string(stats.rejected) + " " + std::to_string(stats.raced);
  }
  // Returns the registry key of a signer's owner-audience entry; it has nothing to do with the
  // sealing key owner_key.
  AudienceEntryKey owner_key_of(const Signer& s) {
    return audience_entry_key(AudienceKind::OwnerAudience, my_org.id().span(), owner_discovery, s.member.id());
  }

  // Must stay declared before dir, which is built from it. Being first, it is also destroyed last,
  // after the members that were loaded from its files.
  orv::testing::TempDir tmp;
  std::filesystem::path dir = tmp / "authority";
  testing::TestOrg my_org, provider_org;
  testing::TestMember self;
  std::shared_ptr<const OrgOwnerState> owner;
  OrgAuthoritySlots slots;
  std::shared_ptr<CallRegistry> registry_of_calls = call_registry_for_node(0x7100);
  SecretKey32 owner_key, grant_key;
  Digest32 owner_discovery{}, grant_discovery{};
  OrgCapabilityGrant grant;
  AtomicSharedPtr<const GrantAudienceMap> grants;
  std::mutex apply_lock;
  OrgAudienceRegistry registry;
  VersionWatch watch;
  AudienceApplyStats stats;
  HookClock clock;
  OrgAudienceNodeState state;
};

TEST_F(OrgAudiences, OwnerAudienceInsertThenStale) {
  Signer s = signer_of(my_org);
  auto r = owner_record(s, 3, compact({"orvrpc:a", "orvrpc:b"}));
  EXPECT_FALSE(apply(r));
  // The identical record again: an equal version counts as stale, not as a replacement.
  EXPECT_FALSE(apply(r));
  EXPECT_EQ(counters(), "1 0 1 0 0 0 0");
  auto e = registry.entry(owner_key_of(s));
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->granted);
  EXPECT_EQ(e->cert_generation, 1u);
  ASSERT_EQ(e->capabilities->size(), 2u);
  std::vector<Digest32> want{capability_id("a"), capability_id("b")};
  // Stored hashes are ordered by digest, which need not follow the order of the names, so the
  // expected list is sorted as well.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*e->capabilities, want);
  EXPECT_EQ(e->expires_at, kNow + 600);
  EXPECT_EQ(registry.rows().size(), 1u);
  EXPECT_EQ(registry.keys_with_capability(capability_id("a")).size(), 1u);
  EXPECT_EQ(registry.signer_entries(s.member.id()).size(), 1u);
  EXPECT_EQ(watch.value(), registry.first_version());
  // Two commits but one change: the stale one advanced neither version.
  EXPECT_EQ(registry.first_version(), 1u);
  EXPECT_EQ(registry.second_version(), 1u);  // an owner-audience change
  auto changes = registry.take_first_changes();
  EXPECT_EQ(changes.state, ChangeAccumulator::State::Set);
  EXPECT_EQ(changes.hashes.size(), 2u);
  EXPECT_EQ(registry.take_first_changes().state, ChangeAccumulator::State::Empty);
  // Taking the first changes emptied only the first accumulator; the second still hands over the
  // same two hashes.
  EXPECT_EQ(registry.take_second_changes().hashes, changes.hashes);
  EXPECT_EQ(registry.check_invariants(), "");
}

TEST_F(OrgAudiences, GrantAudienceInsert) {
  Signer s = signer_of(provider_org);
  EXPECT_FALSE(apply(grant_record(s, 1, compact({"orvrpc:svc"}))));
  EXPECT_EQ(counters(), "1 0 0 0 0 0 0");
  auto key = audience_entry_key(AudienceKind::GrantAudience, std::span(grant.grant_id), grant_discovery, s.member.id());
  auto e = registry.entry(key);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->granted);
  EXPECT_EQ(e->grant_signature, grant.signature);  // routing checks members against the grant installed now
  EXPECT_EQ(*e->capabilities, std::vector<Digest32>{capability_id("svc")});
  EXPECT_EQ(registry.second_version(), 0u);  // grant-audience changes go to the first accumulator only
}

// A record for an audience this node does not hold is dropped without a trace in the counters,
// unlike the failures in Rejections. The three cases are a grant that is not installed, a
// discovery id other than the installed grant's, and a node without an owner state.
TEST_F(OrgAudiences, IgnoredWithoutCounting) {
  Signer s = signer_of(provider_org);
  auto unknown = grant_record(s, 1, compact({"orvrpc:svc"}));
  // The id is changed on an already signed record. It has to be dropped at the audience lookup,
  // since a failed check would show up as rejected.
  unknown.grant_id[0] ^= 1;
  EXPECT_FALSE(apply(unknown));
  auto other_discovery = grant_record(s, 1, compact({"orvrpc:svc"}));
  other_discovery.discovery_id[0] ^= 1;
  EXPECT_FALSE(apply(other_discovery));
  slots.owner_state.store(nullptr);
  EXPECT_FALSE(apply(owner_record(signer_of(my_org), 1, compact({"orvrpc:a"}))));
  EXPECT_EQ(counters(), "0 0 0 0 0 0 0");
}

// These records name an audience the node holds but fail a check on their content or signer, so
// each is counted and none is stored.
TEST_F(OrgAudiences, Rejections) {
  Signer s = signer_of(my_org);
  // The certificate names another entity than the signer.
  Signer borrowed = signer_of(my_org);
  auto r = *OrgScopedAnnouncement::sign(*s.member.key, my_org.id(), borrowed.cert, owner_discovery, Digest32{},
                                        owner_key, 1, kNow + 600, compact({"orvrpc:a"}));
  EXPECT_FALSE(apply(r));
  // An owner-audience record of another org.
  Signer foreign = signer_of(provider_org);
  EXPECT_FALSE(apply(*OrgScopedAnnouncement::sign(*foreign.member.key, provider_org.id(), foreign.cert, owner_discovery,
                                                  Digest32{}, owner_key, 1, kNow + 600, compact({"orvrpc:a"}))));
  // Sealed to another key.
  SecretKey32 wrong;
  EXPECT_FALSE(apply(*OrgScopedAnnouncement::sign(*s.member.key, my_org.id(), s.cert, owner_discovery, Digest32{},
                                                  wrong, 1, kNow + 600, compact({"orvrpc:a"}))));
  // Expired before it arrived.
  EXPECT_FALSE(apply(owner_record(s, 1, compact({"orvrpc:a"}), kNow)));
  // The fourth rejection is the record whose expiry equals the clock's present second: reaching
  // expires_at already means expired.
  EXPECT_EQ(counters(), "0 0 0 0 0 4 0");
  Signer p = signer_of(provider_org);
  // Under a grant for svc the body must hold that one tag, no metadata and canonical bytes. The
  // four bodies break this with a second tag, with metadata, with a different tag and with a
  // trailing byte.
  for (auto body : {compact({"orvrpc:svc", "orvrpc:other"}), compact({"orvrpc:svc"}, {{"k", "v"}}),
                    compact({"orvrpc:other"}), [] {
                      auto b = compact({"orvrpc:svc"});
                      b.push_back(0);  // not canonical: bytes after the metadata
                      return b;
                    }()}) {
    // One signer and version 1 serve for all four, because a rejected record leaves no entry that
    // would make the next one stale.
    EXPECT_FALSE(apply(grant_record(p, 1, body)));
  }
  EXPECT_EQ(stats.rejected.load(), 8u);
  EXPECT_EQ(registry.size(), 0u);
}

// Owner-audience bodies are judged more leniently than grant bodies: one that does not decode
// still creates an entry, bytes after the content are ignored, and JSON is accepted beside the
// compact form.
TEST_F(OrgAudiences, BodiesThatDoNotDecodeStoreNoHashes) {
  Signer s = signer_of(my_org);
  EXPECT_FALSE(apply(owner_record(s, 1, std::vector<uint8_t>{0x07, 0x01})));
  auto e = registry.entry(owner_key_of(s));
  ASSERT_TRUE(e);
  // The list is present but empty, and an entry without hashes gets no row.
  EXPECT_TRUE(e->capabilities->empty());
  EXPECT_TRUE(registry.rows().empty());
  Signer t = signer_of(my_org);
  auto trailing = compact({"orvrpc:a"});
  trailing.insert(trailing.end(), {9, 9, 9});
  EXPECT_FALSE(apply(owner_record(t, 1, trailing)));
  // The same kind of trailing bytes that gets a grant record rejected costs nothing here; the one
  // tag is still read.
  EXPECT_EQ(registry.entry(owner_key_of(t))->capabilities->size(), 1u);
  Signer j = signer_of(my_org);
  std::string json = R"({"tags":["orvrpc:a","orvrpc:b"]})" "\r\n";
  EXPECT_FALSE(apply(owner_record(j, 1, std::vector<uint8_t>(json.begin(), json.end()))));
  EXPECT_EQ(registry.entry(owner_key_of(j))->capabilities->size(), 2u);
  EXPECT_EQ(counters(), "3 0 0 0 0 0 0");
  EXPECT_EQ(registry.check_invariants(), "");
}

// Follows one entry past both of its deadlines. Version 5 is sent three times: after version 7 is
// stored, after the body has expired, and after retention has ended. Only the last is accepted,
// because until then the kept version 7 makes it stale.
TEST_F(OrgAudiences, VersionsAndRetention) {
  Signer s = signer_of(my_org);
  ASSERT_FALSE(apply(owner_record(s, 6, compact({"orvrpc:a"}), kNow + 600)));
  // A newer record with an earlier expiry replaces it: expires_at follows
  // the new record, retain_until keeps the later one.
  ASSERT_FALSE(apply(owner_record(s, 7, compact({"orvrpc:b"}), kNow + 100)));
  EXPECT_EQ(stats.replaced.load(), 1u);
  auto e = registry.entry(owner_key_of(s));
  EXPECT_EQ(e->expires_at, kNow + 100);
  // If retention followed the newer record, the entry would vanish at kNow + 100, and version 6,
  // which is valid until kNow + 600, could be sent again and taken as new.
  EXPECT_EQ(e->retain_until, kNow + 600);
  EXPECT_FALSE(apply(owner_record(s, 5, compact({"orvrpc:a"}), kNow + 600)));
  EXPECT_EQ(stats.stale.load(), 1u);
  // The purge time equals expires_at, so reaching the deadline is enough. The fixture's clock
  // still reads kNow; purge goes by its argument.
  registry.purge(kNow + 100);  // the body goes, the version stays
  e = registry.entry(owner_key_of(s));
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->body);
  EXPECT_TRUE(registry.rows().empty());
  EXPECT_TRUE(registry.keys_with_capability(capability_id("b")).empty());
  // The later expiry of kNow + 900 does not help: the version alone decides, and 5 is below 7 even
  // though the body is gone.
  EXPECT_FALSE(apply(owner_record(s, 5, compact({"orvrpc:a"}), kNow + 900)));
  EXPECT_EQ(stats.stale.load(), 2u);
  registry.purge(kNow + 600);
  EXPECT_FALSE(registry.entry(owner_key_of(s)));
  EXPECT_FALSE(apply(owner_record(s, 5, compact({"orvrpc:a"}), kNow + 900)));
  // The two insertions are version 6 at the start and version 5 at the end; version 7 was counted
  // as a replacement.
  EXPECT_EQ(stats.inserted.load(), 2u);
  EXPECT_EQ(registry.check_invariants(), "");
}

TEST_F(OrgAudiences, CapabilityLimit) {
  std::vector<std::string> tags;
  for (int i = 0; i < 65; ++i) tags.push_back("orvrpc:s" + std::to_string(i));
  auto body = [&](size_t n) {
    behavior::CapabilitySet set;
    for (size_t i = 0; i < n; ++i) set.insert_parsed(tags[i]);
    set.insert_parsed(tags[0]);  // a repeated tag counts once
    return encode_compact(set);
  };
  Signer a = signer_of(my_org), b = signer_of(my_org);
  EXPECT_FALSE(apply(owner_record(a, 1, body(64))));
  // One distinct tag too many turns the whole record away; it is not cut down to 64. The result is
  // still false, unlike a refusal for fullness.
  EXPECT_FALSE(apply(owner_record(b, 1, body(65))));
  EXPECT_EQ(counters(), "1 0 0 0 1 0 0");
  EXPECT_EQ(registry.entry(owner_key_of(a))->capabilities->size(), 64u);
  EXPECT_FALSE(registry.entry(owner_key_of(b)));
}

TEST_F(OrgAudiences, ReinstallDuringVerificationIsRaced) {
  // The hook fires at the commit's first reading of the wall clock, so the authority changes while
  // the commit is under way. Installing raises change_counter even if the reloaded state has the
  // same content, and a commit that began under the earlier state must not store its result.
  clock.hook = [&] {
    auto again = OrgOwnerState::load(dir.string(), self.id());
    ASSERT_TRUE(again);
    ASSERT_TRUE(install_org_authority(slots, *registry_of_calls, *again));
  };
  EXPECT_FALSE(apply(owner_record(signer_of(my_org), 1, compact({"orvrpc:a"}))));
  EXPECT_EQ(counters(), "0 0 0 0 0 0 1");
  EXPECT_EQ(registry.size(), 0u);
}

TEST_F(OrgAudiences, FloorsAndSkew) {
  Signer low = signer_of(my_org, 2);
  std::vector<FloorRaise> signer_floor{{my_org.id(), low.member.id(), 3}};
  ASSERT_TRUE(owner->revocation->raise_floors(signer_floor));
  EXPECT_FALSE(apply(owner_record(low, 1, compact({"orvrpc:a"}))));
  EXPECT_EQ(stats.rejected.load(), 1u);
  // Generation 3 against a floor of 3 passes; only a generation below the floor, such as the 2
  // above, is refused.
  Signer fine = signer_of(my_org, 3);
  EXPECT_FALSE(apply(owner_record(fine, 1, compact({"orvrpc:a"}))));
  EXPECT_EQ(stats.inserted.load(), 1u);
  // This node's own generation falls below its floor: every record is
  // rejected, except grant records of grants not installed (ignored).
  std::vector<FloorRaise> own{{my_org.id(), self.id(), 2}};
  ASSERT_TRUE(owner->revocation->raise_floors(own));
  EXPECT_FALSE(apply(owner_record(signer_of(my_org), 1, compact({"orvrpc:a"}))));
  EXPECT_FALSE(apply(grant_record(signer_of(provider_org), 1, compact({"orvrpc:svc"}))));
  auto uninstalled = grant_record(signer_of(provider_org), 1, compact({"orvrpc:svc"}));
  uninstalled.grant_id[5] ^= 1;
  EXPECT_FALSE(apply(uninstalled));
  // The three are the signer at generation 2 and the owner and grant records sent after this
  // node's own floor rose. The uninstalled grant added nothing.
  EXPECT_EQ(stats.rejected.load(), 3u);
}

TEST_F(OrgAudiences, SkewAbove300RejectsEverything) {
  // The loaded state is const, so a new one is filled field by field. It goes straight into the
  // slot without an install, and shares the revocation core so that the installed view still
  // belongs to it.
  auto skewed = std::make_shared<OrgOwnerState>();
  skewed->config = owner->config;
  // One second over the bound. The skew comes from the node's configuration and not from a record,
  // which is why both kinds of record are refused.
  skewed->config.verification_skew_secs = 301;
  skewed->audience.discovery_id = owner->audience.discovery_id;
  skewed->audience.sealing_key = owner->audience.sealing_key;
  skewed->revocation = owner->revocation;
  slots.owner_state.store(skewed);
  EXPECT_FALSE(apply(owner_record(signer_of(my_org), 1, compact({"orvrpc:a"}))));
  EXPECT_FALSE(apply(grant_record(signer_of(provider_org), 1, compact({"orvrpc:svc"}))));
  EXPECT_EQ(counters(), "0 0 0 0 0 2 0");
}

TEST_F(OrgAudiences, PoisonedStoreReturnsTrueUncounted) {
  // Poison is recorded under the store's identity, not in the fixture, so the test has to clear it
  // again itself.
  poison_identity(owner->revocation->identity());
  // This is the same true that a full registry gives; the counters staying at zero tell the two
  // apart.
  EXPECT_TRUE(apply(owner_record(signer_of(my_org), 1, compact({"orvrpc:a"}))));
  clear_poison(owner->revocation->identity(), owner->revocation->backing_path());
  EXPECT_EQ(counters(), "0 0 0 0 0 0 0");
}

// A filler entry of one audience, stored directly.
std::pair<AudienceEntryKey, AudienceEntry> filler(AudienceKind kind, uint8_t audience, uint32_t i) {
  std::array<uint8_t, 32> id{};
  id.fill(audience);
  EntityId signer;
  // The index becomes the first four bytes of the signer, so different values of i give different
  // keys within one audience.
  std::memcpy(signer.bytes.data(), &i, 4);
  AudienceEntry e;
  // An empty body that is present, since an absent one marks an entry that has expired.
  e.body = std::vector<uint8_t>{};
  e.capabilities = std::make_shared<const std::vector<Digest32>>();
  // Both deadlines lie beyond kNow, the time used for every direct store, so fillers do not expire
  // while a test is filling up.
  e.expires_at = e.retain_until = kNow + 600;
  Digest32 discovery;
  discovery.fill(audience);
  return {audience_entry_key(kind, id, discovery, signer), e};
}

TEST_F(OrgAudiences, AudienceFullAt1024) {
  for (uint32_t i = 0; i < kPerAudienceCap - 1; ++i) {
    auto [k, e] = filler(AudienceKind::OwnerAudience, 0, i);
    // The limit counts entries that share the first 65 key bytes, so the fillers must sit in the
    // very audience the real records use. Only the entry from filler is kept; its key is replaced.
    k = audience_entry_key(AudienceKind::OwnerAudience, my_org.id().span(), owner_discovery, EntityId());
    // The signer begins at byte 65, after 1 byte of kind, 32 of audience id and 32 of discovery
    // id. Writing the index there gives 1023 different signers in one audience.
    std::memcpy(k.data() + 65, &i, 4);
    ASSERT_EQ(registry.store(k, e, kNow, nullptr), OrgAudienceRegistry::Outcome::Inserted);
  }
  EXPECT_FALSE(apply(owner_record(signer_of(my_org), 1, compact({"orvrpc:a"}))));  // the 1024th
  EXPECT_TRUE(apply(owner_record(signer_of(my_org), 1, compact({"orvrpc:a"}))));   // the 1025th
  EXPECT_EQ(counters(), "1 0 0 1 0 0 0");
}

TEST_F(OrgAudiences, RegistryFullAt8192ForOwnerRecords) {
  for (uint32_t i = 0; registry.size() < kOwnerAudienceCap; ++i) {
    // Moving to a new audience after 1000 entries keeps each below the per-audience cap of 1024,
    // so the total is what runs out. The 8192 entries use audience bytes 1 to 9, the last with 192
    // entries.
    auto [k, e] = filler(AudienceKind::OwnerAudience, static_cast<uint8_t>(1 + i / 1000), i);
    ASSERT_EQ(registry.store(k, e, kNow, nullptr), OrgAudienceRegistry::Outcome::Inserted);
  }
  EXPECT_TRUE(apply(owner_record(signer_of(my_org), 1, compact({"orvrpc:a"}))));
  EXPECT_EQ(counters(), "0 0 0 1 0 0 0");
  EXPECT_EQ(registry.size(), kOwnerAudienceCap);
  EXPECT_EQ(registry.check_invariants(), "");
}

TEST_F(OrgAudiences, GrantRecordsFullAt7168UnlessUninstalledGrantsCanGo) {
  for (uint32_t i = 0; registry.size() < kGrantAudienceCap - 100; ++i) {
    auto [k, e] = filler(AudienceKind::OwnerAudience, static_cast<uint8_t>(1 + i / 1000), i);
    ASSERT_EQ(registry.store(k, e, kNow, nullptr), OrgAudienceRegistry::Outcome::Inserted);
  }
  for (uint32_t i = 0; registry.size() < kGrantAudienceCap; ++i) {  // a grant no longer installed
    auto [k, e] = filler(AudienceKind::GrantAudience, 0xC0, i);
    ASSERT_EQ(registry.store(k, e, kNow, nullptr), OrgAudienceRegistry::Outcome::Inserted);
  }
  EXPECT_FALSE(apply(grant_record(signer_of(provider_org), 1, compact({"orvrpc:svc"}))));
  EXPECT_EQ(counters(), "1 0 0 0 0 0 0");
  // The registry stood at the grant cap of 7168, so exactly one of the hundred leftover entries
  // made way for the new one.
  EXPECT_EQ(registry.size(), kGrantAudienceCap);
  // Once that grant is installed again, nothing can go.
  auto installed = std::make_shared<GrantAudienceMap>(*grants.load());
  InstalledGrantAudience g;
  g.secret.grant_id.fill(0xC0);
  (*installed)[g.secret.grant_id] = g;
  grants.store(installed);
  // The other 99 leftover entries are still there, but their grant is in the map again, so none
  // may be evicted.
  EXPECT_TRUE(apply(grant_record(signer_of(provider_org), 1, compact({"orvrpc:svc"}))));
  EXPECT_EQ(counters(), "1 0 0 1 0 0 0");
  // An owner record still fits below 8192.
  EXPECT_FALSE(apply(owner_record(signer_of(my_org), 1, compact({"orvrpc:a"}))));
  EXPECT_EQ(stats.inserted.load(), 2u);
  EXPECT_EQ(registry.check_invariants(), "");
}

TEST_F(OrgAudiences, VersionCountersSaturate) {
  // From the maximum minus 2, the first change gives the maximum minus 1, the second reaches the
  // maximum and sets the saturated flag, and the third stays there instead of wrapping to 0.
  registry.set_versions(UINT64_MAX - 2, 0);
  // Each step is one change: a new signer's record.
  struct Step {
    uint64_t version;
    bool saturated;
  } steps[] = {{UINT64_MAX - 1, false}, {UINT64_MAX, true}, {UINT64_MAX, true}};
  for (const Step& step : steps) {
    EXPECT_FALSE(apply(owner_record(signer_of(my_org), 1, compact({"orvrpc:a"}))));
    EXPECT_EQ(registry.first_version(), step.version);
    EXPECT_EQ(registry.saturated(), step.saturated);
  }
}

TEST_F(OrgAudiences, OwnerRecordsNeverEvictInstalledGrantAudiences) {
  // The registry is full: grant-audience entries up to their own cap, all of
  // grants still installed, then owner entries. An owner record finds
  // nothing it may push out.
  auto installed = std::make_shared<GrantAudienceMap>(*grants.load());
  for (uint32_t i = 0; registry.size() < kGrantAudienceCap; ++i) {
    // Blocks of 1000 again stay under the per-audience cap: 7168 entries spread over the eight
    // audiences 0xA0 to 0xA7.
    const uint8_t audience = static_cast<uint8_t>(0xA0 + i / 1000);
    auto [k, e] = filler(AudienceKind::GrantAudience, audience, i);
    ASSERT_EQ(registry.store(k, e, kNow, nullptr), OrgAudienceRegistry::Outcome::Inserted);
    InstalledGrantAudience g;
    g.secret.grant_id.fill(audience);
    (*installed)[g.secret.grant_id] = g;
  }
  for (uint32_t i = 0; registry.size() < kOwnerAudienceCap; ++i) {
    // One audience is enough here, because 8192 minus 7168 leaves exactly 1024 entries, the most a
    // single audience may hold.
    auto [k, e] = filler(AudienceKind::OwnerAudience, 0x10, i);
    ASSERT_EQ(registry.store(k, e, kNow, nullptr), OrgAudienceRegistry::Outcome::Inserted);
  }
  grants.store(installed);
  EXPECT_TRUE(apply(owner_record(signer_of(my_org), 1, compact({"orvrpc:a"}))));
  EXPECT_EQ(counters(), "0 0 0 1 0 0 0");
  EXPECT_EQ(registry.size(), kOwnerAudienceCap);
  // With one of those grants gone, its entries make room.
  auto fewer = std::make_shared<GrantAudienceMap>(*installed);
  Digest32 gone;
  gone.fill(0xA0);
  // The 1000 entries stored for this grant now belong to no installed grant and may be evicted.
  fewer->erase(gone);
  grants.store(fewer);
  EXPECT_FALSE(apply(owner_record(signer_of(my_org), 1, compact({"orvrpc:a"}))));
  EXPECT_EQ(counters(), "1 0 0 1 0 0 0");
  EXPECT_EQ(registry.check_invariants(), "");
}

TEST(ChangeAccumulators, CollapseBeyond256) {
  ChangeAccumulator acc;
  std::set<Digest32> some;
  for (int i = 0; i < 200; ++i) some.insert(capability_id(std::to_string(i)));
  acc.merge(some);
  EXPECT_EQ(acc.state, ChangeAccumulator::State::Set);
  std::set<Digest32> more;
  // Adds 57 new hashes to the 200 already held; 257 is the first size past the limit of 256.
  for (int i = 200; i < 257; ++i) more.insert(capability_id(std::to_string(i)));
  acc.merge(more);
  EXPECT_EQ(acc.state, ChangeAccumulator::State::All);
  EXPECT_TRUE(acc.hashes.empty());
  // Once everything counts as changed, merging a small set does not narrow it again.
  acc.merge(some);
  EXPECT_EQ(acc.state, ChangeAccumulator::State::All);
}

// Random stores and purges; the indexes must agree with the entries after
// every step.
TEST(OrgAudienceRegistryFuzz, IndexesFollowEveryOperation) {
  OrgAudienceRegistry registry;
  // The fixed seed makes a failing step number reproducible.
  std::mt19937_64 rng(12345);
  std::vector<Digest32> pool;
  for (int i = 0; i < 40; ++i) pool.push_back(capability_id("s" + std::to_string(i)));
  uint64_t now = 1000;
  for (int step = 0; step < 20'000; ++step) {
    // About one step in ten is a purge, with time moving on by 0 to 39 seconds.
    if (rng() % 10 == 0) {
      now += rng() % 40;
      registry.purge(now);
    } else {
      std::array<uint8_t, 32> audience{};
      audience[0] = static_cast<uint8_t>(rng() % 3);
      EntityId signer;
      // Two kinds, three audiences and twelve signers make only 72 keys, so stores often meet an
      // existing entry and exercise replacing and staleness as well as insertion.
      signer.bytes[0] = static_cast<uint8_t>(rng() % 12);
      Digest32 discovery{};
      auto key = audience_entry_key(rng() % 2 ? AudienceKind::OwnerAudience : AudienceKind::GrantAudience, audience,
                                    discovery, signer);
      AudienceEntry e;
      e.body = std::vector<uint8_t>{1};
      std::vector<Digest32> hashes;
      for (size_t n = rng() % 5; n > 0; --n) hashes.push_back(pool[rng() % pool.size()]);
      // Entries must carry sorted, distinct hashes, and the draws from the pool may repeat.
      std::sort(hashes.begin(), hashes.end());
      hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
      e.capabilities = std::make_shared<const std::vector<Digest32>>(std::move(hashes));
      e.version = rng() % 8;
      // Lifetimes run from 0 to 99 seconds, so some entries are already at their deadline when
      // stored.
      e.expires_at = e.retain_until = now + rng() % 100;
      // The outcome is ignored on purpose: whether the entry was taken or refused, the indexes
      // have to agree with the entries.
      registry.store(key, e, now, nullptr);
    }
    ASSERT_EQ(registry.check_invariants(), "") << "step " << step;
  }
}

}  // namespace
}  // namespace orv::org
