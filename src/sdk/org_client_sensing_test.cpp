// Sensed org calls on real nodes over UDP loopback: three members of one
// org with sensing on. B and C serve the same protected service; A's
// binding holds an org sensing handle, leases each provider, and orders
// its calls by what their sensors say.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>

#include "mesh/discovery/announce.h"
#include "mesh/rpc/mesh_rpc.h"
#include "mesh/session/peer_send.h"
#include "mesh/sensing/sensing_node.h"
#include "mesh/org_sensing/sensing_org_host.h"
#include "mesh/test_support.h"
#include "org/capability_body.h"
#include "org/owner_state.h"
#include "org/scoped_announcement.h"
#include "org/test_support.h"
#include "sdk/org_calls.h"
#include "sdk/org_sensed_planning.h"
#include "sensing/org_sensing.h"
#include "sensing/registry.h"
#include "support/temp_dir.h"
#include "support/test_runtime.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::sdk {
namespace {

using namespace orv::mesh::testing;
using namespace std::chrono_literals;
using ::orv::testing::TestRuntime;
using identity::EntityKeypair;
using org::testing::TestOrg;

// A provider's sensor: a reading with a set delay, or a degraded state.
class SwitchSensor final : public sensing::SensingProvider {
 public:
  std::atomic<bool> degraded{false};
  std::atomic<uint64_t> delay_ms{0};
  sensing::ProviderAnswer sample(const sensing::SensingInterest&) override {
    if (degraded.load()) return {sensing::ProviderAnswer::Kind::kDegraded, {}, 1};
    return {sensing::ProviderAnswer::Kind::kReading, sensing::Duration::from_millis(delay_ms.load()), 0};
  }
};

class SensedOrgCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 3; ++i) {
      keys.push_back(EntityKeypair::generate());
      const auto dir = tmp / ("node" + std::to_string(i));
      org::testing::provision_authority(dir, org, keys.back().entity_id());
      auto c = test_config(psk);
      c.sensing_enabled = true;
      c.org_sensing_enabled = true;
      c.identity_seeded = true;
      c.node_authority_dir = dir.string();
      // Org-scoped records are sealed with the owner certificate they carry.
      c.emit_owner_cert = true;
      nodes.push_back(build(rt, c, keys.back()));
    }
    caller = nodes[0];
    for (int i : {1, 2}) pair_up(rt, caller, nodes[i]);
    for (auto& n : nodes) n->start(rt.runtime());
    for (int i : {1, 2}) {
      ASSERT_TRUE(rt.block_on(caller->proofs().identity_proof_exchange(nodes[i]->node_id())));
      ASSERT_TRUE(rt.block_on(nodes[i]->proofs().identity_proof_exchange(caller->node_id())));
    }
    // `low` has the lower entity id: the one an unsensed call picks.
    const bool first_low = nodes[1]->identity().entity_id().bytes < nodes[2]->identity().entity_id().bytes;
    low = first_low ? 1 : 2;
    high = first_low ? 2 : 1;
    const org::ServiceRegistration same{org::OrgAccess::SameOrg, std::nullopt, nullptr};
    for (int i : {1, 2}) {
      sensors[i] = std::make_shared<SwitchSensor>();
      nodes[i]->sensing()->set_provider(sensors[i]);
      mesh::MeshRpc rpc(nodes[i]);
      auto hits_ = hits;
      auto served = rt.block_on([&]() -> asio::awaitable<Result<mesh::ServeHandle, rpc::ServeError>> {
        co_return rpc.serve_org("svc", same, [hits_, i](rpc::HandlerContext&) -> asio::awaitable<rpc::HandlerOutcome> {
          (*hits_)[i].fetch_add(1);
          co_return rpc::RpcResponse::make(0, "ok");
        });
      }());
      ASSERT_TRUE(served) << served.error().message;
      handles.push_back(std::move(*served));
      mesh::AnnounceRequest request;
      request.force = true;
      ASSERT_TRUE(rt.block_on(nodes[i]->discovery().announcements().announce(request)));
    }
  }
  void TearDown() override {
    client.reset();
    for (auto& h : handles) h.close();
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) rt.block_on((*it)->shutdown());
  }

  Result<std::shared_ptr<OrgClient>, OrgError> bind() {
    const auto id = caller->identity().entity_id();
    auto creds = OrgCredentials::verify(org.cert(id), org.dispatcher(id), {}, {});
    if (!creds) return fail(creds.error());
    return OrgClient::bind(caller, std::move(*creds));
  }
  org::EntityId entity_of(int i) const { return nodes[i]->identity().entity_id(); }
  // Both providers are in the caller's private listing.
  bool both_listed() {
    return org::testing::eventually([&] {
      auto view = client->planning().discover(org::capability_id("svc"), {});
      if (!view) return false;
      auto listed = [&](int i) {
        return std::any_of(view->same_org.begin(), view->same_org.end(),
                           [&](const ListedProvider& p) { return p.entity == entity_of(i); });
      };
      return listed(1) && listed(2);
    });
  }
  // Plans until the call goes to `want` (sensing settles in the background).
  bool plans_to(int want) {
    std::string last;
    const bool ok = org::testing::eventually([&] {
      auto intent = client->prepare_call("svc", 0);
      last = intent ? "planned " + intent->plan.entity.to_hex() : intent.error().message;
      return intent && intent->plan.entity == entity_of(want);
    });
    if (!ok) ADD_FAILURE() << "last plan: " << last;
    return ok;
  }

  ::orv::testing::TempDir tmp;
  TestOrg org;
  TestRuntime rt;
  SecretKey32 psk = random_psk();
  std::vector<EntityKeypair> keys;
  std::vector<std::shared_ptr<mesh::MeshNode>> nodes;
  std::shared_ptr<mesh::MeshNode> caller;
  int low = 1, high = 2;
  std::map<int, std::shared_ptr<SwitchSensor>> sensors;
  std::vector<mesh::ServeHandle> handles;
  // Calls each node's handler took.
  std::shared_ptr<std::array<std::atomic<int>, 3>> hits = std::make_shared<std::array<std::atomic<int>, 3>>();
  std::shared_ptr<OrgClient> client;
};

