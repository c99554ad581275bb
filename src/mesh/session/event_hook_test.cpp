// A peer that falls silent is withdrawn from everything its node keeps about
// it once the liveness table declares it failed, while its session waits
// for eviction: node queries stop finding it, its routes, subscriptions,
// presented tokens and the reply subscriptions made with it go, and so do
// this node's link to it and its direct-upgrade schedule. The failed-peer
// register starts over at its cap.
#include <gtest/gtest.h>

#include "mesh/discovery/announce.h"
#include "mesh/channel/channel_ops.h"
#include "mesh/rpc/mesh_rpc.h"
#include "mesh/rpc/mesh_rpc_host.h"
#include "mesh/test_support.h"

namespace orv::mesh {
namespace {

using namespace testing;

// Nodes that declare a silent peer failed within about half a second.
MeshConfig quick_failure_config() {
  auto c = test_config(random_psk());
  c.session_timeout = 150ms;
  c.heartbeat_interval = 30ms;
  return c;
}

asio::awaitable<rpc::HandlerOutcome> echo_body(rpc::HandlerContext& ctx) { co_return rpc::RpcResponse{0, {}, ctx.body}; }

TEST(MeshEventHook, AFailedPeerLeavesDiscoveryRoutesTokensAndSubscriptions) {
  TestRuntime rt;
  auto c = quick_failure_config();
  auto [a, b] = started_pair(rt, c);
  const uint64_t bid = b->node_id();

  // Discovery: b announces, a finds it.
  behavior::CapabilitySet caps;
  caps.insert_parsed("model:hook");
  ASSERT_TRUE(rt.block_on(b->discovery().announcements().announce_capabilities(caps)));
  behavior::CapabilityFilter filter;
  filter.require_tags.emplace_back("model:hook");
  ASSERT_TRUE(eventually([&] { return a->discovery().announcements().find_nodes(filter) == std::vector<uint64_t>{bid}; }));
  // A subscription of b to a's channel, and a token chain b presented.
  a->channels().channel_guard().set_permissive(true);
  const auto news = *wire::ChannelName::parse("news");
  ASSERT_TRUE(rt.block_on(membership_request(b, MembershipRequest{a->node_id(), news, true, {}, {}})));
  EXPECT_EQ(a->channels().roster().subscribers_of(news), std::vector<uint64_t>{bid});
  a->channels().channel_guard().store_token_for_testing(bid, 0x77, SubscriberToken{});
  // A reply subscription a made with b: a calls a service of b's.
  MeshRpc server(b), caller(a);
  auto served = rt.block_on([](const MeshRpc& r) -> asio::awaitable<Result<ServeHandle, rpc::ServeError>> {
    co_return r.serve("echo", echo_body);
  }(server));
  ASSERT_TRUE(served);
  auto called = rt.block_on(caller.call_unary(bid, "echo", std::make_shared<const std::vector<uint8_t>>(1, 'x')));
  ASSERT_TRUE(called) << called.error().message;
  EXPECT_TRUE(a->rpc().rpc_host()->subscriptions().contains(bid, "echo"));
  // This node's link to b and a direct-upgrade schedule entry.
  EXPECT_TRUE(a->discovery().proximity().edge(node_key(a->node_id()), node_key(bid)));
  a->traversal().state().upgrades.insert(bid, NatTraversalState::UpgradeEntry{});
  ASSERT_TRUE(a->sessions().routes().best(bid));

  rt.block_on(b->shutdown());
  // The failure is counted as the hook starts; the direct-upgrade schedule
  // is the last thing it clears.
  ASSERT_TRUE(eventually(
      [&] { return a->sessions().liveness().failures() == 1 && !a->traversal().state().upgrades.get(bid); }, 5000ms));
  EXPECT_EQ(a->sessions().peer_count(), 1u);  // the session waits for eviction
  EXPECT_TRUE(a->discovery().announcements().find_nodes(filter).empty());
  EXPECT_FALSE(a->sessions().routes().best(bid));
  EXPECT_TRUE(a->channels().roster().subscribers_of(news).empty());
  EXPECT_EQ(a->channels().channel_guard().stored_token_count(), 0u);
  EXPECT_FALSE(a->rpc().rpc_host()->subscriptions().contains(bid, "echo"));
  EXPECT_EQ(a->rpc().rpc_host()->subscriptions().size(), 0u);
  EXPECT_FALSE(a->discovery().proximity().edge(node_key(a->node_id()), node_key(bid)));
  EXPECT_FALSE(a->traversal().state().upgrades.get(bid));
  EXPECT_TRUE(a->sessions().failed_peer_register().sequence_of(bid));
  // Sensing is off: the session epoch stays.
  EXPECT_EQ(a->sessions().session_epoch(), 0u);
  served->close();
  rt.block_on(a->shutdown());
}

// Two started nodes that declare a silent peer failed quickly; b, built
// from a seed of `seed_byte`, announces `tag`, and a has found it.
struct AnnouncingPair {
  MeshConfig config;
  identity::EntityKeypair keys;
  std::shared_ptr<MeshNode> a, b;
  behavior::CapabilitySet caps;
  behavior::CapabilityFilter filter;
  uint64_t bid = 0;
};

AnnouncingPair announcing_pair(TestRuntime& rt, uint8_t seed_byte, const std::string& tag) {
  auto c = quick_failure_config();
  std::array<uint8_t, 32> seed{};
  seed[0] = seed_byte;
  AnnouncingPair p{c, identity::EntityKeypair::from_seed(std::span<const uint8_t, 32>(seed)), nullptr, nullptr, {},
                   {}, 0};
  p.a = build(rt, c);
  p.b = build(rt, c, p.keys);
  pair_up(rt, p.a, p.b);
  p.a->start(rt.runtime());
  p.b->start(rt.runtime());
  p.bid = p.b->node_id();
  p.caps.insert_parsed(tag);
  p.filter.require_tags.emplace_back(tag);
  EXPECT_TRUE(rt.block_on(p.b->discovery().announcements().announce_capabilities(p.caps)));
  EXPECT_TRUE(eventually(
      [&] { return p.a->discovery().announcements().find_nodes(p.filter) == std::vector<uint64_t>{p.bid}; }));
  return p;
}

// A failed peer that comes back (same identity, a fresh process numbering
// its announcements from 1 again) is found on its first announcement: what
// was seen of it before must not refuse that as a duplicate.
TEST(MeshEventHook, AFailedPeerThatRestartsIsFoundAgainOnItsFirstAnnouncement) {
  TestRuntime rt;
  auto p = announcing_pair(rt, 0x5e, "model:again");
  auto& [c, keys, a, b, caps, filter, bid] = p;

  rt.block_on(b->shutdown());
  b.reset();
  // Registered after the hook forgot what was seen of b.
  ASSERT_TRUE(eventually([&] { return a->sessions().failed_peer_register().sequence_of(bid).has_value(); }, 5000ms));
  ASSERT_TRUE(a->discovery().announcements().find_nodes(filter).empty());

  auto again = build(rt, c, keys);
  ASSERT_EQ(again->node_id(), bid);
  pair_up(rt, a, again);  // a running node dials the restarted one
  again->start(rt.runtime());
  ASSERT_TRUE(rt.block_on(again->discovery().announcements().announce_capabilities(caps)));
  EXPECT_TRUE(eventually([&] { return a->discovery().announcements().find_nodes(filter) == std::vector<uint64_t>{bid}; }));
  rt.block_on(again->shutdown());
  rt.block_on(a->shutdown());
}

// A copy of a failed peer's announcement that another peer relays back, as
// its catch-up sends every copy it holds, leaves the dead node out of the
// fold; a newer one, relayed or from the node itself, brings it back.
TEST(MeshEventHook, ACopyOfAFailedPeersAnnouncementRelayedBackLeavesItOut) {
  TestRuntime rt;
  auto p = announcing_pair(rt, 0x6b, "model:relayed");
  auto& [c, keys, a, b, caps, filter, bid] = p;
  auto& announcements = a->discovery().announcements();
  auto held = announcements.relayed().get(bid);
  ASSERT_TRUE(held);  // the copy a relays, one hop on

  rt.block_on(b->shutdown());
  ASSERT_TRUE(eventually([&] { return a->sessions().failed_peer_register().sequence_of(bid).has_value(); }, 5000ms));
  ASSERT_TRUE(announcements.find_nodes(filter).empty());

  constexpr uint64_t kOtherPeer = 0x5eed;
  const uint64_t refused = announcements.counters().refused.load();
  auto receive = [&](const std::string& json) {
    return rt.block_on([&]() -> asio::awaitable<bool> { co_return announcements.receive_one(kOtherPeer, json); }());
  };
  EXPECT_FALSE(receive(held->json));
  EXPECT_EQ(announcements.counters().refused.load(), refused + 1);
  EXPECT_TRUE(announcements.find_nodes(filter).empty());

  behavior::CapabilityAnnouncement newer;
  newer.node_id = bid;
  newer.entity_id = keys.entity_id();
  newer.version = 1;
  newer.timestamp_ns = held->timestamp_ns + 1;
  newer.ttl_secs = 300;
  newer.capabilities = caps;
  newer.hop_count = 1;
  newer.sign(keys);
  EXPECT_TRUE(receive(newer.serialize()));
  EXPECT_EQ(announcements.find_nodes(filter), std::vector<uint64_t>{bid});
  rt.block_on(a->shutdown());
}

// Both nodes cut each other off long enough to declare each other failed,
// while the session outlives the failure (it waits for eviction), then hear
// each other again on it. The subscriber was never told that its
// subscription and proven entity went, and on that session it would never
// offer them again: it gets them back, so its subscription delivers and its
// calls are served (before, publishes reached no one and calls were refused
// for good).
TEST(MeshEventHook, APeerHeardAgainOnTheSessionThatOutlivedItsFailureGetsItsStandingBack) {
  TestRuntime rt;
  auto c = quick_failure_config();
  auto [a, b] = started_pair(rt, c);
  const uint64_t aid = a->node_id(), bid = b->node_id();
  a->channels().channel_guard().set_permissive(true);
  const auto news = *wire::ChannelName::parse("news");
  ASSERT_TRUE(rt.block_on(membership_request(b, MembershipRequest{aid, news, true, {}, {}})));
  ASSERT_TRUE(rt.block_on(b->proofs().identity_proof_exchange(aid)));
  const auto entity = a->sessions().peer_entity(bid);
  ASSERT_TRUE(entity);
  behavior::CapabilitySet caps;
  caps.insert_parsed("model:back");
  ASSERT_TRUE(rt.block_on(b->discovery().announcements().announce_capabilities(caps)));
  behavior::CapabilityFilter filter;
  filter.require_tags.emplace_back("model:back");
  auto finds_b = [&] { return a->discovery().announcements().find_nodes(filter) == std::vector<uint64_t>{bid}; };
  ASSERT_TRUE(eventually(finds_b));
  ASSERT_TRUE(a->discovery().announcements().relayed().get(bid));
  MeshRpc server(a), caller(b);
  auto served = rt.block_on([](const MeshRpc& r) -> asio::awaitable<Result<ServeHandle, rpc::ServeError>> {
    co_return r.serve("echo", echo_body);
  }(server));
  ASSERT_TRUE(served);
  auto call = [&] {
    return rt.block_on(caller.call_unary(aid, "echo", std::make_shared<const std::vector<uint8_t>>(1, 'x')));
  };
  auto first = call();
  ASSERT_TRUE(first) << first.error().message;
  auto publish = [&](std::string_view text) {
    PublishConfig pc;
    pc.channel = news;
    pc.on_failure = OnFailure::Collect;
    return rt.block_on(mesh::publish(
        a, pc, wire::SharedBytes::copy_of(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()))));
  };
  auto received = [&] {
    std::vector<std::string> out;
    for (uint16_t s = 0; s < b->num_shards(); ++s)
      for (const auto& e : b->receive().poll_shard(s, 1000).events)
        out.emplace_back(reinterpret_cast<const char*>(e.payload.data()), e.payload.size());
    return out;
  };
  const auto session = a->sessions().session_id_of(bid);
  const auto to_b = a->sessions().endpoint_of(bid);
  const auto to_a = b->sessions().endpoint_of(aid);
  ASSERT_TRUE(session && to_b && to_a);

