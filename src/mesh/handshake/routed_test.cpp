// Routed handshakes answered by a started node: one answer per message 1,
// the supersession rules (replays, silent and busy sessions, another
// neighbour), the roll-back of an answer that cannot leave, the greeting,
// and a routed connect of the node's own that the peer's simultaneous
// message 1 must not abort.
#include <gtest/gtest.h>

#include <thread>

#include "mesh/discovery/announce.h"
#include "mesh/test_support.h"
#include "mesh/traversal/traversal.h"
#include "wire/cached_clock.h"

namespace orv::mesh {
namespace {

using namespace testing;

class Routed : public ::testing::Test, protected OneNode {
 protected:
  void SetUp() override {
    config = test_config(psk);
    node = build(rt, config);
    node->start(rt.runtime());
    to = loopback(node);
  }
  void TearDown() override { shut_down(); }

};

TEST_F(Routed, OneMessageTwiceGivesOneSessionAndOneAnswer) {
  TestPeer peer;
  auto m1 = peer.routed_handshake(*node, psk);
  peer.socket().send_to(m1, to);
  ASSERT_TRUE(peer.finish_routed());
  peer.socket().send_to(m1, to);
  EXPECT_FALSE(peer.socket().recv(300ms).has_value() &&
               node->counters().sessions_registered.load() > 1);
  EXPECT_EQ(node->counters().sessions_registered.load(), 1u);
  EXPECT_EQ(node->counters().routed_registrations_refused.load(), 1u);
  EXPECT_EQ(node->sessions().session_id_of(peer.node_id()), peer.session_id());
  auto entry = node->sessions().peer(peer.node_id());
  ASSERT_TRUE(entry);
  EXPECT_FALSE(entry->path.is_direct());
  EXPECT_FALSE(entry->path.forwarded);
  EXPECT_EQ(node->sessions().routes().best(peer.node_id())->next_hop, PeerEndpoint::direct(peer.addr()));
}

TEST_F(Routed, PayloadMustNameTheSource) {
  TestPeer peer;
  uint8_t other[8];
  le::put64(other, peer.node_id() + 1);  // another low 32 bits
  auto d = peer.start_handshake(*node, psk, other);
  RouteHeader h;
  h.source = uint32_t(peer.node_id());
  h.destination = node->node_id();
  peer.socket().send_to(route_wrapped(h, d), to);
  // A 31-byte message 1 is dropped as well.
  std::vector<uint8_t> short_msg(31, 1);
  peer.socket().send_to(route_wrapped(h, handshake_datagram(short_msg)), to);
  EXPECT_FALSE(peer.finish_routed(400ms));
  EXPECT_EQ(node->sessions().peer_count(), 0u);
}

TEST_F(Routed, ReplayedMessageOneDoesNotDisplaceAUsedSession) {
  TestPeer first;
  auto old_m1 = first.routed_handshake(*node, psk);
  first.socket().send_to(old_m1, to);
  ASSERT_TRUE(first.finish_routed());
  // The same peer re-handshakes through the same neighbour (its socket):
  // the first session never carried traffic, so it is replaced.
  TestPeer second(first.node_id());
  auto& sock = first.socket();
  sock.send_to(second.routed_handshake(*node, psk), to);
  ASSERT_TRUE(eventually([&] { return node->counters().sessions_registered.load() == 2; }));
  // Read the answer on the first peer's socket (the reply address).
  auto answer = sock.recv(2000ms);
  ASSERT_TRUE(answer);
  ASSERT_TRUE(second.finish_handshake(std::span<const uint8_t>(answer->first).subspan(kRouteHeaderLen + 68)));
  // Authenticated traffic on the new session.
  sock.send_to(second.packet(kStreamData, 0, 0, {bytes_of("live")}), to);
  ASSERT_TRUE(eventually([&] { return node->receive().shard_queues().queued(0) == 1; }));
  // An old message 1 replayed now changes nothing: no handshake answer comes
  // (the stream's acknowledgement of the traffic above may).
  sock.send_to(old_m1, to);
  const auto until = std::chrono::steady_clock::now() + 300ms;
  while (std::chrono::steady_clock::now() < until) {
    auto got = sock.recv(50ms);
    if (!got) continue;
    const auto& b = got->first;
    const size_t at = (b.size() > 1 && b[0] == 'R') ? kRouteHeaderLen : 0;
    EXPECT_FALSE(b.size() > at + 3 && (b[at + 3] & wire::FLAG_HANDSHAKE)) << "a handshake answer";
  }
  EXPECT_EQ(node->sessions().session_id_of(first.node_id()), second.session_id());
}

TEST_F(Routed, AnotherNeighbourWaitsForTheIdleLimit) {
  rt.block_on(node->shutdown());
  config.address_change_idle_limit = 400ms;
  node = build(rt, config);
  node->start(rt.runtime());
  to = loopback(node);
  TestPeer via_a;
  via_a.socket().send_to(via_a.routed_handshake(*node, psk), to);
  ASSERT_TRUE(via_a.finish_routed());
  via_a.socket().send_to(via_a.packet(kStreamData, 0, 0, {bytes_of("x")}), to);
  ASSERT_TRUE(eventually([&] { return node->counters().packets_opened.load() == 1; }));
  TestPeer via_b(via_a.node_id());
  via_b.socket().send_to(via_b.routed_handshake(*node, psk), to);
  EXPECT_FALSE(via_b.finish_routed(200ms));
  std::this_thread::sleep_for(400ms);
  via_b.socket().send_to(via_b.routed_handshake(*node, psk), to);
  EXPECT_TRUE(via_b.finish_routed());
  EXPECT_EQ(node->sessions().session_id_of(via_a.node_id()), via_b.session_id());
}

// A peer that had a direct session re-handshakes routed from the same
// address: the new path is routed, so the address no longer names the
// peer as a direct one and the routes through it as a neighbour go, as
// when this node makes a routed session over a direct one itself.
TEST_F(Routed, ARoutedSessionOverADirectOneAtTheSameAddressLeavesTheAddressUnnamed) {
  TestPeer peer;
  const PeerEndpoint at = PeerEndpoint::direct(peer.addr());
  const auto keys = local_session_keys(*node, psk, wire::generate_static_keypair(), peer.node_id());
  ASSERT_TRUE(node->sessions().register_session(peer.node_id(), PeerPath::direct(at), keys, std::nullopt));
  ASSERT_EQ(node->sessions().peer_at(at), peer.node_id());
  ASSERT_TRUE(node->sessions().routes().entry(peer.node_id())->neighbour_route);
  peer.socket().send_to(peer.routed_handshake(*node, psk), to);
  ASSERT_TRUE(peer.finish_routed());
  ASSERT_TRUE(eventually([&] { return node->sessions().session_id_of(peer.node_id()) == peer.session_id(); }));
  EXPECT_FALSE(node->sessions().peer(peer.node_id())->path.is_direct());
  EXPECT_EQ(node->sessions().peer_at(at), std::nullopt);
  const auto route = node->sessions().routes().entry(peer.node_id());
  ASSERT_TRUE(route);
  EXPECT_FALSE(route->neighbour_route);
  ASSERT_TRUE(route->explicit_route);
  EXPECT_EQ(route->explicit_route->next_hop, at);
  EXPECT_EQ(node->sessions().peer_of_session(keys.session_id), std::nullopt);
}

TEST_F(Routed, AnAnswerThatCannotLeaveIsRolledBack) {
  TestPeer peer;
  // The best route to the initiator leads to an address the IPv4 socket
  // cannot send to.
  node->sessions().routes().set_neighbour_route(peer.node_id(), PeerEndpoint::direct(*SocketAddr::parse("[::1]:9")),
                                     peer.node_id());
  peer.socket().send_to(peer.routed_handshake(*node, psk), to);
  EXPECT_FALSE(peer.finish_routed(500ms));
  ASSERT_TRUE(eventually([&] { return node->counters().sessions_registered.load() == 1 && node->sessions().peer_count() == 0; }));
  // Without that route the next message 1 is handled as new.
  rt.block_on(node->shutdown());
  node = build(rt, config);
  node->start(rt.runtime());
  peer.socket().send_to(peer.routed_handshake(*node, psk), loopback(node));
  EXPECT_TRUE(peer.finish_routed());
}

TEST_F(Routed, GreetingCatchesThePeerUp) {
  const uint64_t other = 0x42;
  auto& relayed = node->discovery().announcements().relayed();
  relayed.offer(other, {"{\"node\":\"other\"}", 1, wire::cached_unix_nanos(), 300});
  relayed.offer(0x43, {"{\"node\":\"expired\"}", 1, wire::cached_unix_nanos() - 400'000'000'000ULL, 300});
  TestPeer peer;
  relayed.offer(peer.node_id(), {"{\"node\":\"self\"}", 1, wire::cached_unix_nanos(), 300});
  peer.socket().send_to(peer.routed_handshake(*node, psk), to);
  ASSERT_TRUE(peer.finish_routed());
  auto first = peer.next_message(kAnnouncement);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0], wire::SharedBytes::copy_of("{\"node\":\"other\"}"));
  auto second = peer.next_message(kAnnouncement, 4000ms);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)[0], wire::SharedBytes::copy_of("{\"node\":\"other\"}"));
  EXPECT_FALSE(peer.next_message(kAnnouncement, 500ms));
}

