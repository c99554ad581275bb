// Traffic carried for others: relay frames from a registered relay server
// (a data frame becomes its peer's datagram with a relayed source, control
// messages reach the link's queues, anything else from the server is
// consumed and counted, and other senders pass unchanged), and a subnet
// gateway's route-hop envelopes: the admission rules as a table, then a
// real gateway between two raw peers forwarding with consecutive hop
// counters and dropping a forged envelope, and a gateway made by its subnet
// provisioning routing between real nodes it admitted.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include <asio/experimental/awaitable_operators.hpp>

#include "identity/entity_keypair.h"
#include "mesh/channel/channel_ops.h"
#include "mesh/mesh_node.h"
#include "mesh/test_support.h"
#include "subnet/test_support.h"
#include "wire/cached_clock.h"
#include "wire/route_hop.h"

namespace orv::mesh {
namespace {

using namespace testing;

const SocketAddr kServer = *SocketAddr::parse("192.0.2.1:7000");
const SocketAddr kOther = *SocketAddr::parse("192.0.2.2:7000");

std::vector<uint8_t> frame(uint8_t kind, size_t len, uint8_t fill = 0) {
  std::vector<uint8_t> b(len, fill);
  if (!b.empty()) b[0] = kind;
  return b;
}

struct Links {
  RelayLinks table;
  std::shared_ptr<RelayLink> link;
  explicit Links(size_t capacity = 16) : link(std::make_shared<RelayLink>(kServer, capacity)) {
    table.insert(kServer, link);
  }
  std::optional<UnwrappedDatagram> feed(const std::vector<uint8_t>& b, const SocketAddr& from = kServer) {
    return unwrap_relay_frame(table, wire::SharedBytes::copy_of(b), PeerEndpoint::direct(from));
  }
};

TEST(RelayFrames, DataFramesBecomeRelayedDatagrams) {
  Links l;
  std::vector<uint8_t> b{16, 0x01, 0x02, 0x03, 0x04, 'h', 'i'};
  auto got = l.feed(b);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->source, PeerEndpoint::via_relay(kServer, 0x01020304));
  EXPECT_EQ(std::vector<uint8_t>(got->datagram.span().begin(), got->datagram.span().end()), bytes_of("hi"));

  // Exactly the header: an empty datagram, which the triage drops.
  got = l.feed({16, 0, 0, 0, 9});
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->datagram.empty());
  EXPECT_EQ(got->source, PeerEndpoint::via_relay(kServer, 9));

  // Too short to hold a circuit id, or empty: consumed and counted.
  EXPECT_FALSE(l.feed({16, 0, 0, 1}));
  EXPECT_FALSE(l.feed({}));
  EXPECT_EQ(l.link->lost(), 2u);

  // Anyone else's bytes, and bytes already unwrapped, pass unchanged.
  for (uint8_t lead : {uint8_t(16), uint8_t(1), uint8_t(7), uint8_t('R')}) {
    auto same = frame(lead, 40, 0x33);
    got = l.feed(same, kOther);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->source, PeerEndpoint::direct(kOther));
    EXPECT_EQ(std::vector<uint8_t>(got->datagram.span().begin(), got->datagram.span().end()), same);
  }
  auto relayed = unwrap_relay_frame(l.table, wire::SharedBytes::copy_of(b), PeerEndpoint::via_relay(kServer, 5));
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->datagram.size(), b.size());
  EXPECT_EQ(l.link->lost(), 2u);
}

TEST(RelayFrames, ControlMessagesByKindAndLength) {
  struct Case {
    uint8_t kind;
    size_t len;
  } exact[] = {{1, 65}, {2, 35}, {3, 113}, {4, 19}, {5, 33}, {6, 21}, {7, 2}};
  for (const auto& c : exact) {
    Links l;
    auto b = frame(c.kind, c.len, 1);
    EXPECT_FALSE(l.feed(b)) << int(c.kind);
    auto m = l.link->take_control();
    ASSERT_TRUE(m) << int(c.kind);
    EXPECT_EQ(m->kind, c.kind);
    // One byte more or less is lost, and counted.
    EXPECT_FALSE(l.feed(frame(c.kind, c.len - 1, 1)));
    EXPECT_FALSE(l.feed(frame(c.kind, c.len + 1, 1)));
    EXPECT_FALSE(l.link->take_control()) << int(c.kind);
    EXPECT_EQ(l.link->lost(), 2u) << int(c.kind);
  }
  // Kind 7 carries 1 to 4 only.
  for (uint8_t v : {0, 1, 4, 5}) {
    Links l;
    EXPECT_FALSE(l.feed({7, v}));
    EXPECT_EQ(l.link->take_control().has_value(), v >= 1 && v <= 4) << int(v);
  }
  // Unknown kinds are consumed.
  for (uint8_t k : {0, 9, 15, 17, 255}) {
    Links l;
    EXPECT_FALSE(l.feed(frame(k, 20)));
    EXPECT_EQ(l.link->lost(), 1u);
  }
}

