// Route withdrawals: the 16-byte record, the once-a-second forward limit
// and its pruning, the per-sender sequence check and its trim, the route
// drop through one neighbour; then real nodes over loopback: who a flood
// goes to, what a receiver believes and passes on, and a lost node's news
// travelling down a line of three nodes.
#include <gtest/gtest.h>

#include <thread>

#include "mesh/test_support.h"
#include "support/cuttable_link.h"

namespace orv::mesh {
namespace {

using namespace testing;

constexpr uint64_t kWithdrawalSec = 1'000'000'000;

std::vector<uint8_t> withdrawal_bytes(uint64_t lost, uint64_t sequence) {
  const auto b = RouteWithdrawal{lost, sequence}.bytes();
  return {b.begin(), b.end()};
}

TEST(RouteWithdrawal, RecordIsSixteenLittleEndianBytes) {
  const auto b = withdrawal_bytes(0x0102030405060708, 0x1112131415161718);
  const std::vector<uint8_t> want = {8, 7, 6, 5, 4, 3, 2, 1, 0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11};
  EXPECT_EQ(b, want);
  for (size_t len : {0, 8, 15, 16, 17, 32}) {
    std::vector<uint8_t> bytes(len, 0xAB);
    std::copy_n(b.begin(), std::min<size_t>(len, 16), bytes.begin());
    auto r = RouteWithdrawal::read(bytes);
    ASSERT_EQ(r.has_value(), len == 16) << len;
    if (r) {
      EXPECT_EQ(r->lost_node, 0x0102030405060708u);
      EXPECT_EQ(r->sequence, 0x1112131415161718u);
    }
  }
}

TEST(RouteWithdrawal, ForwardTimesLetOneFloodASecondPerKey) {
  WithdrawalForwardTimes t;
  const uint64_t t0 = 50 * kWithdrawalSec;
  EXPECT_TRUE(t.admit({7, std::nullopt}, t0));
  EXPECT_FALSE(t.admit({7, std::nullopt}, t0 + kWithdrawalSec - 1));
  EXPECT_TRUE(t.admit({7, 3}, t0 + 1));  // a passed-on withdrawal has its own key
  EXPECT_FALSE(t.admit({7, 3}, t0 + 2));
  EXPECT_TRUE(t.admit({8, std::nullopt}, t0 + 3));
  EXPECT_TRUE(t.admit({7, std::nullopt}, t0 + kWithdrawalSec));  // a second on
  EXPECT_FALSE(t.admit({7, std::nullopt}, t0 + kWithdrawalSec));
  EXPECT_FALSE(t.admit({7, std::nullopt}, t0 - 5 * kWithdrawalSec));  // a stamp later than now has no age
}

TEST(RouteWithdrawal, ForwardTimesPruneOnlyKeysASecondOld) {
  WithdrawalForwardTimes t;
  for (uint64_t i = 0; i < 25; ++i) ASSERT_TRUE(t.admit({i, std::nullopt}, kWithdrawalSec));
  for (uint64_t i = 0; i < 1000; ++i) ASSERT_TRUE(t.admit({1000 + i, 9}, 2 * kWithdrawalSec));
  EXPECT_EQ(t.size(), 1000u);  // the 1,025th key pruned the 25 old ones
  EXPECT_FALSE(t.admit({1500, 9}, 2 * kWithdrawalSec + 1));
  // Above the bound with every key fresh, none goes.
  for (uint64_t i = 0; i < 100; ++i) ASSERT_TRUE(t.admit({5000 + i, 9}, 2 * kWithdrawalSec + 10));
  EXPECT_EQ(t.size(), 1100u);
}

TEST(RouteWithdrawal, SeenTableKeepsTheHighestSequencePerSenderAndLostNode) {
  WithdrawalSeenTable t;
  struct Step {
    uint64_t sender, lost, sequence;
    bool fresh;
  } steps[] = {{1, 9, 5, true}, {1, 9, 5, false}, {1, 9, 4, false}, {1, 9, 6, true},
               {2, 9, 5, true}, {1, 8, 0, true},  {1, 8, 0, false}, {1, 9, 6, false}};
  for (const auto& s : steps)
    EXPECT_EQ(t.fresh(s.sender, s.lost, s.sequence), s.fresh) << s.sender << " " << s.lost << " " << s.sequence;
}

TEST(RouteWithdrawal, SeenTableTrimsToTheMostRecentlyTouched) {
  WithdrawalSeenTable t;
  for (uint64_t i = 0; i < WithdrawalSeenTable::kTrimAbove; ++i) ASSERT_TRUE(t.fresh(1, i, 10));
  EXPECT_EQ(t.size(), WithdrawalSeenTable::kTrimAbove);
  EXPECT_FALSE(t.fresh(1, 0, 10));  // touches the oldest: it is kept
  EXPECT_TRUE(t.fresh(1, 1'000'000, 10));
  EXPECT_EQ(t.size(), WithdrawalSeenTable::kKeep);
  EXPECT_FALSE(t.fresh(1, 0, 10));
  EXPECT_FALSE(t.fresh(1, WithdrawalSeenTable::kTrimAbove - 1, 10));
  EXPECT_TRUE(t.fresh(1, 1, 10));  // trimmed: news again
}

TEST(RouteWithdrawal, DropRoutesViaOneNeighbour) {
  auto clock = std::make_shared<ManualClock>();
  RouteTable t(90 * kWithdrawalSec, clock);
  const auto b = PeerEndpoint::direct(*SocketAddr::parse("127.0.0.1:2"));
  const auto c = PeerEndpoint::direct(*SocketAddr::parse("127.0.0.1:3"));
  t.learn_route(9, b, 3);
  auto d = t.drop_routes_via(9, 2, c);  // another neighbour: nothing goes
  EXPECT_FALSE(d.removed);
  EXPECT_TRUE(d.live_after);
  EXPECT_FALSE(d.best_moved);
  d = t.drop_routes_via(9, 2, b);
  EXPECT_TRUE(d.removed);
  EXPECT_FALSE(d.live_after);
  EXPECT_TRUE(d.best_moved);
  EXPECT_FALSE(t.entry(9));
  EXPECT_EQ(t.reachable(), 0u);

  t.learn_route(9, b, 3);
  t.set_neighbour_route(9, c, 3);
  d = t.drop_routes_via(9, 2, b);
  EXPECT_TRUE(d.removed);
  EXPECT_TRUE(d.live_after);  // still reached through node 3
  EXPECT_FALSE(d.best_moved);  // the route that went was not the one in use
  EXPECT_EQ(t.best(9)->next_hop, c);
  d = t.drop_routes_via(9, 3, std::nullopt);  // a routed neighbour: its neighbour slot only
  EXPECT_TRUE(d.removed);
  EXPECT_TRUE(d.best_moved);
  EXPECT_FALSE(t.entry(9));
  EXPECT_FALSE(t.drop_routes_via(9, 3, c).removed);

  // Node 3 is reached through node 2, so its neighbour slot carries node 2's
  // address: node 2's withdrawal takes only the routes that name node 2.
  t.set_neighbour_route(9, b, 3);
  d = t.drop_routes_via(9, 2, b);
  EXPECT_FALSE(d.removed);
  EXPECT_TRUE(d.live_after);
  EXPECT_FALSE(d.best_moved);
  ASSERT_TRUE(t.best(9));
  EXPECT_EQ(t.best(9)->via, std::optional<uint64_t>(3));
  t.learn_route(9, b, 2);
  d = t.drop_routes_via(9, 2, b);  // the explicit slot at node 2 goes, node 3's stays
  EXPECT_TRUE(d.removed);
  EXPECT_TRUE(d.live_after);
  EXPECT_EQ(t.best(9)->via, std::optional<uint64_t>(3));
  EXPECT_EQ(t.reachable(), 1u);
}

// The lost node of the next 0x0C01 message a test peer gets, with its
// sequence; checks the packet's stream id and single 16-byte event.
std::optional<RouteWithdrawal> next_withdrawal(TestPeer& peer, std::chrono::milliseconds wait = 5000ms) {
  auto events = peer.next_message(kRouteWithdrawal, wait);
  if (!events || events->size() != 1) return std::nullopt;
  return RouteWithdrawal::read((*events)[0].span());
}

struct Hub {
  TestRuntime rt;
  SecretKey32 psk = random_psk();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<MeshNode> node;
  std::vector<std::unique_ptr<TestPeer>> peers;
  std::vector<SocketAddr> seen_at;  // each peer's address as the node knows it