TEST_F(SensedOrgCalls, ReadingsRankTheProvidersAndADegradedOneGoesLast) {
  auto bound = bind();
  ASSERT_TRUE(bound) << bound.error().message;
  client = *bound;
  ASSERT_TRUE(client->sensed());
  ASSERT_TRUE(both_listed());
  // The higher entity answers at once, the lower one reports ten seconds'
  // delay: the call goes to the higher.
  sensors[low]->delay_ms = 10'000;
  auto& org_sensing = caller->sensing()->org();
  // Both providers' readings are in before the order is judged: the higher
  // entity's reading alone would rank it first as well. Planning starts the
  // leases that bring them.
  ASSERT_TRUE(org::testing::eventually([&] {
    (void)client->prepare_call("svc", 0);
    return org_sensing.readings() >= 2;
  }));
  ASSERT_TRUE(plans_to(high));
  const mesh::MeshRpc rpc(caller);
  auto reply = rt.block_on(org_call(*client, rpc, "svc", {}));
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ((*hits)[high].load(), 1);
  EXPECT_EQ((*hits)[low].load(), 0);
  // Each provider was leased once.
  EXPECT_GE(org_sensing.counters().leases_started.load(), 2u);

  // Degraded, the higher entity is deferred behind the slow one.
  sensors[high]->degraded = true;
  ASSERT_TRUE(plans_to(low));
  // Reads are cached: adoptions stay far below the plans made.
  EXPECT_LT(client->sensing_cache()->adoptions(), 40u);

  // Closing the client gives its leases back.
  const uint64_t withdrawn = org_sensing.counters().leases_withdrawn.load();
  client->close();
  EXPECT_FALSE(client->sensed());
  EXPECT_GE(org_sensing.counters().leases_withdrawn.load(), withdrawn + 2);
}