TEST(RelayFrames, ControlFieldsAndRecords) {
  Links l;
  // Kind 2 with an IPv4-mapped address: the IPv4 address reaches the link.
  auto k2 = frame(2, 35);
  k2[1] = 0xAB;
  k2[2] = 0x34;  // u16 LE at 2
  k2[3] = 0x12;
  k2[27] = k2[28] = 0xFF;
  k2[29] = 198, k2[30] = 51, k2[31] = 100, k2[32] = 7;
  k2[33] = 0x9C, k2[34] = 0x40;  // port 40000, big-endian
  l.feed(k2);
  auto m = l.link->take_control();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->values[0], 0xABu);
  EXPECT_EQ(m->values[1], 0x1234u);
  EXPECT_EQ(m->address, SocketAddr::parse("198.51.100.7:40000"));
  // Not mapped: an IPv6 address.
  k2[27] = 0;
  l.feed(k2);
  m = l.link->take_control();
  ASSERT_TRUE(m && m->address);
  EXPECT_TRUE(m->address->is_v6());

  // Kind 4's last field is big-endian, the others little-endian.
  auto k4 = frame(4, 19);
  k4[1] = 0x01, k4[2] = 0x02;
  k4[17] = 0x12, k4[18] = 0x34;
  l.feed(k4);
  m = l.link->take_control();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->count, 4);
  EXPECT_EQ(m->values[0], 0x0201u);
  EXPECT_EQ(m->values[3], 0x1234u);

  // Kind 3's byte strings.
  auto k3 = frame(3, 113);
  k3[52] = 0xEE;
  k3[112] = 0xDD;
  l.feed(k3);
  m = l.link->take_control();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->count, 18);
  EXPECT_EQ(m->key[0], 0xEE);
  EXPECT_EQ(m->tail[28], 0xDD);

  // Kind 8 goes to the second queue as its 16 bytes after the kind.
  auto k8 = frame(8, 17);
  for (size_t i = 1; i < 17; ++i) k8[i] = uint8_t(i);
  l.feed(k8);
  EXPECT_FALSE(l.link->take_control());
  auto r = l.link->take_record();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0], 1);
  EXPECT_EQ((*r)[15], 16);
  EXPECT_EQ(l.link->lost(), 0u);
}

TEST(RelayFrames, FullOrClosedQueuesLoseAndCount) {
  Links l(1);
  l.feed({7, 1});
  l.feed({7, 2});
  l.feed(frame(8, 17));
  l.feed(frame(8, 17));
  EXPECT_EQ(l.link->lost(), 2u);
  EXPECT_EQ(l.link->take_control()->values[0], 1u);
  EXPECT_TRUE(l.link->take_record());
  l.link->close();
  l.feed({7, 3});
  l.feed(frame(8, 17));
  EXPECT_FALSE(l.link->take_control());
  EXPECT_FALSE(l.link->take_record());
  EXPECT_EQ(l.link->lost(), 4u);
}

// `inner` as a relay server frames it for circuit `circuit`.
std::vector<uint8_t> relay_framed(uint32_t circuit, std::span<const uint8_t> inner) {
  std::vector<uint8_t> f{16, uint8_t(circuit >> 24), uint8_t(circuit >> 16), uint8_t(circuit >> 8), uint8_t(circuit)};
  f.insert(f.end(), inner.begin(), inner.end());
  return f;
}

// The node's framed answer to a routed handshake sent through `server`.
std::optional<std::vector<uint8_t>> routed_answer(UdpSocket& server) {
  std::optional<std::vector<uint8_t>> answer;
  eventually([&] {
    auto got = server.recv(50ms);
    if (got && got->first.size() > 5 + kRouteHeaderLen && got->first[5] == 'R') answer = got->first;
    return answer.has_value();
  }, 10s);
  return answer;
}

// `peer` handshakes with `node` through a relay link to `server` (circuit
// 1) and is left with a routed session.
void connect_through_relay(const std::shared_ptr<MeshNode>& node, const SecretKey32& psk, UdpSocket& server,
                           TestPeer& peer) {
  ASSERT_TRUE(node->relays().add_relay_link(server.addr()));
  auto m1 = peer.routed_handshake(*node, psk);
  server.send_to(relay_framed(1, m1.span()), loopback(node));
  auto answer = routed_answer(server);
  ASSERT_TRUE(answer);
  ASSERT_TRUE(peer.finish_handshake(std::span<const uint8_t>(*answer).subspan(5 + kRouteHeaderLen + wire::kHeaderLen)));
  ASSERT_TRUE(eventually([&] { return node->sessions().session_of(peer.node_id()) != nullptr; }));
}

// A stub relay server on a raw socket in front of a real node: what it
// frames reaches the node as the peer's datagram from a relayed source, and
// the node's answers come back to it framed for the same circuit, the
// answer to a routed handshake followed by the node's pingwave.
TEST(RelayLinks, ANodeTalksToAPeerThroughAStubRelayServer) {
  TestRuntime rt;
  const auto psk = random_psk();
  auto config = test_config(psk);
  config.heartbeat_interval = 600s;  // no pingwave but the greeting's
  auto node = build(rt, config);
  node->start(rt.runtime());
  UdpSocket server;
  UdpSocket stranger;
  auto link = node->relays().add_relay_link(server.addr());
  ASSERT_TRUE(link);
  EXPECT_EQ(node->relays().add_relay_link(server.addr()), link);
  const auto to = loopback(node);
  const uint32_t circuit = 0x0A0B0C0D;
  auto framed = [&](std::span<const uint8_t> inner) { return relay_framed(circuit, inner); };

  // A routed handshake through the relay: the answer comes back framed.
  TestPeer peer;
  auto m1 = peer.routed_handshake(*node, psk);
  server.send_to(framed(m1.span()), to);
  auto answer = routed_answer(server);
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::vector<uint8_t>(answer->begin(), answer->begin() + 5), framed({}));
  ASSERT_TRUE(peer.finish_handshake(std::span<const uint8_t>(*answer).subspan(5 + kRouteHeaderLen + wire::kHeaderLen)));
  ASSERT_TRUE(eventually([&] { return node->sessions().session_of(peer.node_id()) != nullptr; }));
  EXPECT_EQ(node->sessions().session_of(peer.node_id())->endpoint(), PeerEndpoint::via_relay(server.addr(), circuit));
  bool pingwave = false;
  eventually([&] {
    auto got = server.recv(50ms);
    pingwave = got && got->first.size() == 5 + kPingwaveLen && le::u16(got->first.data() + 5) != wire::kPacketMagic &&
               got->first[5 + 40] == 15;
    return pingwave;
  }, 10s);
  EXPECT_TRUE(pingwave) << "no pingwave came back through the circuit";

  // A sealed packet through the relay is opened and delivered.
  const auto opened = node->counters().packets_opened.load();
  server.send_to(framed(peer.packet(0, 1, 1, {bytes_of("through the relay")})), to);
  ASSERT_TRUE(eventually([&] { return node->counters().packets_opened.load() == opened + 1; }));


  // The same framed bytes from an address that is not a relay server reach
  // the triage unchanged: a 72-byte frame shaped like a pingwave is judged
  // as a pingwave from a stranger; from the server it is a 67-byte datagram.
  auto shaped = framed(std::vector<uint8_t>(67, 0));
  ASSERT_EQ(shaped.size(), kPingwaveLen);
  stranger.send_to(shaped, to);
  ASSERT_TRUE(eventually([&] { return node->counters().pingwaves_unauthenticated.load() == 1; }));
  const auto datagrams = node->counters().datagrams.load();
  server.send_to(shaped, to);
  ASSERT_TRUE(eventually([&] { return node->counters().datagrams.load() > datagrams; }));
  server.send_to(std::vector<uint8_t>{7, 9}, to);  // a control message of no known value: lost
  ASSERT_TRUE(eventually([&] { return link->lost() == 1; }));
  EXPECT_EQ(node->counters().pingwaves_unauthenticated.load(), 1u);

  // Once the link is gone, the server is a stranger too.
  node->relays().remove_relay_link(server.addr());
  EXPECT_TRUE(link->closed());
  server.send_to(shaped, to);
  ASSERT_TRUE(eventually([&] { return node->counters().pingwaves_unauthenticated.load() == 2; }));
  rt.block_on(node->shutdown());
}

