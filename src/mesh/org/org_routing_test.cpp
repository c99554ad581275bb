// The org routing pieces together on real threads and the real clock: the
// registry's changes reach the route table through the router, a raised
// revocation floor takes a member out, and a lapsing entry leaves the route
// when the expiry loop purges it.
#include <gtest/gtest.h>

#include <thread>

#include "common/async.h"
#include "common/runtime.h"
#include "mesh/org/org_routing_host.h"
#include "org/authority_install.h"
#include "org/test_support.h"
#include "support/temp_dir.h"

namespace orv::mesh {
namespace {

using namespace std::chrono_literals;
using org::testing::kNow;
using identity::EntityId;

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
    host = std::make_unique<OrgRoutingHost>(self.id(), &slots, Clock::system());
  }
  void TearDown() override { host->stop(); }

  // What the org layer's commit does: store under the publish lock, publish.
  void store(const EntityId& member, uint64_t expires) {
    host->change([&](org::OrgAudienceRegistry& registry) {
      org::AudienceEntry e;
      e.body = std::vector<uint8_t>{1};
      e.owner_org = my_org.id();
      e.cert_generation = 1;
      e.capabilities = std::make_shared<const std::vector<org::Digest32>>(std::vector<org::Digest32>{cap});
      e.version = 1;
      e.expires_at = expires;
      registry.store(org::audience_entry_key(org::AudienceKind::OwnerAudience, my_org.id().span(), owner_discovery,
                                             member),
                     std::move(e), kNow, nullptr);
    });
  }
  OrgAudienceRow row() const { return org::org_audience_row(1, my_org.id().span(), owner_discovery, cap); }
  std::vector<EntityId> members() const {
    std::vector<EntityId> out;
    if (auto r = host->table().route(row())) {
      for (const auto& m : r->members) out.push_back(m.member);
    }
    return out;
  }
  uint64_t now() const { return unix_now_ns() / 1'000'000'000ULL; }

  orv::testing::TempDir tmp;
  std::filesystem::path dir = tmp / "authority";
  org::testing::TestOrg my_org;
  org::testing::TestMember self, a, b;
  std::shared_ptr<const org::OrgOwnerState> owner;
  org::OrgAuthoritySlots slots;
  std::shared_ptr<org::CallRegistry> calls = org::call_registry_for_node(0x7300);
  org::Digest32 owner_discovery{}, cap{};
  std::unique_ptr<OrgRoutingHost> host;
};

// The secret a grant's audience installs with.
org::GrantAudienceSecret audience_secret(const org::OrgCapabilityGrant& grant, const org::DiscoveryBinding& binding,
                                         const SecretKey32& sealing) {
  org::GrantAudienceSecret s;
  s.grant_id = grant.grant_id;
  s.discovery_id = binding.discovery_id;
  s.sealing_key = sealing;
  return s;
}

// An install's refusal, or nothing when it took.
std::optional<org::OrgAudienceErrorKind> kind(const Result<void, org::OrgAudienceError>& r) {
  return r ? std::nullopt : std::optional<org::OrgAudienceErrorKind>(r.error().kind);
}

TEST_F(OrgRouting, RegistryChangesFloorsAndExpiryReachTheTable) {
  const uint64_t t = now();
  store(a.id(), t + 3600);
  host->start();
  ASSERT_TRUE(org::testing::eventually([&] { return members() == std::vector<EntityId>{a.id()}; }));
  ASSERT_TRUE(org::testing::eventually([&] {
    auto s = host->status();
    return s && s->state == org::OrgRoutingStatus::State::Ready;
  }));

  // A member whose entry lapses in two seconds joins, then leaves.
  store(b.id(), t + 2);
  ASSERT_TRUE(org::testing::eventually([&] { return members().size() == 2; }));
  ASSERT_TRUE(org::testing::eventually([&] { return members() == std::vector<EntityId>{a.id()}; }));
  EXPECT_GE(now(), t + 2);

  // A raised floor: the floor observer asks for every key again.
  const std::vector<org::FloorRaise> floor{{my_org.id(), a.id(), 2}};
  ASSERT_TRUE(owner->revocation->raise_floors(floor));
  host->reexamine_all();
  ASSERT_TRUE(org::testing::eventually([&] { return host->table().route(row()) == nullptr; }));
  // A key that resolves to nobody goes.
  ASSERT_TRUE(org::testing::eventually([&] { return host->table().entry_count() == 0; }));
}

TEST_F(OrgRouting, ARisenFloorAloneTakesTheMemberOut) {
  store(a.id(), now() + 3600);
  store(b.id(), now() + 3600);
  host->start();
  ASSERT_TRUE(org::testing::eventually([&] { return members().size() == 2; }));
  // No one asks the host: the floor notification does.
  const std::vector<org::FloorRaise> floor{{my_org.id(), b.id(), 2}};
  ASSERT_TRUE(owner->revocation->raise_floors(floor));
  ASSERT_TRUE(org::testing::eventually([&] { return members() == std::vector<EntityId>{a.id()}; }));
}

TEST_F(OrgRouting, GrantAudiencesAreCheckedBeforeTheyInstall) {
  using K = org::OrgAudienceErrorKind;
  org::testing::TestOrg grantee;
  SecretKey32 sealing;
  sealing[0] = 9;
  org::DiscoveryBinding binding{{}, org::audience_commitment(sealing.span())};
  binding.discovery_id.fill(0x77);
  const auto grant = my_org.grant(grantee.id(), "svc", org::DISCOVER | org::INVOKE, std::nullopt, binding);
  auto secret = [&] { return audience_secret(grant, binding, sealing); };

  org::OrgAuthoritySlots empty;
  OrgRoutingHost bare(self.id(), &empty, Clock::system());
  EXPECT_EQ(kind(bare.install_grant_audience(grant, secret(), 0)), K::NoNodeAuthority);

  EXPECT_EQ(kind(host->install_grant_audience(my_org.grant(grantee.id(), "svc"), secret(), 0)), K::LacksDiscover);
  EXPECT_EQ(host->grant_audiences(), nullptr);
  EXPECT_EQ(kind(host->install_grant_audience(grant, secret(), 0)), std::nullopt);
  ASSERT_TRUE(host->grant_audiences());
  EXPECT_EQ(host->grant_audiences()->count(grant.grant_id), 1u);
  EXPECT_EQ(kind(host->install_grant_audience(grant, secret(), 0)), std::nullopt);  // the same again
  auto other = grant;
  other.not_after -= 1;
  other = my_org.resign(other);
  EXPECT_EQ(kind(host->install_grant_audience(other, secret(), 0)), K::GrantIdTaken);
  EXPECT_TRUE(host->remove_grant_audience(grant.grant_id));
  EXPECT_FALSE(host->remove_grant_audience(grant.grant_id));
  EXPECT_TRUE(host->grant_audiences()->empty());
}

// The consumer audiences a binding installs share the registry, and its
// bound, with the provider's own: a full registry refuses a new grant id
// whichever side asks.
TEST_F(OrgRouting, AFullGrantAudienceRegistryRefusesConsumerInstallsToo) {
  using K = org::OrgAudienceErrorKind;
  org::testing::TestOrg issuer;
  SecretKey32 sealing;
  sealing[0] = 5;
  org::DiscoveryBinding binding{{}, org::audience_commitment(sealing.span())};
  binding.discovery_id.fill(0x31);
  auto grant_no = [&](uint32_t i, uint64_t not_after) {
    auto g = issuer.grant(my_org.id(), "svc", org::DISCOVER | org::INVOKE, std::nullopt, binding, kNow - 100,
                          not_after);
    g.grant_id.fill(0);
    g.grant_id[0] = uint8_t(i);
    g.grant_id[1] = uint8_t(i >> 8);
    return issuer.resign(g);
  };
  auto secret = [&](const org::OrgCapabilityGrant& g) { return audience_secret(g, binding, sealing); };
  const size_t cap = OrgRoutingHost::kGrantAudienceCapacity;
  std::vector<org::OrgCapabilityGrant> live;
  for (uint32_t i = 1; i <= cap; ++i) live.push_back(grant_no(i, kNow + 10'000));
  for (size_t i = 0; i < cap; ++i) {
    ASSERT_EQ(kind(host->install_grant_audience(live[i], secret(live[i]), i)), std::nullopt) << i;
  }
  ASSERT_EQ(host->grant_audiences()->size(), cap);
  // Full: a new grant id is refused and nothing changes; one already there
  // is still accepted as unchanged.
  const auto extra = grant_no(cap + 1, kNow + 10'000);
  EXPECT_EQ(kind(host->install_grant_audience(extra, secret(extra), cap + 1)), K::RegistryFull);
  EXPECT_EQ(host->grant_audiences()->size(), cap);
  EXPECT_EQ(host->grant_audiences()->count(extra.grant_id), 0u);
  EXPECT_EQ(kind(host->install_grant_audience(live[0], secret(live[0]), 0)), std::nullopt);

  // Full, with one grant ended more than the grace ago: it makes room.
  auto clock = std::make_shared<ManualClock>(1'000'000'000, kNow * 1'000'000'000ULL);
  OrgRoutingHost later(self.id(), &slots, clock);
  const auto brief = grant_no(cap + 2, kNow + 10);
  ASSERT_EQ(kind(later.install_grant_audience(brief, secret(brief), 0)), std::nullopt);
  for (size_t i = 0; i + 1 < cap; ++i) {
    ASSERT_EQ(kind(later.install_grant_audience(live[i], secret(live[i]), i + 1)), std::nullopt) << i;
  }
  EXPECT_EQ(kind(later.install_grant_audience(extra, secret(extra), cap + 1)), K::RegistryFull);
  clock->set_wall_ns((kNow + 9 + OrgRoutingHost::kGrantAudienceGrace) * 1'000'000'000ULL);
  EXPECT_EQ(kind(later.install_grant_audience(extra, secret(extra), cap + 1)), K::RegistryFull);
  clock->set_wall_ns((kNow + 10 + OrgRoutingHost::kGrantAudienceGrace) * 1'000'000'000ULL);
  EXPECT_EQ(kind(later.install_grant_audience(extra, secret(extra), cap + 1)), std::nullopt);
  EXPECT_EQ(later.grant_audiences()->size(), cap);
  EXPECT_EQ(later.grant_audiences()->count(brief.grant_id), 0u);
}

TEST_F(OrgRouting, StopEndsTheRouterAndDetaches) {
  host->start();
  ASSERT_TRUE(org::testing::eventually([&] { return host->table().current_epoch().has_value(); }));
  host->stop();
  EXPECT_EQ(host->table().current_epoch(), std::nullopt);
  EXPECT_EQ(host->status()->state, org::OrgRoutingStatus::State::Stopped);
}

// A task that starts after shutdown was asked for runs no router: it takes
// no epoch, attaches nothing, and the state cell reads stopped, as it does
// before any router ran.
TEST_F(OrgRouting, ATaskStartedAfterShutdownTakesNoEpochAndReadsStopped) {
  ASSERT_TRUE(host->status());
  EXPECT_EQ(host->status()->state, org::OrgRoutingStatus::State::Stopped);
  auto late = std::make_shared<OrgRoutingHost>(self.id(), &slots, Clock::system());
  late->request_stop();
  RuntimeOptions options;
  options.thread_name = "org-routing-test";
  options.worker_threads = 1;
  auto runtime = Runtime::create(options);
  ASSERT_TRUE(runtime);
  (void)block_on(**runtime, OrgRoutingHost::run(late));
  ASSERT_TRUE(late->status());
  EXPECT_EQ(late->status()->state, org::OrgRoutingStatus::State::Stopped);
  EXPECT_EQ(late->router_stats().epochs.load(), 0u);
  EXPECT_EQ(late->table().current_epoch(), std::nullopt);
  (*runtime)->shutdown();
}

}  // namespace
}  // namespace orv::mesh
