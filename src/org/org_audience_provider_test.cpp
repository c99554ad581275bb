/*
 * Exercises the provider against a real registry, an installed authority with its revocation
 * store, and a manual clock, all built by one fixture. Most tests store entries, resolve rows and
 * look them up in the snapshot; the guard tests feed the fingerprint back and then change one
 * source to see the commit refused. One test drives the revocation store directly with a second
 * thread, to show that a floor can't be raised in the middle of a guarded action.
 */
#include "org/org_audience_provider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "org/authority_install.h"
#include "org/test_support.h"
#include "support/temp_dir.h"

namespace orv::org {
namespace {

using testing::kNow;
// Nanoseconds per second: the manual clock is set in wall nanoseconds, while kNow and the grant
// windows are in seconds.
constexpr uint64_t kProviderSec = 1'000'000'000ULL;

Digest32 filled_digest(uint8_t b) {
  Digest32 d;
  d.fill(b);
  return d;
}

class OrgAudienceProviderTest : public ::testing::Test {
 protected:
  // The authority must be on disk before load reads it, and installed in the slots before a test
  // resolves, because the provider finds the floors through them. The grant includes DISCOVER and
  // so carries a discovery binding.
  void SetUp() override {
    testing::provision_authority(dir, my_org, self.id());
    auto loaded = OrgOwnerState::load(dir.string(), self.id());
    ASSERT_TRUE(loaded) << loaded.error().message;
    owner = *loaded;
    ASSERT_TRUE(install_org_authority(slots, *calls, owner));
    grant = provider_org.grant(my_org.id(), "svc", DISCOVER | INVOKE, std::nullopt,
                               DiscoveryBinding{grant_discovery, filled_digest(0x55)});
    install_grant(grant, 9);
  }

  // Stores a whole new map, so a second call replaces the earlier grant. value is the number that
  // ends up in the fingerprint, which lets a test alter it without touching the grant.
  void install_grant(const OrgCapabilityGrant& g, uint64_t value) {
    auto map = std::make_shared<GrantAudienceMap>();
    InstalledGrantAudience a;
    a.secret.grant_id = g.grant_id;
    a.secret.discovery_id = grant_discovery;
    a.grant = g;
    a.value = value;
    map->insert_or_assign(g.grant_id, std::move(a));
    grants.store(map);
  }

  // The defaults give an entry that resolves: live for 600 s and at generation 1. version becomes
  // the member's rank.
  void store_owner(uint8_t member, uint32_t generation = 1, uint64_t expires = kNow + 600, uint64_t version = 1) {
    AudienceEntry e;
    // resolve skips entries that have no body, so a one-byte body is enough to make this one
    // count.
    e.body = std::vector<uint8_t>{1};
    e.owner_org = my_org.id();
    e.cert_generation = generation;
    e.capabilities = std::make_shared<const std::vector<Digest32>>(std::vector<Digest32>{cap});
    e.version = version;
    e.expires_at = expires;
    registry.store(audience_entry_key(AudienceKind::OwnerAudience, my_org.id().span(), owner_discovery,
                                      testing::member_of(member)),
                   std::move(e), kNow, nullptr);
  }

  // The signature is a parameter so that a test can store an entry that doesn't match the
  // installed grant. The entry belongs to provider_org, while its audience id is the grant id.
  void store_granted(uint8_t member, const Signature& signature) {
    AudienceEntry e;
    e.body = std::vector<uint8_t>{1};
    e.owner_org = provider_org.id();
    e.cert_generation = 1;
    e.granted = true;
    e.grant_signature = signature;
    e.capabilities = std::make_shared<const std::vector<Digest32>>(std::vector<Digest32>{cap});
    e.version = 1;
    e.expires_at = kNow + 600;
    registry.store(audience_entry_key(AudienceKind::GrantAudience, std::span(grant.grant_id), grant_discovery,
                                      testing::member_of(member)),
                   std::move(e), kNow, nullptr);
  }

  OrgAudienceRow owner_row() const {
    return org_audience_row(1, my_org.id().span(), owner_discovery, cap);
  }
  OrgAudienceRow grant_row() const { return org_audience_row(2, std::span(grant.grant_id), grant_discovery, cap); }