// A pingwave that reaches the node through a relay circuit is judged like
// one from a socket address: it is the peer's whose session runs on that
// circuit, and teaches a route to its origin over the circuit; from a
// circuit no session runs on, it teaches nothing.
TEST(RelayLinks, APingwaveThroughACircuitIsThePeersOnThatCircuit) {
  TestRuntime rt;
  auto node = build(rt, test_config(random_psk()));
  node->start(rt.runtime());
  UdpSocket server;
  ASSERT_TRUE(node->relays().add_relay_link(server.addr()));
  const auto circuit = PeerEndpoint::via_relay(server.addr(), 7);
  wire::SessionKeys keys;
  keys.session_id = random::u64();
  ASSERT_TRUE(node->sessions().register_session(0x77, PeerPath::direct(circuit), keys, std::nullopt));
  server.send_to(relay_framed(7, pingwave_bytes(0x5150, 1)), loopback(node));
  ASSERT_TRUE(eventually([&] {
    auto route = node->sessions().routes().best(0x5150);
    return route && route->next_hop == circuit;
  }));
  server.send_to(relay_framed(8, pingwave_bytes(0x5151, 1)), loopback(node));
  ASSERT_TRUE(eventually([&] { return node->counters().pingwaves_unauthenticated.load() == 1; }));
  EXPECT_FALSE(node->sessions().routes().best(0x5151));
  rt.block_on(node->shutdown());
}

// A publish whose caller gives up while its datagram waits for room in a
// relay tunnel gives the stream its charge back: otherwise every abandoned
// publish would shrink the channel's window to that subscriber for good.
// The subscriber is reached through a stub relay server whose tunnel never
// has room.

TEST(RelayLinks, APublishAbandonedWhileItsDatagramWaitsGivesItsChargeBack) {
  TestRuntime rt;
  const auto psk = random_psk();
  auto node = build(rt, test_config(psk));
  node->start(rt.runtime());
  UdpSocket server;
  TestPeer peer;
  ASSERT_NO_FATAL_FAILURE(connect_through_relay(node, psk, server, peer));
  auto tunnel = std::make_shared<StalledTunnel>();
  node->transport()->relay_tunnels().insert(server.addr(), tunnel);

  for (const bool reliable : {true, false}) {
    SCOPED_TRACE(reliable ? "reliable" : "fire-and-forget");
    const uint64_t hash = wire::channel_hash(reliable ? "kept" : "lossy");
    const uint64_t stream = publish_stream_id(hash);
    const int before = tunnel->waiting.load();
    auto publish = [&]() -> asio::awaitable<bool> {
      using namespace asio::experimental::awaitable_operators;
      asio::steady_timer give_up(co_await asio::this_coro::executor);
      give_up.expires_after(std::chrono::hours(1));
      auto sent = send_to_subscriber(*node, {wire::SharedBytes::copy_of(bytes_of("held"))}, peer.node_id(), hash,
                                     stream, reliable);
      // The caller gives up once the datagram is stuck in the tunnel.
      auto stuck = [&]() -> asio::awaitable<void> {
        while (tunnel->waiting.load() == before) {
          asio::steady_timer tick(co_await asio::this_coro::executor);
          tick.expires_after(1ms);
          co_await tick.async_wait(asio::use_awaitable);
        }
      };
      auto outcome = co_await (std::move(sent) || stuck());
      co_return outcome.index() == 1;
    };
    ASSERT_TRUE(rt.block_on(publish()));  // abandoned, not finished
    auto stats = node->streams().stream_stats(peer.node_id(), stream);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->tx_credit_remaining, 65'536u);
  }
  node->transport()->relay_tunnels().remove(server.addr());
  rt.block_on(node->shutdown());
}