  explicit Hub(size_t n) {
    auto c = test_config(psk);
    c.clock = clock;
    node = build(rt, c);
    for (size_t i = 0; i < n; ++i) {
      peers.push_back(std::make_unique<TestPeer>());
      seen_at.push_back(accept_test_peer(rt, node, *peers.back(), psk));
    }
    node->start(rt.runtime());
  }
  ~Hub() { rt.block_on(node->shutdown()); }
  void flood(uint64_t lost, std::optional<uint64_t> sender) { rt.block_on(node->relays().flood_route_withdrawal(lost, sender)); }
};

TEST(RouteWithdrawal, FloodSkipsTheLostNodeAndTheSenderAndIsLimitedPerKey) {
  Hub hub(3);
  auto& s = *hub.peers[0];
  auto& l = *hub.peers[1];
  auto& q = *hub.peers[2];
  hub.flood(l.node_id(), s.node_id());
  EXPECT_EQ(hub.node->relays().next_withdrawal_sequence(), 1u);
  auto got = next_withdrawal(q);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->lost_node, l.node_id());
  EXPECT_EQ(got->sequence, 0u);

  // Again within the second: nothing sent, the counter kept. The node's own
  // withdrawal of the same node has another key.
  hub.flood(l.node_id(), s.node_id());
  EXPECT_EQ(hub.node->relays().next_withdrawal_sequence(), 1u);
  hub.flood(l.node_id(), std::nullopt);
  EXPECT_EQ(hub.node->relays().next_withdrawal_sequence(), 2u);
  got = next_withdrawal(s);  // the sender's first: it got nothing before
  ASSERT_TRUE(got);
  EXPECT_EQ(got->sequence, 1u);
  got = next_withdrawal(q);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->sequence, 1u);

