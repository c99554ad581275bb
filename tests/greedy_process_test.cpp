// The greedy cache across three processes: publisher A (tagged scope:eu,
// then scope:EU and scope:eu-west) and watcher B are nodes of their own
// processes (tests/greedy_peer.cpp); C, in this process, caches under
// scopes ["eu"]. C's cache channel holds A's events, B sees C announce A's
// chain and withdraw it when a small total cap evicts the channel, a
// rejected scope is counted, and a blob reference makes C pull the blob from
// A over blob transfer.
#include <gtest/gtest.h>

#include "blob/blob_ref.h"
#include "blob/mesh_blob_adapter.h"
#include "common/hash.h"
#include "common/hex.h"
#include "greedy/prefetch_test_support.h"
#include "greedy/wiring.h"
#include "mesh/discovery/announce.h"
#include "mesh/channel/channel_ops.h"
#include "mesh/test_support.h"
#include "redex/manager.h"
#include "support/c_mesh_peer.h"
#include "transfer/blob_transfer.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::greedy {
namespace {

using namespace std::chrono_literals;
using namespace mesh::testing;
using mesh::MeshNode;

constexpr const char* kPskHex = "3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c";

// The greedy peer names the bind failure of its node's socket.
bool greedy_port_taken(const std::string& answer) { return answer.starts_with("error bind "); }

struct Peer : CMeshPeer {
  Peer() : CMeshPeer(ORV_GREEDY_PEER, kPskHex, 1000ms, 10000ms, greedy_port_taken) {}
};

std::string peer_document(const std::string& bind_addr, const std::string& psk_hex = kPskHex) {
  return "{\"bind_addr\":\"" + bind_addr + "\",\"psk_hex\":\"" + psk_hex + "\"}";
}

// A peer whose port another socket took before it could bind says so in a
// line of its own, the only answer its starter tries a fresh port on; a peer
// that fails any other way, or dies, fails its test.
TEST(GreedyProcesses, APeerWhosePortIsTakenSaysSoDistinctly) {
  UdpSocket taken;
  const std::string at = "127.0.0.1:" + std::to_string(taken.addr().port());
  struct Case {
    std::string document;
    std::string answer_prefix;
    bool port_taken;
  };
  const Case cases[] = {
      {peer_document(at), "error bind " + at + ": ", true},
      {peer_document(at, "00"), "error psk_hex", false},
      {peer_document("nowhere"), "error bind_addr `nowhere`", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    orv::testing::LineChild child({ORV_GREEDY_PEER, c.document});
    const std::string answer = child.answer();
    EXPECT_EQ(answer.rfind(c.answer_prefix, 0), 0u) << answer;
    EXPECT_EQ(greedy_port_taken(answer), c.port_taken) << answer;
  }
  EXPECT_FALSE(greedy_port_taken(""));  // a child that died
}

wire::ChannelName name(std::string_view n) { return *wire::ChannelName::parse(n); }

using greedy::testing::TransferPrefetch;

TEST(GreedyProcesses, CacheAnnounceEvictAndPrefetchAcrossThreeProcesses) {
  TestRuntime rt;
  SecretKey32 psk;
  std::fill_n(psk.data(), psk.size(), uint8_t{0x3c});
  auto config = test_config(psk);
  config.announce_min_interval = 100ms;
  auto c = build(rt, config);
  Peer a, b;
  for (Peer* p : {&a, &b}) {
    ASSERT_EQ(p->ask("accept " + std::to_string(c->node_id())), "accepting");
    auto connected = rt.block_on(c->handshakes().connect(p->addr(), p->public_key(), p->node_id()));
    ASSERT_TRUE(connected) << connected.error().to_string();
    ASSERT_EQ(p->ask("joined"), "accepted");
  }
  c->start(rt.runtime());
  ASSERT_EQ(a.ask("start"), "started");
  ASSERT_EQ(b.ask("start"), "started");
  ASSERT_EQ(a.ask("prove " + std::to_string(c->node_id())), "proved");
  ASSERT_EQ(a.ask("announce scope:eu"), "announced");
  ASSERT_TRUE(eventually([&] { return behavior::node_tag_set(c->islands().folds().capability, a.node_id()).has_value(); }, 30s));
  ASSERT_EQ(a.ask("channel one"), "ok");
  ASSERT_EQ(a.ask("channel two"), "ok");
  for (auto ch : {"one", "two"}) {
    auto r = rt.block_on(mesh::membership_request(
        c, mesh::MembershipRequest{a.node_id(), name(ch), true, std::nullopt, std::nullopt}));
    ASSERT_TRUE(r) << r.error().to_string();
  }
  behavior::CapabilitySet own;
  for (auto t : {"hardware.cpu_cores=8", "duzarirad.blob.storage", "duzarirad.greedy.enabled",
                 "duzarirad.greedy.proximity=1"})
    own.insert_parsed(t);
  ASSERT_TRUE(rt.block_on(c->discovery().announcements().announce_capabilities(std::move(own))));

  blob::MeshBlobAdapterOptions lo;
  lo.id = "c";
  auto local = *blob::MeshBlobAdapter::create(std::make_shared<redex::Redex>(), lo);
  rt.block_on([](std::shared_ptr<MeshNode> n, std::shared_ptr<blob::MeshBlobAdapter> l) -> asio::awaitable<void> {
    transfer::serve_blob_transfer(*n, l);
    co_return;
  }(c, local));

  auto redex = std::make_shared<redex::Redex>();
  GreedyConfig gc;
  gc.scopes = {"eu"};
  gc.per_channel_cap_bytes = 1048576;
  gc.total_cap_bytes = 1048576;
  ASSERT_TRUE(enable_greedy_duzarirad(redex, c, gc, {}, GreedyConfig::default_intent_table()));
  auto cache = installed_greedy(*redex);
  auto prefetch = std::make_shared<TransferPrefetch>();
  prefetch->node = c;
  prefetch->holder = a.node_id();
  prefetch->local = local;
  cache->attach_blob_adapter(prefetch);

  const std::string tag = "causal:" + a.ask("origin") + ":0";
  const std::string one = cache_channel_name(uint16_t(wire::channel_hash("one")));
  ASSERT_EQ(a.ask("publish one 1000 100 a"), "published");
  ASSERT_TRUE(eventually([&] {
    auto f = redex->open_existing(name(one), {});
    return f && *f && (*f)->len() == 100;
  }, 30s)) << greedy_prometheus_text(*redex) << "events: " << [&] {
    auto f = redex->open_existing(name(one), {});
    return f && *f ? (*f)->len() : 0;
  }() << " stream gate rejects " << c->counters().stream_gate_rejects.load();
  ASSERT_TRUE(eventually([&] { return b.ask("has " + std::to_string(c->node_id()) + " " + tag) == "yes"; }, 30s));

  // A blob reference: C pulls the blob from A.
  std::istringstream blob_line(a.ask("blob 30000"));
  std::string word, ref_hex, hash_hex;
  blob_line >> word >> ref_hex >> hash_hex;
  ASSERT_EQ(word, "blob");
  ASSERT_EQ(a.ask("publish_hex one " + ref_hex), "published");
  ASSERT_TRUE(eventually([&] { return cache->counters().get(Counter::BlobPrefetchesOk) == 1; }, 30s))
      << greedy_prometheus_text(*redex);
  auto ref = blob::BlobRef::decode(*hex::decode(ref_hex));
  ASSERT_TRUE(ref && *ref);
  auto held = rt.block_on(local->fetch(**ref));
  ASSERT_TRUE(held) << held.error().to_string();
  EXPECT_EQ(blob::hash_hex(hash::blake3(*held)), hash_hex);

  // Past the total cap: channel one (admitted first) goes; both channels
  // are A's, so the chain stays announced until the last of them goes.
  const std::string two = cache_channel_name(uint16_t(wire::channel_hash("two")));
  ASSERT_EQ(a.ask("publish two 7000 140 b"), "published");
  ASSERT_TRUE(eventually([&] { return cache->cached_channels() == std::vector<std::string>{two}; }, 30s));
  EXPECT_EQ(b.ask("has " + std::to_string(c->node_id()) + " " + tag), "yes");

  // A now carries scope:EU and scope:eu-west only: refused, counted.
  ASSERT_EQ(a.ask("announce scope:EU scope:eu-west"), "announced");
  ASSERT_TRUE(eventually([&] {
    auto set = behavior::node_tag_set(c->islands().folds().capability, a.node_id());
    return set && !set->contains(*behavior::Tag::parse("scope:eu"));
  }, 30s));
  const uint64_t before = cache->counters().get(Counter::RejectedScope);
  ASSERT_EQ(a.ask("publish one 10 1 c"), "published");
  ASSERT_TRUE(eventually([&] { return cache->counters().get(Counter::RejectedScope) == before + 1; }, 30s));

  // A fresh cache without scopes: A's channel one, then B's channel two
  // pushes the total past the cap; one goes, and with it A's last channel:
  // B sees the chain withdrawn.
  disable_greedy_duzarirad(*redex);
  auto redex2 = std::make_shared<redex::Redex>();
  GreedyConfig small;
  small.per_channel_cap_bytes = 1048576;
  small.total_cap_bytes = 1048576;
  ASSERT_TRUE(enable_greedy_duzarirad(redex2, c, small, {}, GreedyConfig::default_intent_table()));
  auto cache2 = installed_greedy(*redex2);
  ASSERT_EQ(a.ask("publish one 1000 100 e"), "published");
  ASSERT_TRUE(eventually([&] { return cache2->cached_channels() == std::vector<std::string>{one}; }, 30s));
  ASSERT_EQ(b.ask("channel two"), "ok");
  auto sub = rt.block_on(mesh::membership_request(
      c, mesh::MembershipRequest{b.node_id(), name("two"), true, std::nullopt, std::nullopt}));
  ASSERT_TRUE(sub) << sub.error().to_string();
  ASSERT_EQ(b.ask("publish two 7000 140 f"), "published");
  ASSERT_TRUE(eventually([&] { return cache2->cached_channels() == std::vector<std::string>{two}; }, 30s));
  ASSERT_TRUE(eventually([&] { return b.ask("has " + std::to_string(c->node_id()) + " " + tag) == "no"; }, 30s));
  const std::string text = greedy_prometheus_text(*redex2);
  EXPECT_NE(text.find("duzarirad_greedy_evictions_total{channel=\"" + one + "\"} 1\n"), std::string::npos) << text;
  disable_greedy_duzarirad(*redex2);
  a.send("quit");
  b.send("quit");
  rt.block_on(c->shutdown());
}

}  // namespace
}  // namespace orv::greedy