// A reply of the receive path has no deadline of its own: one held up in
// a relay tunnel for longer than the 5 s datagram deadline still goes once
// the tunnel takes it. (Deadlines here run 100 times faster, so 5 s is
// 50 ms; the tunnel takes each frame after 500 ms.)
struct SlowTunnel : wire::RelayTunnel {
  std::mutex mu;
  std::vector<std::vector<uint8_t>> taken;
  asio::awaitable<bool> push(wire::SharedBytes frame) override {
    asio::steady_timer later(co_await asio::this_coro::executor);
    later.expires_after(500ms);
    auto [ec] = co_await later.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    std::lock_guard lock(mu);
    taken.emplace_back(frame.span().begin(), frame.span().end());
    co_return true;
  }
};

TEST(RelayLinks, AReplyHeldUpInARelayTunnelStillGoes) {
  TestRuntime rt;
  const auto psk = random_psk();
  auto node = build(rt, test_config(psk));
  node->start(rt.runtime());
  UdpSocket server;
  TestPeer peer;
  ASSERT_NO_FATAL_FAILURE(connect_through_relay(node, psk, server, peer));
  auto tunnel = std::make_shared<SlowTunnel>();
  node->transport()->relay_tunnels().insert(server.addr(), tunnel);
  node->transport()->set_deadline_divisor_for_testing(100);

  // A punch request naming a target nobody announced is refused.
  const PunchRequest request{random::u64(), 9, peer.addr()};
  server.send_to(relay_framed(1, peer.packet(kRendezvous, kRendezvous, 0, {encode_rendezvous(request)})),
                 loopback(node));
  // What else goes through the tunnel meanwhile (acknowledgements,
  // pingwaves) is passed over.
  std::optional<RendezvousMessage> reply;
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(tunnel->mu);
    for (const auto& frame : tunnel->taken) {
      if (frame.size() <= 5) continue;
      auto opened = peer.open(std::span<const uint8_t>(frame).subspan(5));
      if (!opened || opened->first.subprotocol != kRendezvous || opened->second.size() != 1) continue;
      reply = decode_rendezvous(opened->second[0].span());
      return true;
    }
    return false;
  }, 3s));
  ASSERT_TRUE(reply && std::holds_alternative<PunchRejection>(*reply));
  EXPECT_EQ(std::get<PunchRejection>(*reply).attempt, 9u);
  EXPECT_EQ(std::get<PunchRejection>(*reply).reason, kUnknownTargetReflex);
  node->transport()->relay_tunnels().remove(server.addr());
  rt.block_on(node->shutdown());
}

// ---- subnet gateway ----

constexpr std::array<uint8_t, 32> kAuthority{7, 7, 7};

PeerSubnetRecord subnet_rec(uint32_t subnet, uint32_t epoch = 5, bool admitted = true) {
  PeerSubnetRecord r;
  r.authority = kAuthority;
  r.epoch = epoch;
  r.binding = 11;
  r.expires_at = 2000;
  r.subnet = subnet;
  r.admitted = admitted;
  return r;
}

SubnetGatewayConfig gateway(std::vector<SubnetRule> rules, std::vector<uint32_t> boundaries) {
  SubnetGatewayConfig c;
  c.rules = std::move(rules);
  c.boundaries = SubnetBoundaryList{kAuthority, 5, std::move(boundaries)};
  c.authority = kAuthority;
  c.epoch = 5;
  c.binding = 11;
  c.expires_at = 2000;
  return c;
}

TEST(RouteHopGateway, SubnetLevels) {
  EXPECT_EQ(subnet_parent(0x01020304), 0x01020300u);
  EXPECT_EQ(subnet_parent(0x01020000), 0x01000000u);
  EXPECT_EQ(subnet_parent(0x01000000), 0u);
  EXPECT_EQ(subnet_parent(0), 0u);
  EXPECT_EQ(subnet_depth(0x01020304), 4u);
  EXPECT_EQ(subnet_depth(0x01000000), 1u);
  EXPECT_EQ(subnet_depth(0), 0u);
  EXPECT_EQ(common_subnet(0x01020304, 0x01020305), 0x01020300u);
  EXPECT_EQ(common_subnet(0x01020304, 0x01020304), 0x01020304u);
  EXPECT_EQ(common_subnet(0x01020304, 0x01000000), 0x01000000u);
  EXPECT_EQ(common_subnet(0x01020304, 0x02020304), 0u);
}

TEST(RouteHopGateway, AdmissionVerdicts) {
  const uint32_t a = 0x01010000, b = 0x01020000, x = 0x02010000;
  struct Case {
    const char* what;
    SubnetGatewayConfig config;
    PeerSubnetRecord in, out;
    uint8_t verdict;
  } cases[] = {
      {"same tree, rule on the parent", gateway({{0x01000000, kRouteWithinTree}}, {}), subnet_rec(a), subnet_rec(b),
       kHopAllowed},
      {"same subnet, rule on it", gateway({{a, kRouteWithinTree}}, {}), subnet_rec(a), subnet_rec(a), kHopAllowed},
      {"no rule anywhere", gateway({}, {}), subnet_rec(a), subnet_rec(b), kHopNoTreeRule},
      {"rule without the tree flag", gateway({{0x01000000, kCrossBoundary}}, {}), subnet_rec(a), subnet_rec(b),
       kHopNoTreeRule},
      {"root rule without the flag", gateway({{0, kCrossBoundary}}, {}), subnet_rec(a), subnet_rec(x), kHopNoTreeRule},
      {"root rule with the flag", gateway({{0, kRouteWithinTree}}, {}), subnet_rec(a), subnet_rec(x), kHopAllowed},
      {"closed boundary", gateway({{0, kRouteWithinTree}, {b, kRouteWithinTree}}, {b}), subnet_rec(a), subnet_rec(b),
       kHopBoundaryClosed},
      {"open boundary", gateway({{b, kCrossBoundary}}, {b}), subnet_rec(a), subnet_rec(b), kHopAllowed},
      {"ingress epoch stale", gateway({{0, kRouteWithinTree}}, {}), subnet_rec(a, 4), subnet_rec(b), kHopStale},
      {"egress not admitted", gateway({{0, kRouteWithinTree}}, {}), subnet_rec(a), subnet_rec(b, 5, false),
       kHopNotAdmitted},
  };
  for (const auto& c : cases)
    EXPECT_EQ(admit_route_hop(c.config, c.in, c.out, *c.config.boundaries, 5, 11, 1000), c.verdict) << c.what;

  auto c = gateway({{0, kRouteWithinTree}}, {});
  EXPECT_EQ(admit_route_hop(c, subnet_rec(a), subnet_rec(b), *c.boundaries, 5, 11, 2000), kHopStale);  // expired
  EXPECT_EQ(admit_route_hop(c, subnet_rec(a), subnet_rec(b), *c.boundaries, 5, 12, 1000), kHopStale);  // binding moved
  auto foreign = *c.boundaries;
  foreign.authority[0] = 9;
  EXPECT_EQ(admit_route_hop(c, subnet_rec(a), subnet_rec(b), foreign, 5, 11, 1000), kHopStale);
  c.epoch = 4;  // the configuration itself is stale, which matters once it has rules
  EXPECT_EQ(admit_route_hop(c, subnet_rec(a), subnet_rec(b), *c.boundaries, 5, 11, 1000), kHopStale);
}