  // Returns an empty list both for a miss and for a resolution without members. Tests that need to
  // tell them apart look at the variant themselves.
  std::vector<MemberRecord> members(const AudienceSnapshot& snap, const OrgAudienceRow& row) {
    auto r = snap.lookup(row);
    auto* res = std::get_if<RowResolution>(&r);
    if (!res) return {};
    return *res->members;
  }
  // True as soon as the row itself resolves, even with no members.
  bool resolves(const OrgAudienceRow& row) {
    auto snap = provider.resolve(std::vector{row});
    return std::holds_alternative<RowResolution>(snap.lookup(row));
  }

  // Member order matters: dir is built from tmp, and provider comes last because it holds pointers
  // to the slots, grants, registry, changes and clock above it, so it is also destroyed first.
  orv::testing::TempDir tmp;
  std::filesystem::path dir = tmp / "authority";
  testing::TestOrg my_org, provider_org;
  testing::TestMember self;
  std::shared_ptr<const OrgOwnerState> owner;
  OrgAuthoritySlots slots;
  std::shared_ptr<CallRegistry> calls = call_registry_for_node(0x7200);
  Digest32 owner_discovery = filled_digest(0x21), grant_discovery = filled_digest(0x66), cap = filled_digest(0x77);
  OrgCapabilityGrant grant;
  AtomicSharedPtr<const GrantAudienceMap> grants;
  OrgAudienceRegistry registry;
  AudienceChanges changes{std::make_shared<WakeHub>()};
  ManualClock clock{1, kNow * kProviderSec};
  OrgAudienceProvider provider{OrgAudienceSources{&registry, &slots, &grants, &changes, &clock}};
};

TEST(OrgAudienceRows, OrderAndReduction) {
  OrgAudienceRow a{}, b{};
  a[0] = 0;
  b[0] = 0;
  a[5] = 9;  // kind 0: the audience bytes take no part
  EXPECT_FALSE(OrgAudienceRowLess{}(a, b));
  EXPECT_FALSE(OrgAudienceRowLess{}(b, a));
  // With kind 1 the 9 in a's audience bytes counts, so b, which has zeros there, sorts first.
  a[0] = b[0] = 1;
  EXPECT_TRUE(OrgAudienceRowLess{}(b, a));
  // Byte 96 is the last capability byte. If the capability were compared first, b would now sort
  // after a.
  b[96] = 1;
  EXPECT_TRUE(OrgAudienceRowLess{}(b, a));  // audience before capability

  MemberRecord low{testing::member_of(1), {}, 10, 3}, high{testing::member_of(1), {}, 20, 7},
      other{testing::member_of(0), {}, 5, 1};
  // Rank 7 beats rank 3 for the repeated member, and the result is in member order although other
  // was passed last.
  EXPECT_EQ(reduce_members({low, high, other}), (std::vector<MemberRecord>{other, high}));
}

TEST_F(OrgAudienceProviderTest, OwnerRowListsLiveMembersAboveTheirFloor) {
  store_owner(1);
  // Expiry is exclusive: now equals expires_at, so this entry is already out.
  store_owner(2, 1, kNow);  // expired this second
  store_owner(3, 2);
  const std::vector<FloorRaise> floor{{my_org.id(), testing::member_of(3), 3}};
  auto snap = provider.resolve(std::vector{owner_row()});
  auto got = members(snap, owner_row());
  // Members 1 and 3 remain. No floor is set yet for member 3, so its generation 2 passes until the
  // floor of 3 is raised below.
  ASSERT_EQ(got.size(), 2u);
  ASSERT_TRUE(owner->revocation->raise_floors(floor));
  // A snapshot doesn't follow later changes, so the new floor shows only in a fresh resolve.
  got = members(provider.resolve(std::vector{owner_row()}), owner_row());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].member, testing::member_of(1));
  EXPECT_EQ(got[0].expiry, kNow + 600);
}

