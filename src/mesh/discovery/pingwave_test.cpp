// Pingwaves: the 72-byte record and the proximity graph's verdicts as
// tables; then real nodes in a line learning of each other, and a raw peer
// whose pingwaves are believed only over its live session and only up to
// its per-second budget.
#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/le.h"
#include "mesh/test_support.h"
#include "wire/cached_clock.h"

namespace orv::mesh {
namespace {

using namespace testing;

TEST(PingwaveRecord, ReadChecks) {
  struct Case {
    uint8_t hops, kind;
    size_t len;
    bool ok;
  } cases[] = {{15, 0, 72, true}, {16, 0, 72, false}, {0, 3, 72, true}, {0, 4, 72, false}, {0, 0, 71, false}};
  for (const auto& c : cases) {
    auto b = pingwave_bytes(9, 1, 15, c.hops, c.kind);
    b.resize(c.len);
    EXPECT_EQ(PingwaveRecord::read(b).has_value(), c.ok) << int(c.hops) << " " << int(c.kind) << " " << c.len;
  }
  auto b = pingwave_bytes(0x0102030405060708, 77, 3, 2);
  b[42] = 0x11;  // carried fields come back unchanged
  b[70] = 0x22;
  auto r = PingwaveRecord::read(b);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->origin_id(), 0x0102030405060708u);
  std::vector<uint8_t> again(kPingwaveLen);
  r->write(again.data());
  EXPECT_EQ(again, b);
}

TEST(ProximityGraph, Verdicts) {
  ProximityGraph g(node_key(1), ProximityLimits{2, 8, 8});
  const auto n2 = node_key(2);
  const auto e2 = PeerEndpoint::direct(*SocketAddr::parse("127.0.0.1:2"));
  auto rec = [](uint64_t origin, uint64_t seq, uint8_t ttl, uint8_t hops = 0) {
    return *PingwaveRecord::read(pingwave_bytes(origin, seq, ttl, hops));
  };
  auto own = rec(1, 1, 5);
  EXPECT_EQ(g.observe(own, n2, e2, 10, 0), ProximityGraph::Outcome::Dropped);
  auto a = rec(3, 1, 5, 2);
  EXPECT_EQ(g.observe(a, n2, e2, 10, 0), ProximityGraph::Outcome::Forward);
  EXPECT_EQ(a.ttl, 4);
  EXPECT_EQ(a.hops, 3);
  EXPECT_EQ(g.node(node_key(3))->best_hops, 3);
  auto again = rec(3, 1, 5);
  EXPECT_EQ(g.observe(again, n2, e2, 11, 0), ProximityGraph::Outcome::Dropped);
  auto last = rec(4, 1, 0);
  EXPECT_EQ(g.observe(last, n2, e2, 12, 0), ProximityGraph::Outcome::Expired);
  // Two nodes is the limit: a third origin is refused, a known one is not.
  auto third = rec(5, 1, 5);
  EXPECT_EQ(g.observe(third, n2, e2, 13, 0), ProximityGraph::Outcome::Full);
  auto known = rec(3, 2, 5, 0);
  EXPECT_EQ(g.observe(known, n2, e2, 14, 0), ProximityGraph::Outcome::Forward);
  EXPECT_EQ(g.node(node_key(3))->best_hops, 1);  // fewer hops now
  EXPECT_EQ(g.node_count(), 2u);
  g.expire(13);
  EXPECT_EQ(g.node_count(), 1u);
  EXPECT_TRUE(g.node(node_key(3)));
}

TEST(Pingwaves, FourNodesInALine) {
  TestRuntime rt;
  const auto psk = random_psk();
  std::vector<std::shared_ptr<MeshNode>> n;
  for (int i = 0; i < 4; ++i) {
    auto c = test_config(psk);
    c.heartbeat_interval = 200ms;
    n.push_back(build(rt, c));
  }
  for (int i = 0; i + 1 < 4; ++i) pair_up(rt, n[i], n[i + 1]);
  for (auto& x : n) x->start(rt.runtime());
  const uint64_t a = n[0]->node_id();
  ASSERT_TRUE(eventually([&] { return n[3]->discovery().discovered_nodes() >= 3; }, 10s));
  auto hop = n[3]->sessions().routes().best(a);
  ASSERT_TRUE(hop);
  EXPECT_EQ(hop->next_hop, PeerEndpoint::direct(loopback(n[2])));
  EXPECT_GE(n[3]->counters().pingwaves_accepted.load(), 3u);
  // D's graph files A under the key of A's id, three hops away, and finds
  // the way to it through C: what route repair and latency estimates ask.
  const auto& g = n[3]->discovery().proximity();
  const auto far = g.node(node_key(a));
  ASSERT_TRUE(far);
  EXPECT_EQ(far->best_hops, 3);
  EXPECT_EQ(g.shortest_path(node_key(n[3]->node_id()), node_key(a)),
            (std::vector<NodeKey>{node_key(n[3]->node_id()), node_key(n[2]->node_id()), node_key(a)}));
  for (auto& x : n) rt.block_on(x->shutdown());
}

// What a node sends of its own: 72 bytes, its id's node key as the origin,
// ttl 15 in byte 40, no hops, byte 63 zero, a new sequence each time.
TEST(Pingwaves, ANodeSendsItsOwnInTheFormReceiversKey) {
  TestRuntime rt;
  const auto psk = random_psk();
  auto c = test_config(psk);
  c.heartbeat_interval = 100ms;
  auto node = build(rt, c);
  TestPeer peer;
  accept_test_peer(rt, node, peer, psk);
  node->start(rt.runtime());
  std::vector<std::vector<uint8_t>> own;
  for (int i = 0; i < 100 && own.size() < 2; ++i) {
    auto got = peer.socket().recv(100ms);
    if (!got || got->first.size() != kPingwaveLen || (got->first[0] == 0x52 && got->first[1] == 0x4F)) continue;
    own.push_back(got->first);
  }
  ASSERT_EQ(own.size(), 2u);
  for (const auto& b : own) {
    const NodeKey key = node_key(node->node_id());
    EXPECT_TRUE(std::equal(key.begin(), key.end(), b.begin()));
    EXPECT_EQ(b[40], 15);
    EXPECT_EQ(b[41], 0);
    EXPECT_EQ(b[63], 0);
  }
  EXPECT_EQ(PingwaveRecord::read(own[1])->sequence, PingwaveRecord::read(own[0])->sequence + 1);
  rt.block_on(node->shutdown());
}

// The send time is the wall clock when the record is built, even on a
// thread whose cached wall reading is not yet a millisecond old.
TEST(Pingwaves, TheSendTimeIsReadWhenTheRecordIsBuilt) {
  TestRuntime rt;
  auto node = build(rt, test_config(random_psk()));
  for (int i = 0; i < 5; ++i) {
    const uint64_t primed = wire::cached_unix_nanos();
    while (unix_now_ns() < primed + 200'000) {
    }
    const uint64_t before_us = unix_now_ns() / 1000;
    auto b = node->discovery().build_pingwave();
    const uint64_t after_us = unix_now_ns() / 1000;
    const uint64_t sent_us = le::u64(b.span().data() + 42);
    EXPECT_GE(sent_us, before_us);
    EXPECT_LE(sent_us, after_us);
  }
  rt.block_on(node->shutdown());
}

// Bytes 64-71 summarise what the node last announced: all 0 before its
// first announcement; then the GPU flag and the memory size class, each
// pingwave built counted.
TEST(Pingwaves, TheSummaryBytesFollowTheLastAnnouncement) {
  TestRuntime rt;
  auto node = build(rt, test_config(random_psk()));
  auto summary = [&] {
    auto b = node->discovery().build_pingwave();
    return std::vector<uint8_t>(b.span().begin() + 64, b.span().end());
  };
  const uint64_t built = node->counters().pingwaves_built.load();
  EXPECT_EQ(summary(), std::vector<uint8_t>(8, 0));
  struct Case {
    std::vector<std::string> tags;
    uint8_t gpu, memory_class;
  };
  const Case cases[] = {
      {{}, 0, 0},
      {{"hardware.memory_gb=1"}, 0, 0},
      {{"hardware.memory_gb=2"}, 0, 1},
      {{"hardware.memory_gb=16"}, 0, 3},
      {{"hardware.memory_gb=17", "hardware.gpu.vendor=nvidia"}, 1, 4},
      {{"hardware.memory_gb=128"}, 0, 6},
      {{"hardware.memory_gb=129", "hardware.gpu"}, 1, 7},
      {{"hardware.memory_gb=lots"}, 0, 0},
  };
  for (const auto& c : cases) {
    behavior::CapabilitySet set;
    for (const auto& t : c.tags) set.add_tag(t);
    ASSERT_TRUE(rt.block_on(node->discovery().announcements().announce_capabilities(set)));
    const auto got = summary();
    EXPECT_EQ(got[0], c.gpu) << c.tags.size();
    EXPECT_EQ(got[2], c.memory_class) << (c.tags.empty() ? "" : c.tags[0]);
    EXPECT_EQ(got[1], 0);
    EXPECT_EQ(std::vector<uint8_t>(got.begin() + 3, got.end()), std::vector<uint8_t>(5, 0));
  }
  EXPECT_EQ(node->counters().pingwaves_built.load(), built + 1 + std::size(cases));
  rt.block_on(node->shutdown());
}

TEST(Pingwaves, OnlyFromKnownPeersAndEveryOneOfThem) {
  TestRuntime rt;
  const auto psk = random_psk();
  auto node = build(rt, test_config(psk));
  TestPeer peer, watcher;
  accept_test_peer(rt, node, peer, psk);
  accept_test_peer(rt, node, watcher, psk);
  node->start(rt.runtime());
  const auto to = loopback(node);

  // A stranger's pingwave teaches nothing and goes no further; the peer's
  // next one is passed on to the watcher, the stranger's never.
  UdpSocket stranger;
  stranger.send_to(pingwave_bytes(4242, 1), to);
  ASSERT_TRUE(eventually([&] { return node->counters().pingwaves_unauthenticated.load() == 1; }));
  EXPECT_EQ(node->discovery().discovered_nodes(), 0u);
  EXPECT_FALSE(node->sessions().routes().best(4242));
  peer.socket().send_to(pingwave_bytes(4243, 1), to);
  std::optional<uint64_t> passed_on;
  for (int i = 0; i < 200 && !passed_on; ++i) {
    auto got = watcher.socket().recv(50ms);
    if (!got || got->first.size() != kPingwaveLen) continue;
    auto r = PingwaveRecord::read(got->first);
    if (!r || r->origin_id() == node->node_id()) continue;  // the node's own
    passed_on = r->origin_id();
  }
  EXPECT_EQ(passed_on, 4243u);

  // Every new pingwave of a known peer is taken, however many come in a
  // second. Sent in batches the socket buffer holds, each one seen through
  // before the next.
  const auto& counters = node->counters();
  const uint64_t before = counters.pingwaves_accepted.load();
  for (uint64_t batch = 0; batch < 4; ++batch) {
    for (uint64_t i = 0; i < 500; ++i) peer.socket().send_to(pingwave_bytes(5000 + batch * 500 + i, 1), to);
    ASSERT_TRUE(eventually([&] { return counters.pingwaves_accepted.load() == before + (batch + 1) * 500; }, 10s))
        << counters.pingwaves_accepted.load();
  }
  // The count goes up before the node is filed: the last one may still be on its way in.
  EXPECT_TRUE(eventually([&] { return node->discovery().discovered_nodes() == counters.pingwaves_accepted.load(); }))
      << node->discovery().discovered_nodes() << " discovered, " << counters.pingwaves_accepted.load() << " accepted";
  EXPECT_TRUE(node->sessions().routes().best(5000));
  EXPECT_TRUE(node->sessions().routes().best(6999));
  rt.block_on(node->shutdown());
}

}  // namespace
}  // namespace orv::mesh