struct Gateway : ::testing::Test {
  TestRuntime rt;
  SecretKey32 psk = random_psk();
  std::shared_ptr<MeshNode> node;
  TestPeer x, y;
  std::shared_ptr<wire::MeshPeerSession> x_hop, y_hop;

  void SetUp() override {
    node = build(rt, test_config(psk));
    accept_test_peer(rt, node, x, psk);
    accept_test_peer(rt, node, y, psk);
    node->start(rt.runtime());
    x_hop = wire::MeshPeerSession::make(x.keys(), PeerEndpoint::direct(loopback(node)), 1, false);
    y_hop = wire::MeshPeerSession::make(y.keys(), PeerEndpoint::direct(loopback(node)), 1, false);
    const uint32_t epoch = node->org().topology_epoch();
    auto c = gateway({{0x01000000, kRouteWithinTree}}, {});
    c.epoch = epoch;
    c.boundaries->epoch = epoch;
    c.expires_at = ~uint64_t{0};
    c.binding = 0;
    node->relays().set_subnet_gateway_config(std::make_shared<const SubnetGatewayConfig>(c));
    admit(x, 0x01010000);
    admit(y, 0x01020000);
    if (!node->sessions().routes().best(y.node_id())) node->sessions().add_route(y.node_id(), y.addr());
  }
  void TearDown() override { rt.block_on(node->shutdown()); }

  // The admission record a successful subnet admission of `p` on its
  // current session leaves at the gateway.
  subnet::AdmissionRecord admit(const TestPeer& p, uint32_t subnet, uint64_t binding = 0) {
    subnet::AdmissionRecord r;
    r.authority = kAuthority;
    r.node_id = p.node_id();
    r.session_id = p.session_id();
    r.not_after = ~uint64_t{0};
    r.scope = subnet::SubnetId(subnet);
    r.topology_epoch = node->org().topology_epoch();
    r.binding = binding;
    node->org().subnet_admission().records().put(r);
    return r;
  }

  // A routed datagram for `destination` as x would hand it to the gateway.
  std::vector<uint8_t> routed(uint64_t destination, std::string_view body) {
    RouteHeader h;
    h.ttl = 8;
    h.hops = 1;
    h.source = uint32_t(x.node_id());
    h.destination = destination;
    std::vector<uint8_t> out(kRouteHeaderLen);
    h.write(out.data());
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }
  // y also hears the gateway's pingwaves, which begin with its public key
  // and so with any two letters: an envelope is known by its session id.
  bool is_envelope_for_y(const std::vector<uint8_t>& d) const {
    return d.size() >= wire::kHopEnvelopeOverhead && d[0] == 'H' && d[1] == 'R' &&
           le::u64(d.data() + 2) == y.session_id();
  }
  static bool is_pingwave(const std::vector<uint8_t>& d) { return d.size() == kPingwaveLen; }
  std::optional<std::vector<uint8_t>> next_envelope_at_y() {
    for (int i = 0; i < 100; ++i) {
      auto got = y.socket().recv(50ms);
      if (got && is_envelope_for_y(got->first)) return got->first;
    }
    return std::nullopt;
  }
};

TEST_F(Gateway, ForwardsWithConsecutiveHopCounters) {
  const auto to = loopback(node);
  for (uint64_t i = 0; i < 3; ++i) {
    const std::string body = "hop " + std::to_string(i);
    x.socket().send_to(wire::wrap_route_hop(*x_hop, routed(y.node_id(), body)), to);
    auto env = next_envelope_at_y();
    ASSERT_TRUE(env) << i;
    EXPECT_EQ(le::u64(env->data() + 2), y.session_id());
    EXPECT_EQ(le::u64(env->data() + 10), i);
    auto v = wire::verify_route_hop_tag(*y_hop, *env);
    ASSERT_TRUE(std::holds_alternative<wire::VerifiedHop>(v));
    const auto& hop = std::get<wire::VerifiedHop>(v);
    EXPECT_EQ(std::string(hop.payload.begin(), hop.payload.end()), body);
    auto header = RouteHeader::read(std::span<const uint8_t>(*env).subspan(18));
    ASSERT_TRUE(header);
    EXPECT_EQ(header->ttl, 7);
    EXPECT_EQ(header->hops, 2);
    EXPECT_EQ(header->destination, y.node_id());
  }
  ASSERT_TRUE(eventually([&] { return node->relays().route_hop_stats().forwarded.load() == 3; }));
}

