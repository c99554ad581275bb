/*
 * Drives install_node_authority and the floor watcher against authorities provisioned in a
 * temporary directory, and checks what each install or raise leaves in the slots, the authority
 * generation, the verified cache and the grant index. The base fixture installs without a watcher;
 * the derived one adds a watch slot, a grant index and an applier that records its calls. Counters
 * carry most of the evidence: an install that swaps moves the generation by one, a refused or
 * repeated one leaves it alone, and a raise on the installed store moves it once more.
 */
#include "sensing/org_authority.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "org/poison_registry.h"
#include "org/test_support.h"
#include "sensing/org_audience.h"
#include "support/temp_dir.h"

namespace orv::sensing {
namespace {

using org::OrgAdoptionErrorKind;
using org::testing::kNow;

// Holds the state of a single node, so successive installs within a test act on the same slots,
// generation and cache.
class AuthorityInstall : public ::testing::Test {
 protected:
  // Each name gets its own directory, so authorities loaded under different names are backed by
  // separate stores. A failed load is recorded as a test failure and comes back as null.
  std::shared_ptr<const org::OrgOwnerState> load(const char* name, const org::testing::TestOrg& by,
                                                 std::string floors = "[]") {
    auto dir = tmp / name;
    org::testing::provision_authority(dir, by, node.id(), 3, std::move(floors));
    auto loaded = org::OrgOwnerState::load(dir.string(), node.id());
    EXPECT_TRUE(loaded) << loaded.error().message;
    return loaded ? *loaded : nullptr;
  }
  // Leaves the watch slot, the applier and the admissions unset: such an install registers no
  // watcher and hands floors to nobody, though it still returns them.
  AuthorityInstallTarget target(std::optional<Digest32> root = std::nullopt) {
    AuthorityInstallTarget t;
    t.slots = &slots;
    t.registry = registry.get();
    t.generation = &generation;
    t.family = family;
    t.sensing_owner_root = root;
    t.own_id = node.id();
    return t;
  }

  // Declared first and so destroyed last, after the slots that may still hold authorities loaded
  // from it.
  orv::testing::TempDir tmp;
  org::testing::TestOrg org;
  org::testing::TestMember node;
  org::OrgAuthoritySlots slots;
  std::shared_ptr<org::CallRegistry> registry = org::call_registry_for_node(0x99001);
  AuthorityGeneration generation;
  std::shared_ptr<OrgSensingFamily> family = std::make_shared<OrgSensingFamily>();
  // Refers into the family, which must therefore be declared, and so initialised, before it.
  VerifiedCache& cache = family->verified;
};

TEST_F(AuthorityInstall, InstallsThenReinstallChangesNothing) {
  auto a = load("a", org, "[" + org::testing::floor_entry(org.id(), node.id(), 2) + "]");
  MembershipKey k{};
  // Stamped with generation 0. The install bumps the generation to 1, and 0 is below 1, so the
  // refresh evicts it.
  cache.put(k, std::make_shared<const VerifiedMembership>(VerifiedMembership{0}));
  auto first = install_node_authority(target(), a, kNow);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->changed);
  EXPECT_EQ(first->bump.generation, 1u);
  ASSERT_EQ(first->floors.size(), 1u);
  EXPECT_EQ(first->floors[0], (org::FloorRaise{org.id(), node.id(), 2}));
  EXPECT_EQ(slots.owner_state.load(), a);
  EXPECT_FALSE(cache.verified(k));  // verified under an older generation
  EXPECT_EQ(cache.evictions(), 1u);

  const auto before = org::AuthorityFingerprint::capture(slots);
  // The same authority pointer over the same store returns ahead of the swap, so nothing is bumped
  // and the floor list stays empty.
  auto again = install_node_authority(target(), a, kNow);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->changed);
  EXPECT_TRUE(again->floors.empty());
  EXPECT_EQ(generation.value(), 1u);
  EXPECT_TRUE(same_authority(before, org::AuthorityFingerprint::capture(slots)));
}