TEST_F(OrgAudienceProviderTest, UnresolvedRowsAreCounted) {
  OrgAudienceRow zero{};
  auto unknown_cap = org_audience_row(1, my_org.id().span(), owner_discovery, filled_digest(1));
  auto snap = provider.resolve(std::vector{zero, unknown_cap});
  EXPECT_TRUE(std::holds_alternative<RowMiss>(snap.lookup(zero)));
  EXPECT_TRUE(members(snap, unknown_cap).empty());
  EXPECT_TRUE(std::holds_alternative<RowResolution>(snap.lookup(unknown_cap)));
  // Only the kind 0 row counts. The row with the unknown capability has a valid kind and audience,
  // so it resolves to an empty list.
  EXPECT_EQ(provider.unresolved(), 1u);
}

TEST_F(OrgAudienceProviderTest, GrantRowsHonourTheToleranceDiscoveryAndSignature) {
  store_granted(4, grant.signature);
  // One flipped bit is enough: member 5 sits under the right grant id and discovery id, but must
  // not be listed.
  Signature other = grant.signature;
  other[0] ^= 1;
  store_granted(5, other);
  auto got = members(provider.resolve(std::vector{grant_row()}), grant_row());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].member, testing::member_of(4));
  auto snap = provider.resolve(std::vector{grant_row()});
  auto res = std::get<RowResolution>(snap.lookup(grant_row()));
  ASSERT_TRUE(res.grant);
  EXPECT_EQ(res.grant->value, 9u);
  EXPECT_EQ(res.grant->valid_until, grant.not_after + 300);

  // The grant id is installed, but with discovery id 0x66 instead of 0x67, so the row misses.
  auto wrong_discovery = org_audience_row(2, std::span(grant.grant_id), filled_digest(0x67), cap);
  EXPECT_FALSE(resolves(wrong_discovery));

  // 299 s past not_after is the last second inside the tolerance; at 300 s the grant is out.
  // resolves ignores the member list, so the stored entries need not be live at these times.
  clock.set_wall_ns((grant.not_after + 299) * kProviderSec);
  EXPECT_TRUE(resolves(grant_row()));
  clock.set_wall_ns((grant.not_after + 300) * kProviderSec);
  EXPECT_FALSE(resolves(grant_row()));
}

TEST_F(OrgAudienceProviderTest, GuardOnlyForAnUnchangedFingerprint) {
  store_owner(1);
  const std::vector rows{owner_row(), grant_row()};
  auto fp = provider.resolve(rows).fingerprint();
  ASSERT_GE(fp.size(), 7u);
  // Six fixed words come first, so index 5 is the number of resolved grant audiences and index 6
  // the value given in SetUp.
  EXPECT_EQ(fp[5], 1u);  // one resolved grant audience, with its value
  EXPECT_EQ(fp[6], 9u);
  {
    // The guard must be gone before the changes below. note_change locks the status mutex, which a
    // live guard holds on this same thread.
    auto guard = provider.resolve_if_unchanged(rows, fp);
    ASSERT_NE(guard, nullptr);
    bool ran = false;
    EXPECT_TRUE(guard->run_if_current([&] { ran = true; }));
    EXPECT_TRUE(ran);
  }
  struct Change {
    const char* name;
    std::function<void()> make;
  };
  // Each change moves a different part of the fingerprint. The floor is for member 9, who is in no
  // row, and still invalidates it, because the version covers the whole floors map.
  const std::vector<Change> changes_table = {
      {"registry", [&] { store_owner(2); }},
      {"status", [&] { provider.note_change(); }},
      {"floors",
       [&] {
         const std::vector<FloorRaise> f{{my_org.id(), testing::member_of(9), 1}};
         ASSERT_TRUE(owner->revocation->raise_floors(f));
       }},
      {"grant value", [&] { install_grant(grant, 10); }},
  };
  for (const auto& c : changes_table) {
    // Taken afresh for every case, so that a refusal comes from this change and not from an
    // earlier one.
    fp = provider.resolve(rows).fingerprint();
    c.make();
    EXPECT_EQ(provider.resolve_if_unchanged(rows, fp), nullptr) << c.name;
  }
}

