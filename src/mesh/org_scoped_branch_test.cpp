// The 0x0C04 branch of a real node between two peers on loopback: a frame
// its author sends at hop 0 reaches the other peer at hop 1 and is handed
// to the org layer once.
#include <gtest/gtest.h>

#include "identity/entity_keypair.h"
#include "mesh/mesh_node.h"
#include "mesh/org_scoped_branch.h"
#include "mesh/test_support.h"
#include "org/test_support.h"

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
  node->set_subprotocol_handler(kOrgAnnouncement, branch);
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

}  // namespace
}  // namespace orv::mesh
