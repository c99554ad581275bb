/*
 * Tests the installed authority end to end: an authority directory is provisioned on disk, loaded
 * as an owner state and installed into the slots. Floors are then raised through the owner's own
 * store, and the tests watch the effect on the announced certificate, the fingerprint and the
 * registry's authority generation. The lease index is tested separately, without the fixture.
 */
#include "org/installed_state.h"

#include <gtest/gtest.h>

#include "org/authority_install.h"
#include "org/test_support.h"
#include "support/temp_dir.h"

namespace orv::org {
namespace {

using testing::kNow;

class InstalledState : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::provision_authority(dir, org, node.id(), 3);
    auto loaded = OrgOwnerState::load(dir.string(), node.id());
    // A fatal failure in SetUp keeps the test body from running, so no test dereferences a null
    // `owner`.
    ASSERT_TRUE(loaded) << loaded.error().message;
    owner = *loaded;
  }
  orv::testing::TempDir tmp;
  // Initialised from `tmp`, so it has to stay declared after it.
  std::filesystem::path dir = tmp / "authority";
  testing::TestOrg org;
  testing::TestMember node;
  std::shared_ptr<const OrgOwnerState> owner;
  OrgAuthoritySlots slots;
  std::shared_ptr<CallRegistry> registry = call_registry_for_node(0x99000);
};

TEST_F(InstalledState, OwnerCertificateForAnnouncements) {
  EXPECT_FALSE(verify_owner_cert(slots, *owner, kNow));  // emission off
  slots.emit_owner_cert = true;
  EXPECT_TRUE(verify_owner_cert(slots, *owner, kNow));   // no view: floors play no part
  ASSERT_TRUE(install_org_authority(slots, *registry, owner));
  // The certificate was provisioned with generation 3. A floor of 3 leaves it valid and a floor of
  // 4 revokes it, which fixes the comparison as strictly below.
  std::vector<FloorRaise> equal{{org.id(), node.id(), 3}};
  ASSERT_TRUE(owner->revocation->raise_floors(equal));
  EXPECT_TRUE(verify_owner_cert(slots, *owner, kNow));
  std::vector<FloorRaise> above{{org.id(), node.id(), 4}};
  ASSERT_TRUE(owner->revocation->raise_floors(above));
  EXPECT_FALSE(verify_owner_cert(slots, *owner, kNow));
  EXPECT_FALSE(verify_owner_cert(slots, *owner, kNow + 10'000));
}

TEST_F(InstalledState, Fingerprints) {
  auto empty = AuthorityFingerprint::capture(slots);
  EXPECT_EQ(empty.state, 2u);
  EXPECT_EQ(empty.owner_state, nullptr);
  ASSERT_TRUE(install_org_authority(slots, *registry, owner));
  auto a = AuthorityFingerprint::capture(slots);
  EXPECT_EQ(a.state, 1u);
  EXPECT_FALSE(a.poisoned);
  EXPECT_EQ(a.owner_state, owner.get());
  EXPECT_EQ(AuthorityFingerprint::capture(slots), a);
  // Even a floor of 1, too low to revoke the generation 3 certificate, changes the fingerprint,
  // because the floors version moves by one.
  std::vector<FloorRaise> raise{{org.id(), node.id(), 1}};
  ASSERT_TRUE(owner->revocation->raise_floors(raise));
  auto b = AuthorityFingerprint::capture(slots);
  EXPECT_NE(b, a);
  EXPECT_EQ(b.floors_version, a.floors_version + 1);
  // The owner state is still installed here; losing the view alone is enough to read as nothing
  // installed.
  slots.revocation_view.store(nullptr);
  EXPECT_EQ(AuthorityFingerprint::capture(slots).state, 2u);
}

TEST_F(InstalledState, ReinstallAdvancesTheRegistryAndRefusesLowerFloors) {
  ASSERT_TRUE(install_org_authority(slots, *registry, owner));
  const uint64_t generation = registry->authority_generation();
  ASSERT_TRUE(install_org_authority(slots, *registry, owner));
  EXPECT_EQ(registry->authority_generation(), generation);  // the same pair again
  // The floor is for an unrelated member, so the node's own certificate stays valid. It exists
  // just to put the installed store ahead of the second directory, which lacks it.
  std::vector<FloorRaise> raise{{org.id(), testing::TestMember().id(), 7}};
  ASSERT_TRUE(owner->revocation->raise_floors(raise));
  // Another directory whose floors are lower than the installed ones.
  auto other_dir = tmp / "other";
  testing::provision_authority(other_dir, org, node.id(), 3);
  auto lower = OrgOwnerState::load(other_dir.string(), node.id());
  ASSERT_TRUE(lower);
  auto refused = install_org_authority(slots, *registry, *lower);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message.rfind("refusing to replace the installed revocation store with ", 0), 0u);
  // A refused install must leave the slots as they were.
  EXPECT_EQ(slots.owner_state.load(), owner);
  // Loading the same directory again gives a new owner state object with the same floors, so the
  // install is accepted but counts as a change and advances the generation by one.
  auto again = OrgOwnerState::load(dir.string(), node.id());
  ASSERT_TRUE(install_org_authority(slots, *registry, *again));
  EXPECT_EQ(registry->authority_generation(), generation + 1);
}

TEST(AudienceLeases, Lookup) {
  AudienceLeaseIndex index;
  AudienceKey a{}, b{};
  // The two keys share their first byte and differ in the second, so a lookup that compared just
  // the form byte would mix up the audiences.
  a[0] = 1;
  b[0] = 1;
  b[1] = 9;
  EXPECT_FALSE(index.lookup(a, 5).first);
  index.set_version(a, 3);
  EXPECT_FALSE(index.lookup(a, 5).first);  // no leases yet
  index.add_lease(a, 5, {});
  EXPECT_EQ(index.lookup(a, 5), std::make_pair(true, uint64_t{3}));
  EXPECT_FALSE(index.lookup(a, 6).first);
  index.add_lease(b, 6, {});
  EXPECT_FALSE(index.lookup(a, 6).first);  // a lease of another audience
  index.remove_lease(a, 5);
  EXPECT_FALSE(index.lookup(a, 5).first);
}

}  // namespace
}  // namespace orv::org