TEST_F(OrgAudienceProviderTest, AGuardWhoseFloorsMovedRunsNothing) {
  const std::vector rows{owner_row()};
  auto guard = provider.resolve_if_unchanged(rows, provider.resolve(rows).fingerprint());
  ASSERT_NE(guard, nullptr);
  const std::vector<FloorRaise> f{{my_org.id(), testing::member_of(9), 1}};
  // The raise goes to the revocation store, which the guard's three locks don't cover, so it
  // succeeds while the guard is alive. The version check in run_if_current is what stops the
  // action.
  ASSERT_TRUE(owner->revocation->raise_floors(f));
  bool ran = false;
  EXPECT_FALSE(guard->run_if_current([&] { ran = true; }));
  EXPECT_FALSE(ran);
}

// A guarded change runs with the store's floors held still: a floor raised
// meanwhile publishes only after it, so the change never lands beside floors
// it was not resolved against.
TEST_F(OrgAudienceProviderTest, AFloorRaisedDuringAGuardedChangeWaitsForIt) {
  auto& core = *owner->revocation;
  const uint64_t version = core.read().floors_version;
  std::atomic<bool> change_done{false};
  std::atomic<bool> raised_after{false};
  std::mutex mu;
  std::condition_variable cv;
  bool raise_returned = false;
  std::thread raiser;
  // The raiser starts inside the action, so the raise is attempted while the store is holding its
  // floors still.
  EXPECT_TRUE(core.run_if_floors_at(version, 0, [&] {
    raiser = std::thread([&] {
      const std::vector<FloorRaise> f{{my_org.id(), testing::member_of(9), 1}};
      EXPECT_TRUE(core.raise_floors(f));
      // Read right after the raise returns: true shows that the action had already reached its
      // end.
      raised_after = change_done.load();
      std::lock_guard lock(mu);
      raise_returned = true;
      cv.notify_all();
    });
    // The raise cannot publish while the change runs; the wait only bounds
    // how long the change gives it the chance to.
    std::unique_lock lock(mu);
    // wait_for gives up mu while it waits, so a raise that got through early could set
    // raise_returned and fail this check.
    EXPECT_FALSE(cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return raise_returned; }));
    change_done = true;
  }));
  // The join must stay outside the action. Inside it, each thread would wait for the other.
  raiser.join();
  EXPECT_TRUE(raised_after.load());
  EXPECT_EQ(core.read().floors_version, version + 1);
  // Floors that moved, or a poisoned store, run nothing.
  bool ran = false;
  EXPECT_FALSE(core.run_if_floors_at(version, 0, [&] { ran = true; }));
  // The version is current here, but poison is given as 1, and that alone keeps the action from
  // running.
  EXPECT_FALSE(core.run_if_floors_at(version + 1, 1, [&] { ran = true; }));
  EXPECT_FALSE(ran);
  EXPECT_TRUE(core.run_if_floors_at(version + 1, 0, [&] { ran = true; }));
  EXPECT_TRUE(ran);
}

TEST_F(OrgAudienceProviderTest, ClosedProviderResolvesNothing) {
  store_owner(1);
  EXPECT_EQ(provider.status(), kProviderUsable);
  provider.close();
  EXPECT_EQ(provider.status(), kProviderClosed);
  auto snap = provider.resolve(std::vector{owner_row()});
  EXPECT_TRUE(std::holds_alternative<RowMiss>(snap.lookup(owner_row())));
  // Refused twice over: closed_ is set, and the snapshot's fifth word is 1 where the rebuilt
  // fingerprint has 0.
  EXPECT_EQ(provider.resolve_if_unchanged(std::vector{owner_row()}, snap.fingerprint()), nullptr);
}

TEST_F(OrgAudienceProviderTest, SnapshotMarkerFlagsGrantMisses) {
  provider.set_stamp(kSnapshotStampMarker);
  const Digest32 unknown_id = filled_digest(3);
  OrgAudienceRow unknown_grant = org_audience_row(2, std::span(unknown_id), grant_discovery, cap);
  // The grant id isn't installed, so the row misses, and the marker stamp set above turns that
  // kind 2 miss into a flagged one.
  auto snap = provider.resolve(std::vector{unknown_grant});
  auto miss = std::get<RowMiss>(snap.lookup(unknown_grant));
  EXPECT_TRUE(miss.snapshot_flag);
  EXPECT_EQ(miss.stamp, kSnapshotStampMarker);
}

}  // namespace
}  // namespace orv::org