  // A second later the same key floods again.
  hub.clock->advance_ns(kWithdrawalSec);
  hub.flood(l.node_id(), s.node_id());
  EXPECT_EQ(hub.node->relays().next_withdrawal_sequence(), 3u);
  got = next_withdrawal(q);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->sequence, 2u);

  // The lost node never hears of itself: its first withdrawal is about q.
  hub.flood(q.node_id(), std::nullopt);
  got = next_withdrawal(l);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->lost_node, q.node_id());
  EXPECT_EQ(got->sequence, 3u);
}

// A failure event that no longer names the peer's current session leaves
// the peer's routes alone, yet the other peers still hear that it is not
// reached through this node.
TEST(RouteWithdrawal, AStaleFailureStillFloodsTheWithdrawal) {
  Hub hub(2);
  auto& lost = *hub.peers[0];
  auto& other = *hub.peers[1];
  auto& liveness = hub.node->sessions().liveness();
  const auto current = hub.node->sessions().session_id_of(lost.node_id());
  ASSERT_TRUE(current);
  liveness.record_heard(lost.node_id(), PeerEndpoint::direct(hub.seen_at[0]), *current + 1);
  hub.clock->advance_ns(91 * kWithdrawalSec);
  liveness.record_heard(other.node_id(), PeerEndpoint::direct(hub.seen_at[1]), 0);
  hub.rt.block_on([](PeerLivenessTable& t) -> asio::awaitable<void> {
    t.pass();
    co_return;
  }(liveness));
  auto got = next_withdrawal(other);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->lost_node, lost.node_id());
  auto entry = hub.node->sessions().routes().entry(lost.node_id());
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->neighbour_route);
}

TEST(RouteWithdrawal, NoRecipientNoSequenceTaken) {
  Hub hub(1);
  const uint64_t only = hub.peers[0]->node_id();
  hub.flood(only, std::nullopt);           // the only peer is the lost node
  hub.flood(4242, only);                   // ... or the sender
  EXPECT_EQ(hub.node->relays().next_withdrawal_sequence(), 0u);
  hub.flood(4242, std::nullopt);
  EXPECT_EQ(hub.node->relays().next_withdrawal_sequence(), 1u);
}

