// Enrollment between real nodes over UDP on loopback: an operator node
// serves both services, a device node redeems an invite through the
// locator alone, renews, and is told why it is refused.
#include <gtest/gtest.h>

#include <fstream>

#include "common/hex.h"
#include "identity/root_fingerprint.h"
#include "mesh/test_support.h"
#include "sdk/enrollment_client.h"
#include "sdk/enrollment_service.h"
#include "support/temp_dir.h"

namespace orv::sdk {
namespace {

using namespace orv::mesh::testing;
using identity::EntityKeypair;

struct EnrollmentMeshes {
  TestRuntime rt;
  orv::testing::TempDir dir;
  SecretKey32 psk = random_psk();
  EntityKeypair root = EntityKeypair::generate();
  std::shared_ptr<mesh::MeshNode> operator_node;
  std::shared_ptr<OperatorEnrollment> op;
  std::atomic<int64_t> op_clock_offset{0};
  EnrollmentServeHandle handle;
  std::vector<std::shared_ptr<mesh::MeshNode>> devices;

  EnrollmentMeshes() {
    operator_node = build(rt, test_config(psk));
    operator_node->start(rt.runtime());
    OperatorEnrollmentSettings s;
    s.registry_path = dir / "devices.json";
    s.revocations_path = dir / "delegation-revocations.json";
    s.clock = [this] { return identity::unix_now_secs() + op_clock_offset.load(); };
    op = std::make_shared<OperatorEnrollment>(root, s);
    auto served = rt.block_on([](std::shared_ptr<mesh::MeshNode> n, std::shared_ptr<OperatorEnrollment> o)
                                  -> asio::awaitable<Result<EnrollmentServeHandle, rpc::ServeError>> {
      co_return EnrollmentService::serve(n, o, 3600);
    }(operator_node, op));
    if (!served) throw std::runtime_error(served.error().message);
    handle = std::move(*served);
  }
  ~EnrollmentMeshes() {
    handle.stop();
    for (auto& d : devices) rt.block_on(d->shutdown());
    rt.block_on(operator_node->shutdown());
  }
  std::string locator() const {
    auto a = loopback(operator_node);
    return RendezvousLocator{a.to_string(), operator_node->static_public_key(), operator_node->node_id()}.to_string();
  }
  EnrollmentMesh device(std::optional<EntityKeypair> id = EntityKeypair::generate()) {
    auto node = build(rt, test_config(psk));
    node->start(rt.runtime());
    devices.push_back(node);
    return EnrollmentMesh{node, std::move(id)};
  }
  Result<identity::DelegationChain, EnrollError> enroll(const EnrollmentMesh& m, std::string invite) {
    return rt.block_on(EnrollmentClient::enroll(m, std::move(invite), "dev", {"edge"}));
  }
};

TEST(EnrollmentOverMesh, DeviceEnrollsRenewsAndAUsedInviteIsRefused) {
  EnrollmentMeshes m;
  auto device = m.device();
  const std::string invite = m.op->mint_invite(600, m.locator()).encode();
  auto chain = m.enroll(device, invite);
  ASSERT_TRUE(chain) << chain.error().message;
  EXPECT_TRUE(chain->verify(device.identity->entity_id(), m.root.entity_id(), nullptr, 0, identity::unix_now_secs()));
  // Both sides show one fingerprint.
  EXPECT_EQ(identity::root_fingerprint(InviteToken::decode(invite)->root), m.op->root_fingerprint());
  auto devices = DeviceRegistry::load(m.dir / "devices.json");
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ(devices->begin()->second.name, "dev");
  EXPECT_EQ(devices->begin()->second.tags, std::vector<std::string>{"edge"});

  // The same device node again: its session to the operator is reused.
  auto second_device = EnrollmentMesh{device.node, EntityKeypair::generate()};
  auto reused = m.enroll(second_device, m.op->mint_invite(600, m.locator()).encode());
  ASSERT_TRUE(reused) << reused.error().message;

  auto again = m.enroll(m.device(), invite);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, EnrollErrorKind::Delegation);
  EXPECT_EQ(again.error().message, "enrollment rejected (code 2): no outstanding invite matches this request");