// A reflex request is answered with the address the session sends to: the
// peer's own on a direct path, the next hop on a routed one, also when the
// handshake that made it crossed a forwarder (here the next hop is the
// peer's own socket either way).
TEST_F(Routed, AReflexRequestIsAnsweredWithTheAddressTheSessionSendsTo) {
  for (uint8_t hops : {uint8_t(0), uint8_t(1)}) {
    SCOPED_TRACE(int(hops));
    TestPeer peer;
    peer.socket().send_to(peer.routed_handshake(*node, psk, hops), to);
    ASSERT_TRUE(peer.finish_routed());
    ASSERT_TRUE(eventually([&] { return node->sessions().session_id_of(peer.node_id()) == peer.session_id(); }));
    EXPECT_EQ(node->sessions().peer(peer.node_id())->path.forwarded, hops != 0);
    RouteHeader h;
    h.hops = hops;
    h.source = uint32_t(peer.node_id());
    h.destination = node->node_id();
    const auto request = peer.packet(kReflexProbe, kReflexProbe, 0, {{}});
    peer.socket().send_to(route_wrapped(h, request), to);
    auto answer = peer.next_message(kReflexProbe, 3000ms);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->size(), 1u);
    EXPECT_EQ((*answer)[0], wire::SharedBytes::copy_of(wire_addr_bytes(peer.addr())));
  }
}