TEST(RouteWithdrawal, ReceiverBelievesOnlyNewsAndPassesItOnWhenItLostItsRoute) {
  Hub hub(2);
  auto& s = *hub.peers[0];
  auto& q = *hub.peers[1];
  auto& node = *hub.node;
  const auto via_s = PeerEndpoint::direct(hub.seen_at[0]);
  const auto& counters = node.counters();
  const auto to = loopback(hub.node);
  uint64_t packet_seq = 0;
  auto send = [&](const std::vector<std::vector<uint8_t>>& events) {
    s.socket().send_to(s.packet(kRouteWithdrawal, kRouteWithdrawal, packet_seq++, events), to);
  };
  constexpr uint64_t x = 777, y = 778;

  // Wrong lengths, the sender itself and this node are ignored; the last
  // event of the same packet is believed.
  node.sessions().routes().learn_route(x, via_s, 3);
  auto short_one = withdrawal_bytes(x, 1);
  short_one.pop_back();
  auto long_one = withdrawal_bytes(x, 1);
  long_one.push_back(0);
  send({short_one, long_one, withdrawal_bytes(s.node_id(), 1), withdrawal_bytes(node.node_id(), 1),
        withdrawal_bytes(x, 5)});
  auto got = next_withdrawal(q);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->lost_node, x);
  EXPECT_EQ(got->sequence, 0u);
  EXPECT_EQ(counters.withdrawals_accepted.load(), 1u);
  EXPECT_FALSE(node.sessions().routes().best(x));

  // Old and repeated sequences are not news; a newer one is, but with no
  // route through the sender left there is nothing to pass on.
  send({withdrawal_bytes(x, 5), withdrawal_bytes(x, 4), withdrawal_bytes(x, 6)});
  ASSERT_TRUE(eventually([&] { return counters.withdrawals_accepted.load() == 2; }));
  // Within the second the same pair is not flooded again.
  node.sessions().routes().learn_route(x, via_s, 3);
  send({withdrawal_bytes(x, 7)});
  ASSERT_TRUE(eventually([&] { return counters.withdrawals_accepted.load() == 3; }));
  EXPECT_FALSE(node.sessions().routes().best(x));
  // Another lost node is: the next thing q gets, so nothing came between.
  node.sessions().routes().learn_route(y, via_s, 3);
  send({withdrawal_bytes(y, 8)});
  got = next_withdrawal(q);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->lost_node, y);
  EXPECT_EQ(got->sequence, 1u);

  // A route through another neighbour survives: no pass-on.
  node.sessions().routes().learn_route(x, via_s, 3);
  node.sessions().routes().set_neighbour_route(x, PeerEndpoint::direct(hub.seen_at[1]), q.node_id());
  hub.clock->advance_ns(kWithdrawalSec);
  send({withdrawal_bytes(x, 9)});
  ASSERT_TRUE(eventually([&] { return counters.withdrawals_accepted.load() == 5; }));
  EXPECT_EQ(node.sessions().routes().best(x)->via, q.node_id());
  // Gone from there too, a second after the first flood of the pair, it
  // is passed on again.
  node.sessions().routes().learn_route(x, via_s, 3);
  node.sessions().routes().clear_neighbour_slots(q.node_id());
  send({withdrawal_bytes(x, 10)});
  got = next_withdrawal(q);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->lost_node, x);
  EXPECT_EQ(got->sequence, 2u);
  // The count moves once the pass-on has gone, which q may hear first.
  EXPECT_TRUE(eventually([&] { return counters.withdrawals_accepted.load() == 6; }))
      << counters.withdrawals_accepted.load();
}