namespace orv::mesh {
namespace {

using namespace testing;

TEST(PingwaveThrottle, ImmediateThenOneDelayedThenAbsorbed) {
  constexpr uint64_t kSpacing = 250'000'000;
  PingwaveThrottle t;
  using K = PingwaveThrottle::Decision::Kind;
  EXPECT_EQ(t.decide(1'000, kSpacing).kind, K::Immediate);  // the first of a node's life
  auto d = t.decide(1'000 + kSpacing / 2, kSpacing);
  EXPECT_EQ(d.kind, K::Delayed);
  EXPECT_EQ(d.delay_ns, kSpacing / 2);
  EXPECT_TRUE(t.pending());
  EXPECT_EQ(t.decide(1'000 + kSpacing / 2 + 1, kSpacing).kind, K::Nothing);
  t.begin_delayed(1'000 + kSpacing);
  EXPECT_FALSE(t.pending());
  // A clock behind the last start counts as no time elapsed.
  d = t.decide(500, kSpacing);
  EXPECT_EQ(d.kind, K::Delayed);
  EXPECT_EQ(d.delay_ns, kSpacing);
}

// The node's own pingwaves a raw peer gets within `wait`, heartbeats far
// off. Only a datagram that reads as a pingwave from the node counts: other
// 72-byte datagrams (a stray from an earlier node whose port the peer's new
// socket took over, for one) are not the node's pingwaves.
std::vector<std::vector<uint8_t>> pingwaves_after_accept(Duration spacing, std::chrono::milliseconds wait) {
  TestRuntime rt;
  const auto psk = random_psk();
  auto c = test_config(psk);
  c.heartbeat_interval = 60s;
  c.pingwave_spacing = spacing;
  auto node = build(rt, c);
  TestPeer peer;
  accept_test_peer(rt, node, peer, psk);
  std::vector<std::vector<uint8_t>> got;
  const auto end = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < end) {
    auto d = peer.socket().recv(20ms);
    if (!d || d->first.size() != kPingwaveLen || (d->first[0] == 0x52 && d->first[1] == 0x4F)) continue;
    auto r = PingwaveRecord::read(d->first);
    if (r && r->origin == node_key(node->node_id())) got.push_back(d->first);
  }
  rt.block_on(node->shutdown());
  return got;
}

TEST(Pingwaves, ANewSessionSendsTwoPassesWithoutWaitingForAHeartbeat) {
  const auto got = pingwaves_after_accept(250ms, 600ms);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(PingwaveRecord::read(got[1])->sequence, PingwaveRecord::read(got[0])->sequence + 1);
  // The never spacing sends none.
  EXPECT_TRUE(pingwaves_after_accept(kNever, 300ms).empty());
}

}  // namespace
}  // namespace orv::mesh
