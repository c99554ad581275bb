// The 0x0C04 branch of a real node between two peers on loopback: a frame
// its author sends at hop 0 reaches the other peer at hop 1 and is handed
// to the org layer once.
#include <gtest/gtest.h>

#include "identity/entity_keypair.h"
#include "mesh/mesh_node.h"
#include "mesh/org/org_scoped_branch.h"
#include "mesh/test_support.h"
#include "org/authority_install.h"
#include "org/capability_body.h"
#include "org/test_support.h"
#include "support/temp_dir.h"

namespace orv::mesh {
namespace {

using namespace testing;
using org::testing::kNow;
using identity::EntityId;

std::vector<uint8_t> scoped_frame(const org::testing::TestOrg& o, const org::testing::TestMember& m, uint8_t hop) {
  org::OrgScopedAnnouncement a;
  a.signer = m.id();
  a.owner_org = o.id();
  a.owner_cert = o.cert(m.id());
  a.version = 1;
  a.expires_at = kNow + 600;
  a.ciphertext.assign(272, 6);
  a.signature = m.key->sign(a.signing_payload());
  std::vector<uint8_t> out{1, hop};
  auto record = a.encode_frame();
  out.insert(out.end(), record.begin(), record.end());
  return out;
}

TEST(OrgScopedBranch, AnAuthorsFrameIsRelayedOneHopFurtherAndAppliedOnce) {
  TestRuntime rt;
  const SecretKey32 psk = random_psk();
  auto node = build(rt, test_config(psk));
  org::testing::TestOrg org;
  org::testing::TestMember author;
  TestPeer from(identity::derive_node_id(author.id()));
  TestPeer to;
  accept_test_peer(rt, node, from, psk);
  accept_test_peer(rt, node, to, psk);
  node->start(rt.runtime());

  std::mutex mu;
  std::vector<uint64_t> applied_from;
  auto branch = std::make_shared<OrgScopedBranch>(node, Clock::system());
  node->receive().set_subprotocol_handler(kOrgAnnouncement, branch);
  std::vector<EntityId> signers;
  branch->set_apply([&](const org::OrgScopedAnnouncement& record, uint64_t sender) {
    std::lock_guard lock(mu);
    signers.push_back(record.signer);
    applied_from.push_back(sender);
    return true;
  });

  const auto frame = scoped_frame(org, author, 0);
  from.socket().send_to(from.packet(kOrgAnnouncement, kOrgAnnouncement, 0, {frame}), loopback(node));
  auto relayed = to.next_message(kOrgAnnouncement);
  ASSERT_TRUE(relayed && relayed->size() == 1);
  auto copy = (*relayed)[0].span();
  ASSERT_EQ(copy.size(), frame.size());
  EXPECT_EQ(copy[1], 1);
  EXPECT_TRUE(std::equal(copy.begin() + 2, copy.end(), frame.begin() + 2));

  // The same copy again, and the relayed copy coming back, change nothing.
  from.socket().send_to(from.packet(kOrgAnnouncement, kOrgAnnouncement, 1, {frame}), loopback(node));
  to.socket().send_to(to.packet(kOrgAnnouncement, kOrgAnnouncement, 0, {std::vector<uint8_t>(copy.begin(), copy.end())}),
                      loopback(node));
  // A frame signed by someone else at hop 0 is the sender's forgery.
  org::testing::TestMember other;
  to.socket().send_to(to.packet(kOrgAnnouncement, kOrgAnnouncement, 1, {scoped_frame(org, other, 0)}), loopback(node));
  // A marker after them: once it is through, so are they.
  to.socket().send_to(to.packet(kOrgAnnouncement, kOrgAnnouncement, 2, {scoped_frame(org, other, 1)}), loopback(node));
  auto marker = from.next_message(kOrgAnnouncement);
  ASSERT_TRUE(marker && marker->size() == 1);
  EXPECT_EQ((*marker)[0].span()[1], 2);
  // The relay goes out before the record is applied.
  EXPECT_TRUE(org::testing::eventually([&] {
    std::lock_guard lock(mu);
    return applied_from.size() == 2;
  }));
  branch->set_apply(nullptr);  // what it captured goes before the node
  std::lock_guard lock(mu);
  EXPECT_EQ(applied_from, (std::vector<uint64_t>{from.node_id(), to.node_id()}));
  EXPECT_EQ(signers, (std::vector<EntityId>{author.id(), other.id()}));
  EXPECT_EQ(branch->replay().size(), 2u);
}

// The relay skips a peer cut off from this node; the others get their copy.
TEST(OrgScopedBranch, ARelayedFrameSkipsAPartitionedPeer) {
  TestRuntime rt;
  const SecretKey32 psk = random_psk();
  auto node = build(rt, test_config(psk));
  org::testing::TestOrg org;
  org::testing::TestMember author;
  TestPeer from(identity::derive_node_id(author.id()));
  TestPeer to;
  TestPeer cut;
  accept_test_peer(rt, node, from, psk);
  accept_test_peer(rt, node, to, psk);
  accept_test_peer(rt, node, cut, psk);
  node->start(rt.runtime());
  auto branch = std::make_shared<OrgScopedBranch>(node, Clock::system());
  node->receive().set_subprotocol_handler(kOrgAnnouncement, branch);
  branch->set_apply([](const org::OrgScopedAnnouncement&, uint64_t) { return true; });
  const auto endpoint = node->sessions().endpoint_of(cut.node_id());
  ASSERT_TRUE(endpoint);
  node->sessions().block_endpoint(*endpoint);

  const auto frame = scoped_frame(org, author, 0);
  from.socket().send_to(from.packet(kOrgAnnouncement, kOrgAnnouncement, 0, {frame}), loopback(node));
  auto relayed = to.next_message(kOrgAnnouncement);
  ASSERT_TRUE(relayed && relayed->size() == 1);
  EXPECT_FALSE(cut.next_message(kOrgAnnouncement, 500ms));
  branch->set_apply(nullptr);
}

}  // namespace
}  // namespace orv::mesh