TEST_F(AuthorityInstall, SensingRootCollisionRefusedEvenWhenInstalled) {
  auto a = load("a", org);
  const Digest32 root = org_audience_root(org.id());
  auto refused = install_node_authority(target(root), a, kNow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, OrgAdoptionErrorKind::SensingRootCollision);
  EXPECT_FALSE(slots.owner_state.load());
  ASSERT_TRUE(install_node_authority(target(), a, kNow));
  // Reinstalling this authority would otherwise count as no change, but the root is compared
  // before the installed state is looked at.
  auto again = install_node_authority(target(root), a, kNow);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, OrgAdoptionErrorKind::SensingRootCollision);
  // Another root is fine.
  EXPECT_TRUE(install_node_authority(target(org.id().bytes), a, kNow));
}

TEST_F(AuthorityInstall, AnotherOrgIsRefused) {
  org::testing::TestOrg other;
  ASSERT_TRUE(install_node_authority(target(), load("a", org), kNow));
  auto refused = install_node_authority(target(), load("b", other), kNow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, OrgAdoptionErrorKind::AlreadyOwned);
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(refused.error().message.rfind("node already owned by org " + org.id().to_hex() + "; refusing adoption by " +
                                              other.id().to_hex(),
                                          0),
            0u);
  EXPECT_EQ(slots.owner_state.load()->owner_org(), org.id());
  EXPECT_EQ(generation.value(), 1u);
}

TEST_F(AuthorityInstall, StoreReplacementNeverLowersAFloor) {
  org::testing::TestMember peer;
  // A zero for the peer leaves its entry out altogether, which gives the case of a store that
  // knows no floor for that key.
  const auto f = [&](uint32_t mine, uint32_t theirs) {
    std::string s = "[" + org::testing::floor_entry(org.id(), node.id(), mine);
    if (theirs) s += "," + org::testing::floor_entry(org.id(), peer.id(), theirs);
    return s + "]";
  };
  ASSERT_TRUE(install_node_authority(target(), load("a", org, f(2, 5)), kNow));
  // The installed store has the peer at 5. One candidate has it at 4 and the other lacks it; the
  // node's own floor is 2 throughout, so only the peer's can cause the refusal.
  for (const auto& [name, floors] : {std::pair{"lower", f(2, 4)}, std::pair{"missing", f(2, 0)}}) {
    auto refused = install_node_authority(target(), load(name, org, floors), kNow);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().kind, OrgAdoptionErrorKind::RevocationStore);
    EXPECT_NE(refused.error().message.find("refusing to replace the installed revocation store"), std::string::npos);
  }
  EXPECT_EQ(generation.value(), 1u);

  // Own floor up from 2 to 3, the peer's equal at 5: a replacement may match the installed floors,
  // it need not exceed them.
  auto higher = install_node_authority(target(), load("higher", org, f(3, 5)), kNow);
  ASSERT_TRUE(higher) << higher.error().message;
  EXPECT_EQ(higher->floors.size(), 2u);
  EXPECT_EQ(generation.value(), 2u);
}

TEST_F(AuthorityInstall, OwnMembershipAndPoisonChecked) {
  auto a = load("a", org);
  // A million seconds is about eleven and a half days past kNow. The membership check fails before
  // anything is written to the slots.
  auto expired = install_node_authority(target(), a, kNow + 1'000'000);
  ASSERT_FALSE(expired);
  EXPECT_FALSE(slots.owner_state.load());
  auto b = load("b", org);
  // Raised before the install, which reads the store's floors afresh for the membership check. A
  // floor of 4 is too high for this node, while 3 is accepted in the replacement test.
  std::vector<org::FloorRaise> raise{{org.id(), node.id(), 4}};
  ASSERT_TRUE(b->revocation->raise_floors(raise));
  auto below = install_node_authority(target(), b, kNow);
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().kind, OrgAdoptionErrorKind::GenerationBelowFloor);

  // Marks the store from outside, by identity and path. The install refuses if either the store's
  // own flag or its registry lookup reports poison.
  org::poison(a->revocation->identity(), a->revocation->backing_path());
  auto poisoned = install_node_authority(target(), a, kNow);
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error().kind, OrgAdoptionErrorKind::RevocationStore);
  EXPECT_NE(poisoned.error().message.find("is poisoned"), std::string::npos);
  EXPECT_EQ(generation.value(), 0u);
}

}  // namespace
}  // namespace orv::sensing