TEST(RouteWithdrawal, ShortestPathSkipsTheIgnoredLinkAndPrefersFewerHops) {
  const NodeKey self = node_key(1), s = node_key(2), q = node_key(3), x = node_key(9), far = node_key(8);
  ProximityGraph g(self);
  const auto ep = PeerEndpoint::direct(*SocketAddr::parse("127.0.0.1:7"));
  // Each observation links this node to the neighbour and the neighbour to
  // the origin.
  auto heard = [&](const NodeKey& origin, const NodeKey& neighbour, uint64_t sequence) {
    PingwaveRecord r;
    r.origin = origin;
    r.sequence = sequence;
    r.ttl = 15;
    r.hops = 1;
    g.observe(r, neighbour, ep, 10 * kWithdrawalSec, 1);
  };
  heard(x, s, 1);
  heard(far, q, 2);
  EXPECT_EQ(g.shortest_path(self, x), (std::vector<NodeKey>{self, s, x}));
  EXPECT_TRUE(g.shortest_path(self, x, std::make_pair(self, s)).empty());  // only through the ignored link
  EXPECT_EQ(g.shortest_path(self, self), std::vector<NodeKey>{self});
  heard(x, q, 3);
  EXPECT_EQ(g.shortest_path(self, x, std::make_pair(self, s)), (std::vector<NodeKey>{self, q, x}));
  // The sender's link to the lost node can be forgotten, once.
  EXPECT_TRUE(g.remove_edge(s, x));
  EXPECT_FALSE(g.remove_edge(s, x));
  EXPECT_EQ(g.shortest_path(self, x), (std::vector<NodeKey>{self, q, x}));
}

// The receiver that lost its route through the sender finds another way in
// its proximity graph: it learns the route through that neighbour, with the
// path's vertex count as the metric, and passes nothing on.
TEST(RouteWithdrawal, ALostRouteIsRepairedOverTheProximityGraph) {
  Hub hub(2);
  auto& s = *hub.peers[0];
  auto& q = *hub.peers[1];
  auto& node = *hub.node;
  constexpr uint64_t x = 0x5151;
  // q heard x: its pingwave gives the links node -> q -> x.
  q.socket().send_to(pingwave_bytes(x, 1, 14, 1), loopback(hub.node));
  ASSERT_TRUE(eventually([&] { return node.discovery().proximity().edge(node_key(q.node_id()), node_key(x)).has_value(); }));
  node.sessions().routes().learn_route(x, PeerEndpoint::direct(hub.seen_at[0]), 2);
  s.socket().send_to(s.packet(kRouteWithdrawal, kRouteWithdrawal, 0, {withdrawal_bytes(x, 1)}), loopback(hub.node));
  ASSERT_TRUE(eventually([&] { return node.counters().withdrawals_repaired.load() == 1; }));
  const auto best = node.sessions().routes().best(x);
  ASSERT_TRUE(best);
  EXPECT_EQ(best->via, q.node_id());
  EXPECT_EQ(best->next_hop, PeerEndpoint::direct(hub.seen_at[1]));
  EXPECT_EQ(node.sessions().routes().entry(x)->neighbour_route->metric, 3);
  EXPECT_EQ(node.relays().next_withdrawal_sequence(), 0u);  // nothing passed on
  EXPECT_FALSE(node.discovery().proximity().edge(node_key(s.node_id()), node_key(x)));
}

// The lost node's own session is the repair only while the node is heard
// from it: one gone quiet for two session timeouts (suspect) is no direct
// path, so the loss is passed on instead; heard again, it is the repair.
TEST(RouteWithdrawal, ASuspectPeersOwnSessionIsNoRepair) {
  Hub hub(3);
  auto& s = *hub.peers[0];
  auto& x = *hub.peers[1];
  auto& q = *hub.peers[2];
  auto& node = *hub.node;
  auto& routes = node.sessions().routes();
  auto& liveness = node.sessions().liveness();
  const auto via_s = PeerEndpoint::direct(hub.seen_at[0]);
  const auto at_x = PeerEndpoint::direct(hub.seen_at[1]);
  auto only_via_s = [&] {
    routes.clear_neighbour_slots(x.node_id());
    routes.set_neighbour_route(x.node_id(), via_s, s.node_id());
    auto e = routes.entry(x.node_id());
    return e && !e->explicit_route && routes.best(x.node_id())->via == s.node_id();
  };
  uint64_t packet_seq = 0;
  auto withdraw_x = [&](uint64_t sequence) {
    s.socket().send_to(s.packet(kRouteWithdrawal, kRouteWithdrawal, packet_seq++, {withdrawal_bytes(x.node_id(), sequence)}),
                       loopback(hub.node));
  };

  ASSERT_TRUE(only_via_s());
  hub.clock->advance_ns(61 * kWithdrawalSec);
  liveness.record_heard(s.node_id(), via_s, 0);
  liveness.record_heard(q.node_id(), PeerEndpoint::direct(hub.seen_at[2]), 0);
  (void)liveness.pass();
  ASSERT_EQ(liveness.lookup(x.node_id())->state, LivenessState::Suspect);
  withdraw_x(1);
  auto got = next_withdrawal(q);
  ASSERT_TRUE(got) << "the loss of a suspect peer's route is not passed on";
  EXPECT_EQ(got->lost_node, x.node_id());
  EXPECT_FALSE(routes.best(x.node_id()));

  // Heard again: its own session is the repair, and nothing is passed on.
  liveness.record_heard(x.node_id(), at_x, 0);
  hub.clock->advance_ns(kWithdrawalSec);
  ASSERT_TRUE(only_via_s());
  withdraw_x(2);
  ASSERT_TRUE(eventually([&] {
    auto best = routes.best(x.node_id());
    return best && best->next_hop == at_x;
  }));
  EXPECT_FALSE(next_withdrawal(q, 300ms));
}