  // The operator's clock runs a little ahead, so the fresh grant ends later.
  m.op_clock_offset = 5;
  auto renewed = m.rt.block_on(EnrollmentClient::renew(device, m.locator(), *chain));
  ASSERT_TRUE(renewed) << renewed.error().message;
  EXPECT_GT(renewed->expires_at(), chain->expires_at());
  EXPECT_EQ(renewed->leaf(), device.identity->entity_id());
}

TEST(EnrollmentOverMesh, RawBodiesGetCodedOutcomes) {
  EnrollmentMeshes m;
  auto device = m.device();
  auto locator = *RendezvousLocator::parse(m.locator());
  ASSERT_TRUE(m.rt.block_on(device.connect_peer_addr(locator.address, locator.static_key, locator.node_id)));
  for (std::string_view service : {kEnrollService, kRenewService}) {
    auto reply = m.rt.block_on(MeshRpcClient::call_bytes(device.node, locator.node_id, std::string(service), {}));
    ASSERT_TRUE(reply) << reply.error().message;
    auto outcome = JoinOutcome::from_bytes(*reply);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(std::get<JoinOutcome::Rejected>(outcome->value),
              (JoinOutcome::Rejected{1, "malformed join request: truncated"}))
        << service;
  }
  // A revoked device hears code 7.
  auto revoked = EntityKeypair::generate();
  {
    std::ofstream(m.dir / "delegation-revocations.json")
        << "{\"floors\": [{\"issuer\": \"" << revoked.entity_id().to_hex() << "\", \"generation\": 1}]}";
  }
  auto r = m.enroll(m.device(revoked), m.op->mint_invite(600, m.locator()).encode());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "enrollment rejected (code 7): enrollment denied by the operator");
}

TEST(EnrollmentOverMesh, ClientFailuresBeforeAndAtTheCall) {
  EnrollmentMeshes m;
  const std::string invite = m.op->mint_invite(600, m.locator()).encode();
  struct Case {
    std::string what;
    EnrollmentMesh mesh;
    std::string invite;
    std::string message;
  };
  auto bad_locator = m.op->mint_invite(600, "127.0.0.1:1|00|1").encode();
  auto bad_address = m.op->mint_invite(600, "nowhere|" + std::string(64, '0') + "|1").encode();
  const std::vector<Case> cases = {
      {"bad invite", m.device(), "orv-invite:", "invalid invite string: malformed invite token: truncated"},
      {"no identity", m.device(std::nullopt), invite,
       "this mesh has no device identity to enroll (build it with an identity)"},
      {"bad locator", m.device(), bad_locator, "enrollment transport failed: malformed rendezvous locator"},
      {"bad address", m.device(), bad_address,
       "enrollment transport failed: connect: invalid configuration: invalid relay address: "},
  };
  for (const Case& c : cases) {
    auto r = m.enroll(c.mesh, c.invite);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().message.starts_with(c.message)) << c.what << ": " << r.error().message;
  }
  // An invalid invite is reported before a missing identity.
  auto both = m.enroll(m.device(std::nullopt), "nonsense");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().kind, EnrollErrorKind::InvalidInvite);
}

TEST(RendezvousLocatorTest, Pieces) {
  const std::string key(64, 'a');
  auto ok = RendezvousLocator::parse("127.0.0.1:9|" + key + "|+42");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->node_id, 42u);
  EXPECT_EQ(RendezvousLocator::parse("127.0.0.1:9|" + std::string(64, 'A') + "|42")->static_key, ok->static_key);
  EXPECT_EQ(RendezvousLocator::parse("a|" + key + "|18446744073709551615")->node_id, UINT64_MAX);
  for (std::string bad : {"a|" + key.substr(1) + "|1", "a|" + key + "a|1", "a|" + key + "|1|x", "|" + key + "|1",
                          "a|" + key + "|+", "a|" + key + "|-1", "a|" + key + "|18446744073709551616", "a|" + key,
                          "a|" + key + "|", "a|" + key + "|1x", "a|" + key + "|++1"}) {
    EXPECT_FALSE(RendezvousLocator::parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace orv::sdk