  a->sessions().block_endpoint(*to_b);
  b->sessions().block_endpoint(*to_a);
  ASSERT_TRUE(eventually(
      [&] {
        return a->sessions().failed_peer_register().sequence_of(bid) && b->sessions().failed_peer_register().sequence_of(aid);
      },
      5000ms));
  EXPECT_TRUE(a->channels().roster().subscribers_of(news).empty());
  EXPECT_FALSE(a->sessions().peer_entity(bid));
  EXPECT_FALSE(a->proofs().proven_session(bid));
  EXPECT_FALSE(finds_b());
  EXPECT_FALSE(a->discovery().announcements().relayed().get(bid));

  a->sessions().unblock_endpoint(*to_b);
  b->sessions().unblock_endpoint(*to_a);
  ASSERT_TRUE(eventually(
      [&] { return a->sessions().liveness().recoveries() == 1 && b->sessions().liveness().recoveries() == 1; }, 5000ms));
  // The count moves before the recovery's callback puts back what the
  // failure took (on the thread that heard the peer, or at the end of a
  // failure hook the recovery overtook); the next announcement is minutes
  // away, so what comes back within the wait came back with the recovery.
  EXPECT_TRUE(eventually(
      [&] {
        return a->channels().roster().subscribers_of(news) == std::vector<uint64_t>{bid} &&
               a->sessions().peer_entity(bid) == entity && a->proofs().proven_session(bid) == session && finds_b() &&
               a->discovery().announcements().relayed().get(bid);
      },
      5000ms));
  EXPECT_EQ(a->sessions().session_id_of(bid), session);
  EXPECT_EQ(a->channels().roster().subscribers_of(news), std::vector<uint64_t>{bid});
  EXPECT_EQ(a->sessions().peer_entity(bid), entity);
  EXPECT_EQ(a->proofs().proven_session(bid), session);
  // Found again at once, not at its next announcement, and relayed again.
  EXPECT_TRUE(finds_b());
  EXPECT_TRUE(a->discovery().announcements().relayed().get(bid));
  auto report = publish("after");
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(report->delivered, 1u);
  std::vector<std::string> got;
  EXPECT_TRUE(eventually([&] {
    for (auto& e : received()) got.push_back(std::move(e));
    return !got.empty();
  }, 3000ms));
  EXPECT_EQ(got, std::vector<std::string>{"after"});
  auto again = call();
  EXPECT_TRUE(again) << again.error().message;
  served->close();
  rt.block_on(b->shutdown());
  rt.block_on(a->shutdown());
}

TEST(MeshEventHook, FailedPeerRegisterStartsOverAtItsCap) {
  struct Case {
    size_t before;
    size_t after;
  };
  for (const Case k : {Case{FailedPeerRegister::kCapacity - 1, FailedPeerRegister::kCapacity},
                       Case{FailedPeerRegister::kCapacity, 1}}) {
    FailedPeerRegister r;
    for (size_t i = 0; i < k.before; ++i) r.record(1000 + i);
    const uint64_t seq = r.record(7);
    EXPECT_EQ(r.size(), k.after) << k.before;
    EXPECT_EQ(r.sequence_of(7), seq);
    if (k.after == 1) {
      EXPECT_EQ(seq, r.low_water() + 1);
      EXPECT_FALSE(r.sequence_of(1000));
    } else {
      EXPECT_EQ(r.low_water(), 0u);
    }
  }
  // A peer failing again keeps one entry with the newer number.
  FailedPeerRegister r;
  const uint64_t first = r.record(5);
  EXPECT_GT(r.record(5), first);
  EXPECT_EQ(r.size(), 1u);
}

}  // namespace
}  // namespace orv::mesh