using orv::testing::CuttableLink;

// Four nodes, links R-S, R-C, S-X and C-X, S-X through a link that is cut.
// S gives X up and tells R; R drops every route to X through S and reaches
// X through C: repaired from its proximity graph, or already learned from
// the pingwaves C passes on, whichever came first.
// A withdrawal takes only the routes that name its sender: a route through
// another peer stays, even when that peer is reached at the sender's address.
TEST(RouteWithdrawal, ARouteThroughAnotherPeerAtTheSendersAddressStays) {
  Hub hub(2);
  auto& s = *hub.peers[0];
  auto& q = *hub.peers[1];
  auto& node = *hub.node;
  auto& routes = node.sessions().routes();
  constexpr uint64_t x = 991;
  const auto via_s = PeerEndpoint::direct(hub.seen_at[0]);
  routes.set_neighbour_route(x, via_s, q.node_id());
  s.socket().send_to(s.packet(kRouteWithdrawal, kRouteWithdrawal, 0, {withdrawal_bytes(x, 1)}), loopback(hub.node));
  ASSERT_TRUE(eventually([&] { return node.counters().withdrawals_accepted.load() == 1; }));
  const auto best = routes.best(x);
  ASSERT_TRUE(best) << "the route through the other peer went";
  EXPECT_EQ(best->via, q.node_id());
  EXPECT_EQ(best->next_hop, via_s);
  EXPECT_EQ(node.relays().next_withdrawal_sequence(), 0u);  // nothing passed on

  // The sender's own routes to x do go.
  routes.learn_route(x, via_s, 2);
  routes.set_neighbour_route(x, via_s, s.node_id());
  s.socket().send_to(s.packet(kRouteWithdrawal, kRouteWithdrawal, 1, {withdrawal_bytes(x, 2)}), loopback(hub.node));
  ASSERT_TRUE(eventually([&] { return node.counters().withdrawals_accepted.load() == 2; }));
  EXPECT_FALSE(routes.best(x));
}