TEST_F(Gateway, DropsWhatItMustNotForward) {
  const auto to = loopback(node);
  const auto& stats = node->relays().route_hop_stats();
  auto payload_of = [&](const std::vector<uint8_t>& env) {
    auto v = wire::verify_route_hop_tag(*y_hop, env);
    if (!std::holds_alternative<wire::VerifiedHop>(v)) return std::string("(bad tag)");
    const auto& hop = std::get<wire::VerifiedHop>(v);
    return std::string(hop.payload.begin(), hop.payload.end());
  };
  // A wrong tag: dropped, so the next envelope y sees is the one after it.
  auto forged = wire::wrap_route_hop(*x_hop, routed(y.node_id(), "forged"));
  forged.back() ^= 1;
  x.socket().send_to(forged, to);
  auto once = wire::wrap_route_hop(*x_hop, routed(y.node_id(), "once"));
  x.socket().send_to(once, to);
  auto first = next_envelope_at_y();
  ASSERT_TRUE(first);
  EXPECT_EQ(payload_of(*first), "once");
  // A replayed envelope: dropped the same way.
  x.socket().send_to(once, to);
  // Addressed to the gateway itself, or to a node it has no route to: no forward.
  x.socket().send_to(wire::wrap_route_hop(*x_hop, routed(node->node_id(), "me")), to);
  x.socket().send_to(wire::wrap_route_hop(*x_hop, routed(0x5151, "nowhere")), to);
  // A bare routed packet for another node is not carried by a gateway: y
  // sees the envelope sent after it and nothing before.
  x.socket().send_to(routed(y.node_id(), std::string(80, 'p')), to);
  x.socket().send_to(wire::wrap_route_hop(*x_hop, routed(y.node_id(), "after")), to);
  for (;;) {
    auto got = y.socket().recv(5000ms);
    ASSERT_TRUE(got);
    if (is_pingwave(got->first)) continue;
    ASSERT_FALSE(got->first.size() >= 2 && got->first[0] == 'R' && got->first[1] == 'T');
    if (is_envelope_for_y(got->first)) {
      EXPECT_EQ(payload_of(got->first), "after");
      break;
    }
  }
  // The boundary of y's subnet closed: refused with verdict 2.
  auto c = *node->relays().subnet_gateway_config();
  c.boundaries->subnets = {0x01020000};
  node->relays().set_subnet_gateway_config(std::make_shared<const SubnetGatewayConfig>(c));
  x.socket().send_to(wire::wrap_route_hop(*x_hop, routed(y.node_id(), "closed")), to);
  ASSERT_TRUE(eventually([&] { return stats.refused[kHopBoundaryClosed].load() == 1; }));
  EXPECT_FALSE(next_envelope_at_y());
  EXPECT_EQ(stats.forwarded.load(), 2u);
  EXPECT_EQ(node->counters().forwarded.load(), 0u);
}

// An egress address the node is cut off from gets nothing, and no verdict
// is counted: the envelope is dropped before it is judged.
TEST_F(Gateway, NothingGoesToABlockedEgressAddress) {
  const auto to = loopback(node);
  const auto& stats = node->relays().route_hop_stats();
  const auto egress = node->sessions().routes().best(y.node_id())->next_hop;
  node->sessions().block_endpoint(egress);
  x.socket().send_to(wire::wrap_route_hop(*x_hop, routed(y.node_id(), "blocked")), to);
  EXPECT_FALSE(next_envelope_at_y());
  node->sessions().unblock_endpoint(egress);
  x.socket().send_to(wire::wrap_route_hop(*x_hop, routed(y.node_id(), "open")), to);
  ASSERT_TRUE(next_envelope_at_y());
  ASSERT_TRUE(eventually([&] { return stats.forwarded.load() == 1; }));
  for (const auto& refused : stats.refused) EXPECT_EQ(refused.load(), 0u);
}

// The gateway routes for a peer only while the peer's admission stands, on
// the session it was made on and under the binding the gateway holds now.
TEST_F(Gateway, RoutesOnlyUnderTheAdmissionAsItStandsNow) {
  const auto to = loopback(node);
  const auto& stats = node->relays().route_hop_stats();
  ASSERT_TRUE(node->relays().peer_subnet_record(x.node_id(), x.session_id()));
  EXPECT_FALSE(node->relays().peer_subnet_record(x.node_id(), x.session_id() + 1));
  auto send = [&](std::string_view body) {
    x.socket().send_to(wire::wrap_route_hop(*x_hop, routed(y.node_id(), body)), to);
  };
  send("admitted");
  ASSERT_TRUE(next_envelope_at_y());

  // Withdrawn: y's record is gone, nothing is forwarded or judged.
  auto held = *node->org().subnet_admission().records().get(y.node_id());
  ASSERT_TRUE(node->org().subnet_admission().records().withdraw(y.node_id(), held.authority, held.scope));
  send("withdrawn");
  EXPECT_FALSE(next_envelope_at_y());
  // Admitted again but on a session y no longer has.
  auto old_session = held;
  old_session.session_id = y.session_id() + 1;
  node->org().subnet_admission().records().put(old_session);
  send("old session");
  EXPECT_FALSE(next_envelope_at_y());
  EXPECT_EQ(stats.forwarded.load(), 1u);

  // Admitted on its session, but the gateway has been rebound since: stale.
  admit(y, 0x01020000, /*binding=*/0);
  node->relays().set_subnet_binding_value(9);
  send("rebound");
  ASSERT_TRUE(eventually([&] { return stats.refused[kHopStale].load() == 1; }));
  EXPECT_FALSE(next_envelope_at_y());
}