TEST_F(Routed, SimultaneousMessageOneDoesNotAbortOurConnect) {
  TestPeer peer;
  // This node waits for a routed answer from the peer (as a routed connect
  // does); the peer's own message 1 arrives meanwhile and is answered.
  auto responder = wire::generate_static_keypair();
  const auto prologue = handshake_prologue(node->node_id(), peer.node_id());
  auto init = wire::NoiseHandshake::build_initiator(psk.span(), responder.public_key, prologue);
  ASSERT_TRUE(init);
  auto our_m1 = init->write_message({});
  ASSERT_TRUE(our_m1);
  auto answer = node->handshakes().expect_routed_answer(uint32_t(peer.node_id()), std::move(*init));
  peer.socket().send_to(peer.routed_handshake(*node, psk), to);
  EXPECT_TRUE(peer.finish_routed());
  EXPECT_FALSE(answer.is_ready());
  // The peer's real message 2 completes the wait.
  auto resp = wire::NoiseHandshake::build_responder(psk.span(), responder.private_key.span(), prologue);
  ASSERT_TRUE(resp && resp->read_message(*our_m1));
  auto m2 = resp->write_message({});
  RouteHeader h;
  h.hops = 2;
  h.source = uint32_t(peer.node_id());
  h.destination = node->node_id();
  peer.socket().send_to(route_wrapped(h, handshake_datagram(*m2)), to);
  ASSERT_TRUE(eventually([&] { return answer.is_ready(); }));
  auto got = answer.try_take();
  ASSERT_TRUE(got && *got && (*got)->keys);
  EXPECT_EQ((*got)->hops, 2);
  EXPECT_EQ((*got)->keys->session_id, resp->finish()->session_id);
}

TEST_F(Routed, AnAbandonedRoutedConnectIsForgotten) {
  auto init = wire::NoiseHandshake::build_initiator(psk.span(), wire::generate_static_keypair().public_key,
                                                    handshake_prologue(node->node_id(), 5));
  auto answer = node->handshakes().expect_routed_answer(5, std::move(*init));
  node->handshakes().forget_routed_answer(5);
  EXPECT_TRUE(answer.is_ready());
}

}  // namespace
}  // namespace orv::mesh