namespace orv::mesh {
namespace {

// A node with an installed org: an owner-audience announcement from a
// member of that org, relayed to it, lands in its route table.
TEST(OrgScopedBranch, ANodeWithAnOrgRoutesWhatItsMembersAnnounce) {
  TestRuntime rt;
  const SecretKey32 psk = random_psk();
  orv::testing::TempDir tmp;
  const auto dir = tmp / "authority";
  org::testing::TestOrg org;
  auto identity = identity::EntityKeypair::generate();
  org::testing::provision_authority(dir, org, identity.entity_id());
  auto owner = org::OrgOwnerState::load(dir.string(), identity.entity_id());
  ASSERT_TRUE(owner) << owner.error().message;
  MeshConfig config = test_config(psk);
  config.node_authority_dir = dir.string();
  const auto self = identity.entity_id();
  auto node = build(rt, config, std::move(identity));  // builds and runs its own routing host
  // A branch whose host the test can read, on the same authority.
  org::OrgAuthoritySlots slots;
  auto calls = org::call_registry_for_node(0x7400);
  ASSERT_TRUE(org::install_org_authority(slots, *calls, *owner));
  auto branch = std::make_shared<OrgScopedBranch>(node, Clock::system());
  branch->host_routing(std::make_shared<OrgRoutingHost>(self, &slots, Clock::system()));
  node->receive().set_subprotocol_handler(kOrgAnnouncement, branch);

  org::testing::TestMember author;
  TestPeer relay;  // the frame reaches the node one hop from its author
  accept_test_peer(rt, node, relay, psk);
  node->start(rt.runtime());

  behavior::CapabilitySet set;
  set.insert_parsed("orvrpc:svc");
  const auto body = org::encode_compact(set);
  const auto now = unix_now_ns() / 1'000'000'000ULL;
  auto record = org::OrgScopedAnnouncement::sign(*author.key, org.id(), org.cert(author.id()),
                                                 (*owner)->audience.discovery_id, org::Digest32{},
                                                 (*owner)->audience.sealing_key, 1, now + 600, body);
  ASSERT_TRUE(record);
  std::vector<uint8_t> frame{1, 1};
  const auto bytes = record->encode_frame();
  frame.insert(frame.end(), bytes.begin(), bytes.end());
  relay.socket().send_to(relay.packet(kOrgAnnouncement, kOrgAnnouncement, 0, {frame}), loopback(node));

  const auto row = org::org_audience_row(1, org.id().span(), (*owner)->audience.discovery_id, org::capability_id("svc"));
  ASSERT_TRUE(org::testing::eventually([&] { return branch->routing()->table().route(row) != nullptr; }));
  const auto route = branch->routing()->table().route(row);
  ASSERT_EQ(route->members.size(), 1u);
  EXPECT_EQ(route->members[0].member, author.id());
  EXPECT_EQ(route->members[0].expiry, now + 600);
  EXPECT_EQ(branch->routing()->status()->state, org::OrgRoutingStatus::State::Ready);
  // Shutdown waits for the routing threads.
  rt.block_on(node->shutdown());
  EXPECT_EQ(branch->routing()->status()->state, org::OrgRoutingStatus::State::Stopped);
  EXPECT_EQ(branch->routing()->table().current_epoch(), std::nullopt);
  node->receive().set_subprotocol_handler(kOrgAnnouncement, nullptr);  // nothing reaches the slots once they go
}

}  // namespace
}  // namespace orv::mesh