// ---- a gateway made by its subnet provisioning, between real nodes ----

// A UDP forwarder between one initiator and a responder that keeps a copy of
// every route-hop envelope on its way to the responder.
class EnvelopeTap {
 public:
  explicit EnvelopeTap(SocketAddr responder) : responder_(responder), thread_([this] { run(); }) {}
  ~EnvelopeTap() {
    stop_ = true;
    thread_.join();
  }
  SocketAddr addr() const { return sock_.addr(); }
  std::optional<std::vector<uint8_t>> next(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, wait, [&] { return !seen_.empty(); })) return std::nullopt;
    auto e = std::move(seen_.front());
    seen_.pop_front();
    return e;
  }

 private:
  void run() {
    std::optional<SocketAddr> initiator;
    while (!stop_) {
      auto got = sock_.recv(20ms);
      if (!got) continue;
      auto& [bytes, from] = *got;
      if (from == responder_) {
        if (initiator) sock_.send_to(bytes, *initiator);
        continue;
      }
      initiator = from;
      if (bytes.size() >= 2 && bytes[0] == 'H' && bytes[1] == 'R') {
        std::lock_guard lock(mu_);
        seen_.push_back(bytes);
        cv_.notify_all();
      }
      sock_.send_to(bytes, responder_);
    }
  }
  UdpSocket sock_;
  const SocketAddr responder_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> seen_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Gateway G trusts one authority. X and Z connect to G; G reaches Y through
// a tap. G holds gateway credentials for subnets 1 (rights 6: route inside
// it and cross its boundary) and 2 (rights 2: route inside it only) and
// guards the boundaries of 1 and 2. X, Y and Z are admitted by the real
// exchange to 1.1, 1.2 and 2.1.
struct ProvisionedGateway : ::testing::Test {
  TestRuntime rt;
  SecretKey32 psk = random_psk();
  subnet::testing::TestKey root, gk, xk, yk, zk;
  const subnet::Key32 authority = subnet::testing::key_of(0x47);
  const uint64_t now = wire::cached_unix_nanos() / 1'000'000'000;
  std::shared_ptr<MeshNode> g, x, y, z;
  std::unique_ptr<EnvelopeTap> tap;
  UdpSocket sender;

  std::shared_ptr<MeshNode> node_of(const subnet::testing::TestKey& k, MeshConfig c) {
    return build(rt, std::move(c), identity::EntityKeypair::from_seed(k.kp.seed.span()));
  }
  void SetUp() override {
    auto gc = test_config(psk);
    gc.subnet_authorities = {subnet::testing::authority_of(authority, {&root})};
    g = node_of(gk, gc);
    x = node_of(xk, test_config(psk));
    y = node_of(yk, test_config(psk));
    z = node_of(zk, test_config(psk));
    tap = std::make_unique<EnvelopeTap>(loopback(y));
    pair_up(rt, x, g);
    pair_up(rt, g, y, tap->addr());
    pair_up(rt, z, g);
    for (auto& n : {g, x, y, z}) n->start(rt.runtime());
  }
  void TearDown() override {
    for (auto& n : {x, y, z, g}) rt.block_on(n->shutdown());
  }

  subnet::SubnetCredentialSet grant_for(const subnet::testing::TestKey& holder, const char* scope, uint8_t rights,
                                        uint64_t lifetime = 1000) {
    subnet::SubnetGrant grant;
    grant.authority = authority;
    grant.scope = *subnet::SubnetId::parse(scope);
    grant.topology_epoch = g->org().topology_epoch();
    grant.subject = holder.pub();
    grant.rights = rights;
    grant.serial = 1;
    grant.not_before = now - 100;
    grant.not_after = now + lifetime;
    return {std::nullopt, subnet::testing::signed_grant(grant, root)};
  }
  void provision() {
    std::vector<std::vector<uint8_t>> sets{grant_for(gk, "1", 6, 900).encode(), grant_for(gk, "2", 2).encode()};
    ASSERT_TRUE(g->org().install_gateway_credentials(sets));
    subnet::BoundaryInventory inventory{authority, g->org().topology_epoch(),
                                        {*subnet::SubnetId::parse("1"), *subnet::SubnetId::parse("2")}};
    ASSERT_TRUE(g->org().declare_boundaries(inventory));
  }
  // The whole admission exchange of `holder`'s node with G, for `scope`.
  uint8_t admit(const std::shared_ptr<MeshNode>& n, const subnet::testing::TestKey& holder, const char* scope) {
    auto challenged = rt.block_on(n->org().subnet_admission_request(g->node_id(), subnet::ChallengeRequest{}));
    if (!challenged || !std::holds_alternative<subnet::Challenge>(*challenged)) return 0xFE;
    const auto& ch = std::get<subnet::Challenge>(*challenged);
    const auto set = grant_for(holder, scope, 1);
    subnet::Presentation f;
    f.credential_bytes = set.encode();
    f.credentials = set;
    auto& p = f.presentation;
    p.credential_digest = set.digest();
    p.session_id = ch.session_id;
    p.verifier = ch.verifier;
    p.challenge = ch.challenge;
    p.authority = authority;
    p.scope = *subnet::SubnetId::parse(scope);
    p.rights = 1;
    p = subnet::testing::signed_presentation(p, holder);
    auto verdict = rt.block_on(n->org().subnet_admission_request(g->node_id(), f));
    if (!verdict || !std::holds_alternative<subnet::Verdict>(*verdict)) return 0xFE;
    return std::get<subnet::Verdict>(*verdict).code;
  }
  // X hands G an envelope for `destination` on X's own session with G.
  void send_from_x(const std::shared_ptr<MeshNode>& destination, std::string_view body) {
    RouteHeader h;
    h.ttl = 8;
    h.hops = 1;
    h.source = uint32_t(x->node_id());
    h.destination = destination->node_id();
    std::vector<uint8_t> routed(kRouteHeaderLen);
    h.write(routed.data());
    routed.insert(routed.end(), body.begin(), body.end());
    sender.send_to(wire::wrap_route_hop(*x->sessions().session_of(g->node_id()), routed), loopback(g));
  }
};