TEST(RouteWithdrawal, ACutLinkIsRoutedAroundThroughAnotherNeighbour) {
  TestRuntime rt;
  const auto psk = random_psk();
  auto make = [&](bool quick_to_give_up) {
    auto c = test_config(psk);
    c.heartbeat_interval = 200ms;
    if (quick_to_give_up) c.session_timeout = 1s;  // S gives X up after three silent seconds
    return build(rt, c);
  };
  auto r = make(false), s = make(true), c = make(false), x = make(false);
  CuttableLink s_x(loopback(x));
  pair_up(rt, r, s);
  pair_up(rt, r, c);
  pair_up(rt, s, x, s_x.addr());
  pair_up(rt, c, x);
  for (auto& n : {r, s, c, x}) n->start(rt.runtime());
  const uint64_t xid = x->node_id();
  const auto via_s = r->sessions().peer(s->node_id())->path.endpoint;
  const auto via_c = r->sessions().peer(c->node_id())->path.endpoint;
  r->sessions().routes().set_neighbour_route(xid, via_s, s->node_id());
  ASSERT_EQ(r->sessions().routes().best(xid)->via, s->node_id());

  s_x.cut();
  ASSERT_TRUE(eventually([&] { return s->relays().next_withdrawal_sequence() >= 1; }, 20s));
  ASSERT_TRUE(eventually([&] { return r->counters().withdrawals_accepted.load() >= 1; }, 10s));
  auto through_s = [&] {
    auto e = r->sessions().routes().entry(xid);
    if (!e) return false;
    const bool explicit_s = e->explicit_route && e->explicit_route->next_hop == via_s;
    const bool neighbour_s = e->neighbour_route && e->neighbour_route->next_hop == via_s;
    return explicit_s || neighbour_s;
  };
  EXPECT_TRUE(eventually([&] { return !through_s(); }, 10s));
  ASSERT_TRUE(eventually([&] {
    auto best = r->sessions().routes().best(xid);
    return best && best->next_hop == via_c;
  }, 10s));
  EXPECT_EQ(s->sessions().peer(xid).has_value(), true);  // S still holds the failed session until eviction
  for (auto& n : {r, s, c, x}) rt.block_on(n->shutdown());
}

TEST(RouteWithdrawal, ASwitchedOffReceiverIgnoresWithdrawals) {
  TestRuntime rt;
  const auto psk = random_psk();
  auto c = test_config(psk);
  c.peer_loss_enabled = false;
  auto node = build(rt, c);
  TestPeer s;
  const auto at = accept_test_peer(rt, node, s, psk);
  node->start(rt.runtime());
  node->sessions().routes().learn_route(777, PeerEndpoint::direct(at), 3);
  const uint64_t opened = node->counters().packets_opened.load();
  s.socket().send_to(s.packet(kRouteWithdrawal, kRouteWithdrawal, 0, {withdrawal_bytes(777, 1)}), loopback(node));
  ASSERT_TRUE(eventually([&] { return node->counters().packets_opened.load() > opened; }));
  EXPECT_EQ(node->counters().withdrawals_accepted.load(), 0u);
  EXPECT_TRUE(node->sessions().routes().best(777));
  rt.block_on(node->shutdown());
}

// A - B - C in a line, with a watching test peer on A. When C goes silent,
// B declares it failed and withdraws it; A, which reached C only through B,
// drops that route and passes the withdrawal on to the watcher.
TEST(RouteWithdrawal, ALostNodeIsWithdrawnDownALine) {
  TestRuntime rt;
  const auto psk = random_psk();
  std::vector<std::shared_ptr<MeshNode>> n;
  for (int i = 0; i < 3; ++i) {
    auto c = test_config(psk);
    c.heartbeat_interval = 200ms;
    if (i == 1) c.session_timeout = 1s;  // B gives C up after three silent seconds
    n.push_back(build(rt, c));
  }
  pair_up(rt, n[0], n[1]);
  pair_up(rt, n[1], n[2]);
  TestPeer watcher;
  accept_test_peer(rt, n[0], watcher, psk);
  for (auto& x : n) x->start(rt.runtime());
  const uint64_t lost = n[2]->node_id();
  ASSERT_TRUE(eventually([&] { return n[0]->sessions().routes().best(lost).has_value(); }, 10s));

  rt.block_on(n[2]->shutdown());
  std::optional<RouteWithdrawal> got;
  for (int i = 0; i < 10 && !(got && got->lost_node == lost); ++i) got = next_withdrawal(watcher, 3000ms);
  ASSERT_TRUE(got && got->lost_node == lost);
  EXPECT_EQ(got->sequence, 0u);
  EXPECT_GE(n[1]->relays().next_withdrawal_sequence(), 1u);
  EXPECT_EQ(n[0]->relays().next_withdrawal_sequence(), 1u);
  EXPECT_GE(n[0]->counters().withdrawals_accepted.load(), 1u);
  EXPECT_FALSE(n[0]->sessions().routes().best(lost));
  for (int i = 0; i < 2; ++i) rt.block_on(n[i]->shutdown());
}

}  // namespace
}  // namespace orv::mesh