namespace orv::sensing {
namespace {

// Adds the parts a floor rise moves. `applied` gets one element per applier call, whether the
// install or a watcher made it, in call order.
class FloorWatch : public AuthorityInstall {
 protected:
  // Each target shares the one watch slot and the one grant index, so a later install replaces the
  // earlier subscription. The watcher keeps a copy of the applier and may call it from another
  // thread, hence the mutex.
  AuthorityInstallTarget watched() {
    auto t = target();
    t.floor_watch = &watch;
    t.admissions = admissions;
    t.apply_floors = [this](std::span<const org::FloorRaise> raised) {
      std::lock_guard lock(mu);
      applied.emplace_back(raised.begin(), raised.end());
    };
    return t;
  }
  size_t applied_count() {
    std::lock_guard lock(mu);
    return applied.size();
  }
  void grant(const identity::EntityId& holder, const identity::OrgId& under, uint32_t generation, uint8_t kind,
             uint8_t capability) {
    // The capability goes into the scope as well, so two grants to one holder do not share a
    // scope.
    std::array<uint8_t, 64> scope{};
    scope[0] = capability;
    std::lock_guard lock(admissions->mu);
    admissions->grants.insert(GrantKey::of(kind, scope, holder),
                              IndexedGrant{under, generation, kNow + 10'000, {Digest32{capability}}});
  }
  // Looks only at the first holder, which is enough while the tests give each capability to a
  // single holder. One lock spans both lookups, so the list cannot empty between them.
  bool granted(const identity::EntityId& holder, uint8_t capability) {
    std::lock_guard lock(admissions->mu);
    return !admissions->grants.holders(Digest32{capability}, kNow, nullptr).empty() &&
           admissions->grants.holders(Digest32{capability}, kNow, nullptr).front() == holder;
  }
  std::shared_ptr<OrgAdmissions> admissions = std::make_shared<OrgAdmissions>();
  FloorWatchSlot watch;
  std::mutex mu;
  std::vector<std::vector<org::FloorRaise>> applied;
};

TEST_F(FloorWatch, RaisesReachTheNodeOnlyFromTheInstalledStore) {
  org::testing::TestMember peer;
  auto a = load("a", org, "[" + org::testing::floor_entry(org.id(), peer.id(), 1) + "]");
  ASSERT_TRUE(install_node_authority(watched(), a, kNow));
  ASSERT_EQ(applied_count(), 1u);  // the new store's floors, applied once at install
  EXPECT_EQ(generation.value(), 1u);

  MembershipKey k{};
  // Stamped with the current generation, 1, so it stays valid until the raise below moves the
  // generation to 2.
  cache.put(k, std::make_shared<const VerifiedMembership>(VerifiedMembership{1}));
  std::vector<org::FloorRaise> raise{{org.id(), peer.id(), 2}};
  ASSERT_TRUE(a->revocation->raise_floors(raise));
  ASSERT_TRUE(org::testing::eventually([&] { return applied_count() == 2; }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(applied[1], raise);
  }
  // The watcher calls the applier first, then bumps, then refreshes the cache, so the second batch
  // may be seen before the eviction. Once the eviction is seen, the bump is done too.
  EXPECT_TRUE(org::testing::eventually([&] { return !cache.verified(k); }));
  EXPECT_EQ(generation.value(), 2u);

  // A refused store leaves no watcher behind.
  auto lower = load("lower", org);
  // This store has no floor for the peer, whose installed floor is now 2. The replacement check
  // fails before a watcher is made for it.
  ASSERT_FALSE(install_node_authority(watched(), lower, kNow));
  std::vector<org::FloorRaise> other{{org.id(), peer.id(), 9}};
  ASSERT_TRUE(lower->revocation->raise_floors(other));

  // Once replaced, the old store's raises change nothing.
  auto b = load("b", org, "[" + org::testing::floor_entry(org.id(), peer.id(), 2) + "]");
  // Its floor of 2 equals the one raised on the old store, so the replacement is allowed. The
  // third batch is this store's own floors, applied by the install.
  ASSERT_TRUE(install_node_authority(watched(), b, kNow));
  EXPECT_EQ(applied_count(), 3u);
  EXPECT_EQ(generation.value(), 3u);
  std::vector<org::FloorRaise> late{{org.id(), peer.id(), 5}};
  // Raised on the old store first, so that the fourth batch can be put down to the new store's
  // raise alone.
  ASSERT_TRUE(a->revocation->raise_floors(late));
  ASSERT_TRUE(b->revocation->raise_floors(late));
  ASSERT_TRUE(org::testing::eventually([&] { return applied_count() == 4; }));
  EXPECT_EQ(generation.value(), 4u);
  std::lock_guard lock(mu);
  EXPECT_EQ(applied.size(), 4u);
}


// A floor raised on either store while an install is between its floor check
// and its swap waits for the swap. Raised on the installed store, it then
// lands on a store the node no longer reads, so the check the install made
// held when the swap came; raised on the new store, it reaches the node
// through the new store's watcher.
TEST_F(FloorWatch, RaisesWaitForAnInstallBetweenItsFloorCheckAndItsSwap) {
  org::testing::TestMember peer;
  const auto at = [&](uint32_t floor) { return "[" + org::testing::floor_entry(org.id(), peer.id(), floor) + "]"; };
  ASSERT_TRUE(install_node_authority(watched(), load("a", org, at(1)), kNow));
  struct Case {
    const char* what;
    const char* next;
    bool on_installed;
    uint32_t floor;
  };
  // The cases build on each other: the store installed by the first is the one replaced in the
  // second. Each new store has the peer at 1, equal to the installed floor, so a raise to 5 let in
  // before the comparison would have made the first install fail.
  for (const Case& c : {Case{"raise on the installed store", "b", true, 5}, Case{"raise on the new store", "c", false, 6}}) {
    SCOPED_TRACE(c.what);
    auto installed = slots.owner_state.load();
    auto next = load(c.next, org, at(1));
    ASSERT_TRUE(next);
    // Both authorities are held by local pointers, so the replaced store can still be read after
    // the swap.
    auto& raised_store = c.on_installed ? installed->revocation : next->revocation;
    const size_t applied_before = applied_count();
    const uint64_t generation_before = generation.value();

    const std::vector<org::FloorRaise> raise{{org.id(), peer.id(), c.floor}};
    std::atomic<bool> raise_done{false};
    // Starts true so that the expectation below fails if the hook never runs.
    bool done_during_pause = true;
    std::thread raiser;
    auto t = watched();
    t.after_floor_check = [&] {
      // Needs its own thread: the hook runs on the installing thread, which holds the write locks
      // of both stores, and a raise made there would wait for itself.
      raiser = std::thread([&] {
        EXPECT_TRUE(raised_store->raise_floors(raise));
        raise_done = true;
      });
      // Long enough for an unhindered raise to be written and published.
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
      while (!raise_done && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // Sampled before the swap; the raise does finish later, once the install lets go of the
      // locks.
      done_during_pause = raise_done;
    };
    auto swapped = install_node_authority(t, next, kNow);
    // Joined ahead of the assertions, since a failed one returns from the test and destroying a
    // joinable thread ends the program.
    raiser.join();
    ASSERT_TRUE(swapped) << swapped.error().message;
    EXPECT_FALSE(done_during_pause);
    EXPECT_EQ(slots.revocation_view.load()->core, next->revocation);
    EXPECT_EQ(org::floor_of(*raised_store->floors(), org.id(), peer.id()), c.floor);
    if (c.on_installed) {
      // The replaced store's raise reaches the node no more.
      EXPECT_EQ(applied_count(), applied_before + 1);  // the new store's floors
      EXPECT_EQ(generation.value(), generation_before + 1);
    } else {
      // One batch is the install's, with the floor of 1, and the next the watcher's, with 6. The
      // swap and the watcher each bump the generation once.
      EXPECT_EQ(applied_count(), applied_before + 2);
      EXPECT_EQ(generation.value(), generation_before + 2);
      std::lock_guard lock(mu);
      EXPECT_EQ(applied.back(), raise);
    }
  }
}

// One watcher per installed store does all a rise moves: the fold gets each
// raised floor, the authority generation moves, memberships verified under
// an older generation leave the family's cache, and the grants the floor
// revokes leave the grant index, whose generation is then published. A rise
// that revokes no grant (another org's, a generation equal to the floor)
// publishes nothing. A store installed with higher floors revokes at once.
TEST_F(FloorWatch, ARiseMovesTheFoldTheGenerationTheVerifiedCacheAndTheGrantIndex) {
  org::testing::TestMember peer, other_peer, late;
  org::testing::TestOrg other_org;
  // The last three arguments are generation, kind and capability. A floor of 2 for the peer
  // revokes its grant under this org, at generation 1, but not the one under the other org; the
  // other peer's grant sits at 2, and the late one at 1 until a floor of 3 comes.
  grant(peer.id(), org.id(), 1, 1, 1);
  grant(peer.id(), other_org.id(), 1, 0, 2);
  grant(other_peer.id(), org.id(), 2, 0, 3);
  grant(late.id(), org.id(), 1, 0, 4);
  auto a = load("a", org);
  ASSERT_TRUE(install_node_authority(watched(), a, kNow));
  EXPECT_EQ(admissions->version.publishes(), 0u);  // the store has no floors

  MembershipKey k{};
  cache.put(k, std::make_shared<const VerifiedMembership>(VerifiedMembership{generation.value()}));
  const uint64_t woken = cache.wakes();
  std::vector<org::FloorRaise> raise{{org.id(), peer.id(), 2}};
  ASSERT_TRUE(a->revocation->raise_floors(raise));
  // Publishing is the watcher's last step, so once it is seen the fold, the generation and the
  // cache can be checked without polling.
  ASSERT_TRUE(org::testing::eventually([&] { return admissions->version.publishes() == 1; }));
  EXPECT_EQ(admissions->version.value(), 1u);
  {
    std::lock_guard lock(admissions->mu);
    EXPECT_EQ(admissions->grants.capability_generation(), 1u);
    EXPECT_EQ(admissions->grants.kind1_generation(), 1u);
    ASSERT_EQ(admissions->grants.changes().ids().size(), 1u);
    EXPECT_EQ(admissions->grants.changes().ids()[0], Digest32{1});
  }
  EXPECT_FALSE(granted(peer.id(), 1));
  EXPECT_TRUE(granted(peer.id(), 2));  // issued under another org
  EXPECT_EQ(generation.value(), 2u);
  EXPECT_FALSE(cache.verified(k));
  EXPECT_EQ(cache.wakes(), woken + 1);
  EXPECT_EQ(cache.take_pending().size(), 1u);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(applied.back(), raise);
  }

  // Equal to the floor: the grant stays, and nothing is published.
  std::vector<org::FloorRaise> equal{{org.id(), other_peer.id(), 2}};
  ASSERT_TRUE(a->revocation->raise_floors(equal));
  // No publish will come to wait for, so the generation is polled: one move for the install and
  // two for the raises make 3.
  ASSERT_TRUE(org::testing::eventually([&] { return generation.value() == 3u; }));
  EXPECT_TRUE(granted(other_peer.id(), 3));
  EXPECT_EQ(admissions->version.publishes(), 1u);

  // A store installed over it with a higher floor revokes that grant at once.
  auto b = load("b", org,
                "[" + org::testing::floor_entry(org.id(), peer.id(), 2) + "," +
                    org::testing::floor_entry(org.id(), other_peer.id(), 2) + "," +
                    org::testing::floor_entry(org.id(), late.id(), 3) + "]");
  // Matches the floors raised so far and adds 3 for the late member, whose grant at generation 1
  // falls during the install itself, without any raise.
  ASSERT_TRUE(install_node_authority(watched(), b, kNow));
  EXPECT_FALSE(granted(late.id(), 4));
  EXPECT_EQ(admissions->version.publishes(), 2u);
  EXPECT_EQ(admissions->version.value(), 2u);

  // The replaced store's rises revoke nothing.
  grant(late.id(), org.id(), 3, 0, 5);
  std::vector<org::FloorRaise> old{{org.id(), late.id(), 9}};
  ASSERT_TRUE(a->revocation->raise_floors(old));
  std::vector<org::FloorRaise> other{{org.id(), other_peer.id(), 3}};
  ASSERT_TRUE(b->revocation->raise_floors(other));
  // The third publish belongs to the new store's raise, which takes the other peer's grant at
  // generation 2 below a floor of 3.
  ASSERT_TRUE(org::testing::eventually([&] { return admissions->version.publishes() == 3; }));
  EXPECT_FALSE(granted(other_peer.id(), 3));
  EXPECT_TRUE(granted(late.id(), 5));
}

}  // namespace
}  // namespace orv::sensing