TEST_F(ProvisionedGateway, ProvisioningMakesTheGatewayAndItsRecordsComeFromAdmissions) {
  // Credentials alone make no gateway: it guards no boundaries yet.
  std::vector<std::vector<uint8_t>> sets{grant_for(gk, "1", 6, 900).encode(), grant_for(gk, "2", 2).encode()};
  ASSERT_TRUE(g->org().install_gateway_credentials(sets));
  EXPECT_FALSE(g->relays().subnet_gateway_config());
  provision();
  auto config = g->relays().subnet_gateway_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->authority, authority);
  EXPECT_EQ(config->epoch, g->org().topology_epoch());
  EXPECT_EQ(config->expires_at, now + 900);  // the earliest of the credentials
  const uint64_t binding = org::authority_resolution(g->config().subnet_authorities[0]);
  EXPECT_EQ(config->binding, binding);
  ASSERT_EQ(config->rules.size(), 2u);
  EXPECT_EQ(config->rules[0].subnet, 0x01000000u);
  EXPECT_EQ(config->rules[0].flags, kRouteWithinTree | kCrossBoundary);
  EXPECT_EQ(config->rules[1].subnet, 0x02000000u);
  EXPECT_EQ(config->rules[1].flags, kRouteWithinTree);
  ASSERT_TRUE(config->boundaries);
  EXPECT_EQ(config->boundaries->subnets, (std::vector<uint32_t>{0x01000000, 0x02000000}));

  // No admission, no record; the admission exchange makes one on the
  // peer's current session, under the authority record's binding.
  const uint64_t xs = *g->sessions().session_id_of(x->node_id());
  EXPECT_FALSE(g->relays().peer_subnet_record(x->node_id(), xs));
  ASSERT_EQ(admit(x, xk, "1.1"), subnet::kVerdictAccepted);
  auto r = g->relays().peer_subnet_record(x->node_id(), xs);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->admitted);
  EXPECT_EQ(r->subnet, 0x01010000u);
  EXPECT_EQ(r->binding, binding);
  EXPECT_EQ(r->epoch, g->org().topology_epoch());
  EXPECT_EQ(r->expires_at, now + 1000);

  // Clearing the credentials makes an ordinary node again.
  ASSERT_TRUE(g->org().install_gateway_credentials({}));
  EXPECT_FALSE(g->relays().subnet_gateway_config());
}

TEST_F(ProvisionedGateway, ForwardsBetweenAdmittedSubnetsAndStopsWhenAnAdmissionIsWithdrawn) {
  provision();
  if (HasFatalFailure()) return;
  ASSERT_EQ(admit(x, xk, "1.1"), subnet::kVerdictAccepted);
  ASSERT_EQ(admit(y, yk, "1.2"), subnet::kVerdictAccepted);
  ASSERT_EQ(admit(z, zk, "2.1"), subnet::kVerdictAccepted);
  const auto& stats = g->relays().route_hop_stats();
  auto y_hop = y->sessions().session_of(g->node_id());
  ASSERT_TRUE(y_hop);

  // 1.1 to 1.2 stays inside subnet 1, whose rule lets traffic through: two
  // envelopes reach Y on its session with G, with consecutive counters.
  for (uint64_t i = 0; i < 2; ++i) {
    const std::string body = "inside " + std::to_string(i);
    send_from_x(y, body);
    auto env = tap->next(5s);
    ASSERT_TRUE(env) << i;
    EXPECT_EQ(le::u64(env->data() + 2), y_hop->session_id());
    EXPECT_EQ(le::u64(env->data() + 10), i);
    auto v = wire::verify_route_hop_tag(*y_hop, *env);
    ASSERT_TRUE(std::holds_alternative<wire::VerifiedHop>(v)) << i;
    const auto& hop = std::get<wire::VerifiedHop>(v);
    EXPECT_EQ(std::string(hop.payload.begin(), hop.payload.end()), body);
    auto header = RouteHeader::read(std::span<const uint8_t>(*env).subspan(18));
    ASSERT_TRUE(header);
    EXPECT_EQ(header->ttl, 7);
    EXPECT_EQ(header->hops, 2);
  }
  ASSERT_TRUE(eventually([&] { return stats.forwarded.load() == 2; }));

  // 1.1 to 2.1 crosses the boundaries of 1 (open) and 2 (not open to
  // crossing): refused with verdict 2 and counted.
  send_from_x(z, "across");
  ASSERT_TRUE(eventually([&] { return stats.refused[kHopBoundaryClosed].load() == 1; }));

  // Y withdraws its admission: G no longer routes to it, and judges nothing.
  auto withdrawn = rt.block_on(y->org().subnet_admission_request(
      g->node_id(), subnet::Withdrawal{0, authority, *subnet::SubnetId::parse("1.2")}));
  ASSERT_TRUE(withdrawn && std::holds_alternative<subnet::WithdrawalResult>(*withdrawn));
  EXPECT_TRUE(std::get<subnet::WithdrawalResult>(*withdrawn).removed);
  send_from_x(y, "withdrawn");
  EXPECT_FALSE(tap->next(500ms));
  EXPECT_EQ(stats.forwarded.load(), 2u);
  for (size_t v : {size_t(kHopStale), size_t(kHopNotAdmitted), size_t(kHopNoTreeRule)})
    EXPECT_EQ(stats.refused[v].load(), 0u) << v;
}

}  // namespace
}  // namespace orv::mesh
