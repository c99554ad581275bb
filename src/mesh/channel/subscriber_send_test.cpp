// What a subscriber send puts in the packet header, read back by a raw peer
// that holds the session keys: the channel's low hash bits at offset 10 and
// the publisher's origin hash at offset 48; control sends leave both zero.
// And the receiving side of the subnet control stream: its facts are
// applied as they arrive, and still delivered. A sent packet stamps the
// session's last activity.
#include <gtest/gtest.h>

#include "mesh/channel/channel_ops.h"
#include "mesh/test_support.h"
#include "subnet/test_support.h"
#include "wire/channel_name.h"

namespace orv::mesh {
namespace {

using namespace std::chrono_literals;
using namespace testing;

std::optional<wire::PacketHeader> next_header(TestPeer& peer, uint16_t subprotocol) {
  const auto end = std::chrono::steady_clock::now() + 3000ms;
  while (std::chrono::steady_clock::now() < end) {
    auto got = peer.socket().recv(20ms);
    if (!got) continue;
    auto opened = peer.open(got->first);
    if (opened && opened->first.subprotocol == subprotocol) return opened->first;
  }
  return std::nullopt;
}

TEST(MeshSubscriberSend, HeaderCarriesChannelAndOrigin) {
  NodeWithPeer fixture;
  auto& [rt, psk, node, peer] = fixture;
  struct Case {
    uint64_t channel_hash;
    bool reliable;
  };
  for (const Case& c : {Case{0x1122334455667788ull, false}, Case{0xFFFFull, true}, Case{0x10000ull, false}}) {
    std::vector<wire::SharedBytes> events{wire::SharedBytes::copy_of(bytes_of("hello"))};
    auto sent = rt.block_on(send_to_subscriber(*node, std::move(events), peer.node_id(), c.channel_hash, 0x77,
                                               c.reliable));
    ASSERT_TRUE(sent) << sent.error().to_string();
    auto h = next_header(peer, kStreamData);
    ASSERT_TRUE(h) << std::hex << c.channel_hash;
    EXPECT_EQ(h->reserved_10, uint16_t(c.channel_hash & 0xFFFF)) << std::hex << c.channel_hash;
    EXPECT_EQ(h->reserved_48, node->identity().origin_hash());
    EXPECT_EQ(h->stream_id, 0x77u);
    EXPECT_EQ(h->flags & wire::FLAG_RELIABLE, c.reliable ? wire::FLAG_RELIABLE : 0);
  }
  // A control send after them on the same session's builders: both zero.
  auto control = rt.block_on(node->sessions().send_to_peer(peer.node_id(), 0x0C00, wire::SharedBytes::copy_of(bytes_of("x"))));
  ASSERT_TRUE(control);
  auto h = next_header(peer, 0x0C00);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->reserved_10, 0u);
  EXPECT_EQ(h->reserved_48, 0u);
}

TEST(MeshSubscriberSend, ADirectSubscriberIsSentToAtItsOwnAddressWhateverTheRouteTableSays) {
  NodeWithPeer fixture;
  auto& [rt, psk, node, peer] = fixture;
  // The route table's best hop to the subscriber is another node's address.
  // A packet sealed for the subscriber's session and sent there bare would
  // reach someone who cannot open it and has no reason to pass it on.
  TestPeer elsewhere;
  node->sessions().routes().set_neighbour_route(peer.node_id(), PeerEndpoint::direct(elsewhere.addr()),
                                                elsewhere.node_id());
  ASSERT_EQ(node->sessions().routes().best(peer.node_id())->next_hop, PeerEndpoint::direct(elsewhere.addr()));
  std::vector<wire::SharedBytes> events{wire::SharedBytes::copy_of(bytes_of("to you"))};
  auto sent = rt.block_on(send_to_subscriber(*node, std::move(events), peer.node_id(), 0x1234, 0x77, false));
  ASSERT_TRUE(sent) << sent.error().to_string();
  auto h = next_header(peer, kStreamData);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->stream_id, 0x77u);
  EXPECT_FALSE(elsewhere.socket().recv(100ms));
}

// The session's last activity moves with what goes out on it: time-out and
// reuse checks read it. A send refused before anything left leaves it be.
TEST(MeshSubscriberSend, ASentPacketStampsTheSessionsLastActivity) {
  NodeWithPeer fixture;
  auto& [rt, psk, node, peer] = fixture;
  auto session = node->sessions().session_of(peer.node_id());
  ASSERT_TRUE(session);
  struct Case {
    size_t event_bytes;
    bool sent;
  };
  for (const Case& c : {Case{8105, false}, Case{5, true}}) {
    session->last_activity.store(1);
    std::vector<wire::SharedBytes> events{wire::SharedBytes::copy_of(std::vector<uint8_t>(c.event_bytes, 0x41))};
    auto sent = rt.block_on(send_to_subscriber(*node, std::move(events), peer.node_id(), 0x1234, 0x77, false));
    ASSERT_EQ(bool(sent), c.sent) << c.event_bytes;
    if (c.sent) {
      EXPECT_GT(session->last_activity.load(), 1u);
    } else {
      EXPECT_EQ(session->last_activity.load(), 1u);
    }
  }
}

TEST(MeshSubscriberSend, ControlStreamFactsAreAppliedAndStillDelivered) {
  TestRuntime rt;
  const auto psk = random_psk();
  subnet::testing::TestKey root;
  const subnet::Key32 authority = subnet::testing::key_of(0x52);
  auto ca = test_config(psk);
  ca.subnet_authorities = {subnet::testing::authority_of(authority, {&root})};
  ca.subnet_control_channel = "subnet/control";
  auto a = build(rt, ca);
  auto b = build(rt, test_config(psk));
  pair_up(rt, b, a);
  a->start(rt.runtime());
  b->start(rt.runtime());
  auto fact = [&](uint64_t sequence) {
    subnet::SubnetFloor floor;
    floor.head.authority = authority;
    floor.head.scope = *subnet::SubnetId::parse("1");
    floor.floor = 2 + sequence;
    floor.sequence = sequence;
    return subnet::testing::fact_bytes(subnet::testing::signed_fact(floor, root));
  };
  auto send_and_wait = [&](const std::vector<uint8_t>& bytes, uint64_t stream) {
    std::vector<wire::SharedBytes> events{wire::SharedBytes::copy_of(std::span<const uint8_t>(bytes))};
    ASSERT_TRUE(rt.block_on(send_to_subscriber(*b, std::move(events), a->node_id(), 0, stream, false)));
    const uint16_t shard = uint16_t(stream % a->num_shards());
    std::vector<ShardEvent> got;
    ASSERT_TRUE(eventually([&] {
      for (auto& e : a->receive().poll_shard(shard, 10).events) got.push_back(std::move(e));
      return !got.empty();
    }, 3000ms));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), got[0].payload.data(), got[0].payload.data() + got[0].payload.size()));
  };
  // On another stream: delivered, not applied (applying it here succeeds).
  const auto first = fact(1);
  send_and_wait(first, 0x99);
  auto applied = a->org().apply_control_fact(first);
  ASSERT_TRUE(applied);
  EXPECT_TRUE(applied->applied);
  // On the control stream: delivered and already applied.
  const auto second = fact(2);
  send_and_wait(second, *a->subnet_control_channel_id());
  applied = a->org().apply_control_fact(second);
  ASSERT_TRUE(applied);
  EXPECT_FALSE(applied->applied);
  rt.block_on(b->shutdown());
  rt.block_on(a->shutdown());
}

}  // namespace
}  // namespace orv::mesh
