// The org routing pieces together on real threads and the real clock: the
// registry's changes reach the route table through the router, a raised
// revocation floor takes a member out, and a lapsing entry leaves the route
// when the expiry loop purges it.
#include <gtest/gtest.h>

#include <thread>

#include "mesh/org_route_table.h"
#include "org/audience_expiry.h"
#include "org/authority_install.h"
#include "org/org_router.h"
#include "org/test_support.h"
#include "support/temp_dir.h"

namespace orv::mesh {
namespace {

using namespace std::chrono_literals;
using org::testing::kNow;
using identity::EntityId;

using org::testing::eventually;
// Builds by hand the same wiring that OrgRoutingHost does, so a test can reach the registry,
// signals and threads directly. Nothing runs until start() is called, which lets a test fill the
// registry first.
class OrgRouting : public ::testing::Test {
 protected:
  void SetUp() override {
    org::testing::provision_authority(dir, my_org, self.id());
    auto loaded = org::OrgOwnerState::load(dir.string(), self.id());
    ASSERT_TRUE(loaded) << loaded.error().message;
    owner = *loaded;
    ASSERT_TRUE(org::install_org_authority(slots, *calls, owner));
    owner_discovery.fill(0x21);
    cap.fill(0x77);

    parts.table = table;
    parts.changed = changed;
    // A null capability asks for every key in the table; otherwise only the keys that carry that
    // capability are returned.
    parts.mailbox = std::make_shared<org::RegistryMailbox>(&registry, [t = table](const org::Digest32* c) {
      return c ? t->keys_with_capability(*c) : t->keys();
    });
    parts.changes = changes;
    parts.shutdown = shutdown;
    parts.stats = std::make_shared<org::OrgRouterStats>();
    parts.status = status;
    parts.claim = std::make_shared<std::atomic<bool>>(false);
    parts.clock = clock;
  }
  void TearDown() override {
    // Triggered before the joins, since both loops run until shutdown. The joins must finish here
    // because the threads use the fixture's members, and destroying a thread that is still
    // joinable ends the process.
    shutdown->trigger();
    for (auto& t : threads) t.join();
  }
  void start() {
    threads.emplace_back([p = parts] { org::run_org_router(p); });
    threads.emplace_back([this] { org::run_audience_expiry_loop(registry, changes, *shutdown, *clock); });
  }

  // What the org layer's commit does: store under the publish lock, publish.
  void store(const EntityId& member, uint64_t expires) {
    std::lock_guard publish(changes->publish_lock());
    const uint64_t before = registry.first_version();
    org::AudienceEntry e;
    e.body = std::vector<uint8_t>{1};
    e.owner_org = my_org.id();
    // Revocation floors are compared with this generation: 1 stands until the member's floor is
    // raised to 2.
    e.cert_generation = 1;
    e.capabilities = std::make_shared<const std::vector<org::Digest32>>(std::vector<org::Digest32>{cap});
    e.version = 1;
    e.expires_at = expires;
    registry.store(org::audience_entry_key(org::AudienceKind::OwnerAudience, my_org.id().span(), owner_discovery,
                                           member),
                   std::move(e), kNow, nullptr);
    org::publish_if_changed(*changes, before, registry.first_version());
  }
  // Org, discovery id and capability must match what store() writes, or the lookup finds no route.
  // Members a and b share all three and so land in the same row.
  OrgAudienceRow row() const { return org::org_audience_row(1, my_org.id().span(), owner_discovery, cap); }
  // Gives an empty list when the row has no route, so callers can poll it before the router's
  // first pass.
  std::vector<EntityId> members() const {
    std::vector<EntityId> out;
    if (auto r = table->route(row())) {
      for (const auto& m : r->members) out.push_back(m.member);
    }
    return out;
  }