// The caller holds the capability itself (a provider relays the caller's
// own org-scoped record back to it): its lease on itself is answered by its
// own sensor, and that reading is kept beside the providers'. The caller is
// still never called: a node has no session with itself.
TEST_F(SensedOrgCalls, ALeaseOnItselfIsServedByTheNodesOwnSensor) {
  auto own = std::make_shared<SwitchSensor>();
  caller->sensing()->set_provider(own);
  auto owner = org::OrgOwnerState::load((tmp / "node0").string(), caller->identity().entity_id());
  ASSERT_TRUE(owner) << owner.error().message;
  behavior::CapabilitySet set;
  set.insert_parsed("orvrpc:svc");
  auto record = org::OrgScopedAnnouncement::sign(
      keys[0], org.id(), org.cert(caller->identity().entity_id()), (*owner)->audience.discovery_id, org::Digest32{},
      (*owner)->audience.sealing_key, 1, unix_now_ns() / 1'000'000'000ULL + 600, org::encode_compact(set));
  ASSERT_TRUE(record);
  std::vector<uint8_t> frame{1, 1};
  const auto bytes = record->encode_frame();
  frame.insert(frame.end(), bytes.begin(), bytes.end());
  rt.block_on([](mesh::MeshNode& from, uint64_t to, std::vector<uint8_t> f) -> asio::awaitable<void> {
    mesh::spawn_peer_send(from, to, mesh::kOrgAnnouncement, mesh::kOrgAnnouncement,
                          wire::SharedBytes::copy_of(std::span<const uint8_t>(f)));
    co_return;
  }(*nodes[1], caller->node_id(), std::move(frame)));

  auto bound = bind();
  ASSERT_TRUE(bound) << bound.error().message;
  client = *bound;
  ASSERT_TRUE(both_listed());
  auto& org_sensing = caller->sensing()->org();
  // Each plan settles the adoption; the self-lease's reading joins the two
  // providers'.
  ASSERT_TRUE(org::testing::eventually([&] {
    (void)client->prepare_call("svc", 0);
    return org_sensing.readings() >= 3;
  })) << "readings " << org_sensing.readings() << ", leases " << org_sensing.counters().leases_started.load();
  EXPECT_GE(caller->sensing()->counters().attestations_signed.load(), 1u);
  auto intent = client->prepare_call("svc", 0);
  ASSERT_TRUE(intent) << intent.error().message;
  EXPECT_NE(intent->plan.entity, caller->identity().entity_id());
}

TEST_F(SensedOrgCalls, WithoutAFamilyToOpenTheBindingWarnsAndPlansUnsensed) {
  auto family = caller->sensing()->org().family_for_testing();
  {
    std::lock_guard lock(family->mu);
    family->member_counter = sensing::OrgSensingFamily::kExhausted;
  }
  ::testing::internal::CaptureStderr();
  auto bound = bind();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(bound) << bound.error().message;
  EXPECT_EQ(err, "WARN: org sensing family unavailable (FamilyUnavailable); this binding plans unsensed\n");
  client = *bound;
  EXPECT_FALSE(client->sensed());
  ASSERT_TRUE(both_listed());
  // Unsensed, whatever the sensors say, the lower entity is called.
  sensors[low]->delay_ms = 10'000;
  ASSERT_TRUE(plans_to(low));
}

// With sensing on but org sensing off, a binding plans unsensed and says
// nothing: the node keeps no org rows to lease.
TEST(OrgSensingSwitch, OffTheBindingPlansUnsensedWithoutAWarning) {
  ::orv::testing::TempDir tmp;
  TestOrg org;
  TestRuntime rt;
  auto key = EntityKeypair::generate();
  org::testing::provision_authority(tmp / "node", org, key.entity_id());
  auto c = test_config(random_psk());
  c.sensing_enabled = true;
  c.identity_seeded = true;
  c.node_authority_dir = (tmp / "node").string();
  auto node = build(rt, c, key);
  const auto id = node->identity().entity_id();
  auto creds = OrgCredentials::verify(org.cert(id), org.dispatcher(id), {}, {});
  ASSERT_TRUE(creds) << creds.error().message;
  ::testing::internal::CaptureStderr();
  auto bound = OrgClient::bind(node, std::move(*creds));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(bound) << bound.error().message;
  EXPECT_EQ(err, "");
  EXPECT_FALSE((*bound)->sensed());
  bound->reset();
  rt.block_on(node->shutdown());
}

}  // namespace
}  // namespace orv::sdk