  orv::testing::TempDir tmp;
  std::filesystem::path dir = tmp / "authority";
  org::testing::TestOrg my_org;
  org::testing::TestMember self, a, b;
  std::shared_ptr<const org::OrgOwnerState> owner;
  org::OrgAuthoritySlots slots;
  std::shared_ptr<org::CallRegistry> calls = org::call_registry_for_node(0x7300);
  org::Digest32 owner_discovery{}, cap{};
  AtomicSharedPtr<const org::GrantAudienceMap> grants;
  org::OrgAudienceRegistry registry;
  std::shared_ptr<org::WakeHub> hub = std::make_shared<org::WakeHub>();
  std::shared_ptr<org::AudienceChanges> changes = std::make_shared<org::AudienceChanges>(hub);
  std::shared_ptr<org::ChangeSignal> changed = std::make_shared<org::ChangeSignal>(hub);
  std::shared_ptr<org::ShutdownSignal> shutdown = std::make_shared<org::ShutdownSignal>(hub);
  std::shared_ptr<const Clock> clock = Clock::system();
  // The initializers of provider and table read the members above them, and members are
  // initialized in declaration order, so these two must stay below the registry, signals and
  // clock.
  std::shared_ptr<org::OrgAudienceProvider> provider = std::make_shared<org::OrgAudienceProvider>(
      org::OrgAudienceSources{&registry, &slots, &grants, changes.get(), clock.get()});
  std::shared_ptr<OrgRouteTable> table =
      std::make_shared<OrgRouteTable>(make_audience_resolver(provider), changed, std::make_shared<OrgRouteStats>());
  std::shared_ptr<org::OrgRoutingStatusCell> status = std::make_shared<org::OrgRoutingStatusCell>();
  org::OrgRouterParts parts;
  std::vector<std::thread> threads;
};

TEST_F(OrgRouting, RegistryChangesFloorsAndExpiryReachTheTable) {
  const uint64_t now = clock->wall_ns() / 1'000'000'000ULL;
  // Stored before the threads start, so this also checks that the router picks up entries that
  // were already there.
  store(a.id(), now + 3600);
  start();
  ASSERT_TRUE(eventually([&] { return members() == std::vector<EntityId>{a.id()}; }));
  ASSERT_TRUE(eventually([&] {
    auto s = status->load();
    return s && s->state == org::OrgRoutingStatus::State::Ready;
  }));

  // A member whose entry lapses in two seconds joins, then leaves.
  store(b.id(), now + 2);
  // Has to be observed within b's two seconds; the next wait then sees b leave with no further
  // call from the test.
  ASSERT_TRUE(eventually([&] { return members().size() == 2; }));
  ASSERT_TRUE(eventually([&] { return members() == std::vector<EntityId>{a.id()}; }));
  // Shows that b did not leave early: with now at 1000, b expires at 1002 and the clock must read
  // at least 1002 by this point.
  EXPECT_GE(clock->wall_ns() / 1'000'000'000ULL, now + 2);

  // A raised floor: what the floor observer does is ask for every key again.
  const std::vector<org::FloorRaise> floor{{my_org.id(), a.id(), 2}};
  // The entry of a has about an hour left and generation 1, below the new floor of 2, so it is the
  // floor and not expiry that removes it.
  ASSERT_TRUE(owner->revocation->raise_floors(floor));
  {
    std::lock_guard publish(changes->publish_lock());
    registry.mark_all_first_changed();
    changes->publish(registry.first_version());
  }
  // With b already gone, losing a leaves the row with no members, and the route itself disappears
  // instead of staying as an empty one.
  ASSERT_TRUE(eventually([&] { return table->route(row()) == nullptr; }));
  EXPECT_EQ(table->entry_count(), 0u);  // a key that resolves to nobody goes
}

TEST_F(OrgRouting, ShutdownStopsTheRouterAndDetaches) {
  start();
  // Waits until the table has an epoch, which shows the router is attached. Without this wait, the
  // missing epoch checked at the end could simply mean that it never was.
  ASSERT_TRUE(eventually([&] { return table->current_epoch().has_value(); }));
  shutdown->trigger();
  for (auto& t : threads) t.join();
  // TearDown joins whatever is left in this list, and joining a thread twice throws.
  threads.clear();
  EXPECT_EQ(table->current_epoch(), std::nullopt);
  EXPECT_EQ(status->load()->state, org::OrgRoutingStatus::State::Stopped);
}

}  // namespace
}  // namespace orv::mesh
