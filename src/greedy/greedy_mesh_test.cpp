// The greedy cache between real nodes on loopback: publishers A and A2
// (tagged scope:eu) and D (scope:EU, scope:eu-west) publish to C, which
// caches under scopes ["eu"]; B is paired with C and watches what C
// announces. C's cache channels hold the events, B sees C's chain tags
// come and go with eviction, and a blob reference makes C pull the blob
// from its holder over blob transfer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "behavior/capability_filter.h"
#include "blob/blob_ref.h"
#include "blob/mesh_blob_adapter.h"
#include "common/hash.h"
#include "common/random.h"
#include "greedy/prefetch_test_support.h"
#include "greedy/wiring.h"
#include "mesh/discovery/announce.h"
#include "mesh/channel/channel_ops.h"
#include "mesh/test_support.h"
#include "redex/manager.h"
#include "mesh/rpc/mesh_rpc_host.h"
#include "rpc/frame.h"
#include "common/le.h"
#include "transfer/blob_transfer.h"

namespace orv::greedy {
namespace {

using namespace std::chrono_literals;
using namespace mesh::testing;
using behavior::CapabilitySet;
using mesh::MeshNode;

wire::ChannelName name(std::string_view n) { return *wire::ChannelName::parse(n); }

std::string origin_tag(const std::shared_ptr<MeshNode>& n) {
  return mesh::AnnouncementService::chain_tag_text(n->identity().origin_hash(), 0);
}

using greedy::testing::TransferPrefetch;

struct GreedyMesh : ::testing::Test {
  TestRuntime rt;
  SecretKey32 psk = random_psk();
  std::shared_ptr<MeshNode> a, a2, d, b, c;
  std::shared_ptr<redex::Redex> redex = std::make_shared<redex::Redex>();

  void SetUp() override {
    // Announcements follow each other closely here: chain tags come and go
    // within one test.
    auto config = [&] {
      auto m = test_config(psk);
      m.announce_min_interval = 100ms;
      return m;
    };
    a = build(rt, config());
    a2 = build(rt, config());
    d = build(rt, config());
    b = build(rt, config());
    c = build(rt, config());
    for (auto& p : {a, a2, d}) pair_up(rt, c, p);
    pair_up(rt, b, c);
    for (auto& n : {a, a2, d, b, c}) n->start(rt.runtime());
    for (auto& p : {a, a2, d}) {
      auto proof = rt.block_on(p->proofs().identity_proof_exchange(c->node_id()));
      ASSERT_TRUE(proof) << proof.error();
    }
    announce(a, {"scope:eu"});
    announce(a2, {"scope:eu"});
    announce(d, {"scope:EU", "scope:eu-west"});
    // C's own set is its local view: a class of the intent table, and what
    // the blob-pull verdict asks of a node that prefetches.
    announce(c, {"hardware.cpu_cores=8", "duzarirad.blob.storage", "duzarirad.greedy.enabled",
                 "duzarirad.greedy.proximity=1"});
    for (auto& p : {a, a2, d}) {
      ASSERT_TRUE(eventually([&] { return behavior::node_tag_set(c->islands().folds().capability, p->node_id()).has_value(); },
                             20s));
    }
    open_and_subscribe(a, "one");
    open_and_subscribe(a2, "two");
    open_and_subscribe(d, "three");
  }
  void TearDown() override {
    disable_greedy_duzarirad(*redex);
    for (auto& n : {a, a2, d, b, c}) rt.block_on(n->shutdown());
  }
  void announce(const std::shared_ptr<MeshNode>& n, std::initializer_list<std::string_view> texts) {
    CapabilitySet s;
    for (auto t : texts) s.insert_parsed(std::string(t));
    auto r = rt.block_on(n->discovery().announcements().announce_capabilities(std::move(s)));
    ASSERT_TRUE(r) << r.error().to_string();
  }
  void open_and_subscribe(const std::shared_ptr<MeshNode>& p, std::string_view channel) {
    mesh::ChannelConfig cc;
    cc.name = name(channel);
    p->channels().channel_guard().ensure_registry().register_exact(std::move(cc));
    auto r = rt.block_on(mesh::membership_request(
        c, mesh::MembershipRequest{p->node_id(), name(channel), true, std::nullopt, std::nullopt}));
    ASSERT_TRUE(r) << r.error().to_string();
  }
  // Publishes until the one subscriber took the event (reliable stream).
  void publish(const std::shared_ptr<MeshNode>& p, std::string_view channel, std::vector<uint8_t> payload) {
    mesh::PublishConfig pc;
    pc.channel = name(channel);
    pc.reliable = true;
    const auto end = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      auto r = rt.block_on(mesh::publish(p, pc, wire::SharedBytes::copy_of(std::span<const uint8_t>(payload))));
      if (r && r->delivered == 1) return;
      ASSERT_LT(std::chrono::steady_clock::now(), end) << (r ? r->to_json() : r.error().to_string());
      std::this_thread::sleep_for(5ms);
    }
  }
  static std::string cache_name(std::string_view channel) {
    return cache_channel_name(uint16_t(wire::channel_hash(channel)));
  }
  std::vector<std::string> cached_events(std::string_view channel) { return cached_events_of(cache_name(channel)); }
  std::vector<std::string> cached_events_of(const std::string& cache_channel) {
    auto f = redex->open_existing(name(cache_channel), {});
    std::vector<std::string> out;
    if (!f || !*f) return out;
    for (const auto& e : (*f)->read_range(0, (*f)->next_seq())) out.emplace_back(reinterpret_cast<const char*>(e.payload.data()), e.payload.size());
    return out;
  }
  bool b_sees(const std::string& tag) {
    auto set = behavior::node_tag_set(b->islands().folds().capability, c->node_id());
    if (!set) return false;
    for (auto t : set->sorted_texts())
      if (t == tag) return true;
    return false;
  }
  std::shared_ptr<GreedyRuntime> cache() { return installed_greedy(*redex); }
};

std::vector<uint8_t> text(std::string_view s) { return {s.begin(), s.end()}; }

TEST_F(GreedyMesh, CachesScopedChannelsAnnouncesAndWithdrawsChains) {
  GreedyConfig config;
  config.scopes = {"eu"};
  config.per_channel_cap_bytes = 1048576;
  config.total_cap_bytes = 1048576;
  ASSERT_TRUE(enable_greedy_duzarirad(redex, c, config, {}, GreedyConfig::default_intent_table()));

  publish(a, "one", text("hello from a"));
  ASSERT_TRUE(eventually([&] { return cached_events("one").size() == 1; }, 20s));
  EXPECT_EQ(cached_events("one"), std::vector<std::string>{"hello from a"});
  ASSERT_TRUE(eventually([&] { return b_sees(origin_tag(a)); }, 30s)) << origin_tag(a);

  // scope:EU and scope:eu-west are not eu.
  publish(d, "three", text("not for this cache"));
  ASSERT_TRUE(eventually([&] { return cache()->counters().get(Counter::RejectedScope) == 1; }, 20s));
  EXPECT_TRUE(cached_events("three").empty());
  EXPECT_FALSE(b_sees(origin_tag(d)));

  // A's channel first, then A2's pushes the total past 1 MiB: A's goes and
  // its chain tag is withdrawn, A2's stays announced.
  std::vector<uint8_t> big(7000, 'a');
  for (int i = 0; i < 70; ++i) publish(a, "one", big);
  ASSERT_TRUE(eventually([&] { return cached_events("one").size() == 71; }, 30s));
  std::fill(big.begin(), big.end(), 'b');
  for (int i = 0; i < 90; ++i) publish(a2, "two", big);
  ASSERT_TRUE(eventually([&] { return cache()->cached_channels() == std::vector<std::string>{cache_name("two")}; },
                         30s));
  ASSERT_TRUE(eventually([&] { return !b_sees(origin_tag(a)) && b_sees(origin_tag(a2)); }, 30s));
  auto text_now = greedy_prometheus_text(*redex);
  EXPECT_NE(text_now.find("duzarirad_greedy_evictions_total{channel=\"" + cache_name("one") + "\"} 1\n"),
            std::string::npos)
      << text_now;
  EXPECT_NE(text_now.find("duzarirad_greedy_admit_rejected_total{reason=\"scope\"} 1\n"), std::string::npos);
  EXPECT_EQ(greedy_cached_channel_count(*redex), 1u);

  // Disabled: the node offers nothing any more.
  disable_greedy_duzarirad(*redex);
  EXPECT_EQ(c->receive().event_observer(), nullptr);
  EXPECT_EQ(greedy_prometheus_text(*redex), "");
}

// Only channel publishes reach the cache, and a publisher's announced tags
// count whether or not it ever proved its identity to the cache node:
// point-to-point stream data and frames taken by a service registration
// (how RPC requests and replies arrive) belong to the two parties alone.
TEST_F(GreedyMesh, CachesChannelEventsOnlyWithThePublishersAnnouncedView) {
  // E announced scope:eu and subscribed C, but never proved its identity.
  auto e = build(rt, test_config(psk));
  pair_up(rt, c, e);
  e->start(rt.runtime());
  announce(e, {"scope:eu"});
  ASSERT_TRUE(eventually([&] { return behavior::node_tag_set(c->islands().folds().capability, e->node_id()).has_value(); },
                         20s));
  open_and_subscribe(e, "four");

  GreedyConfig config;
  config.scopes = {"eu"};
  ASSERT_TRUE(enable_greedy_duzarirad(redex, c, config, {}, GreedyConfig::default_intent_table()));

  constexpr uint64_t kService = 0x5eed'0000'0000'0042;
  std::atomic<int> service_frames{0};
  auto added = c->channels().service_registrations().add(
      kService, std::make_shared<const mesh::ChannelHandler>([&](const mesh::ChannelDelivery& d) {
        service_frames += int(d.events.size());
      }));
  ASSERT_TRUE(added.added);
  struct Case {
    const char* what;
    std::function<void()> send;
    std::function<bool()> arrived;
    std::string cache_channel;  // where a wrongly taken event would land
  };
  std::atomic<uint64_t> shard_events{0};
  const Case cases[] = {
      {"point-to-point stream data",
       [&] {
         auto stream = a->streams().open_stream(c->node_id(), 0x0002'0000'0000'1234, {true});
         ASSERT_TRUE(stream);
         auto sent = rt.block_on(a->streams().send_events(*stream, std::vector{wire::SharedBytes::copy_of(
                                                                       std::span<const uint8_t>(text("secret pw-0")))}));
         ASSERT_TRUE(sent);
       },
       [&] {
         uint64_t got = 0;
         for (uint16_t shard = 0; shard < 256; ++shard) got += c->receive().poll_shard(shard, 16).events.size();
         return (shard_events += got) > 0;
       },
       cache_channel_name(0)},
      {"a frame for a service registration",
       [&] {
         std::vector<uint8_t> frame(64, 0x5a);
         frame[0] = 1;
         le::put64(frame.data() + rpc::kFrameHeaderLen, kService);
         auto sent = rt.block_on(a->rpc().rpc_host()->send_event(c->node_id(), std::nullopt, frame));
         ASSERT_TRUE(sent && *sent == rpc::SendOutcome::Sent);
       },
       [&] { return service_frames.load() > 0; }, cache_channel_name(uint16_t(kService))},
  };
  for (const auto& k : cases) {
    k.send();
    ASSERT_TRUE(eventually(k.arrived, 20s)) << k.what;
  }
  // The channel events sent after them are cached, E's included.
  publish(a, "one", text("from a"));
  publish(e, "four", text("from e"));
  ASSERT_TRUE(eventually([&] { return cached_events("one").size() == 1 && cached_events("four").size() == 1; }, 20s))
      << greedy_prometheus_text(*redex);
  EXPECT_EQ(cached_events("four"), std::vector<std::string>{"from e"});
  auto expected = std::vector<std::string>{cache_name("one"), cache_name("four")};
  std::sort(expected.begin(), expected.end());
  auto held = cache()->cached_channels();
  std::sort(held.begin(), held.end());
  EXPECT_EQ(held, expected);
  for (const auto& k : cases) EXPECT_TRUE(cached_events_of(k.cache_channel).empty()) << k.what;
  EXPECT_EQ(cache()->counters().get(Counter::RejectedScope), 0u) << greedy_prometheus_text(*redex);
  c->channels().service_registrations().remove(kService, added.owner);
  rt.block_on(e->shutdown());
}

TEST_F(GreedyMesh, DisablingAReplacedCacheLeavesTheNodesCurrentOneInPlace) {
  // A second manager's cache took C's observer slot; switching the first
  // one off must not unhook the second, which would stop caching unasked.
  auto other = std::make_shared<redex::Redex>();
  ASSERT_TRUE(enable_greedy_duzarirad(redex, c, GreedyConfig{}, {}, GreedyConfig::default_intent_table()));
  ASSERT_TRUE(enable_greedy_duzarirad(other, c, GreedyConfig{}, {}, GreedyConfig::default_intent_table()));
  disable_greedy_duzarirad(*redex);
  EXPECT_EQ(c->receive().event_observer(), installed_greedy(*other));
  EXPECT_NE(installed_greedy(*other), nullptr);
  disable_greedy_duzarirad(*other);
  EXPECT_EQ(c->receive().event_observer(), nullptr);
}

TEST_F(GreedyMesh, BlobReferencePrefetchesTheBlobFromItsHolder) {
  blob::MeshBlobAdapterOptions oa, oc;
  oa.id = "a";
  oc.id = "c";
  auto holder = *blob::MeshBlobAdapter::create(std::make_shared<redex::Redex>(), oa);
  auto local = *blob::MeshBlobAdapter::create(std::make_shared<redex::Redex>(), oc);
  rt.block_on([](std::shared_ptr<MeshNode> a, std::shared_ptr<MeshNode> c, std::shared_ptr<blob::MeshBlobAdapter> h,
                 std::shared_ptr<blob::MeshBlobAdapter> l) -> asio::awaitable<void> {
    transfer::serve_blob_transfer(*a, h);
    transfer::serve_blob_transfer(*c, l);
    co_return;
  }(a, c, holder, local));
  std::vector<uint8_t> data(20000);
  random::fill(std::span<uint8_t>(data));
  const blob::Hash h = hash::blake3(data);
  ASSERT_TRUE(rt.block_on(holder->store_chunk(h, data)));

  GreedyConfig config;
  config.scopes = {"eu"};
  ASSERT_TRUE(enable_greedy_duzarirad(redex, c, config, {}, GreedyConfig::default_intent_table()));
  auto prefetch = std::make_shared<TransferPrefetch>();
  prefetch->node = c;
  prefetch->holder = a->node_id();
  prefetch->local = local;
  cache()->attach_blob_adapter(prefetch);

  publish(a, "one", blob::BlobRef::small("mesh://" + blob::hash_hex(h), h, data.size()).encode());
  ASSERT_TRUE(eventually([&] { return cache()->counters().get(Counter::BlobPrefetchesOk) == 1; }, 30s))
      << greedy_prometheus_text(*redex);
  auto held = rt.block_on(local->fetch(blob::BlobRef::small("mesh://" + blob::hash_hex(h), h, data.size())));
  ASSERT_TRUE(held) << held.error().to_string();
  EXPECT_EQ(hash::blake3(*held), h);
  EXPECT_EQ(*held, data);
  auto text_now = greedy_prometheus_text(*redex);
  EXPECT_NE(text_now.find("duzarirad_greedy_blob_pulls_admitted_total 1\n"), std::string::npos) << text_now;
  EXPECT_NE(text_now.find("duzarirad_greedy_blob_prefetches_total{outcome=\"ok\"} 1\n"), std::string::npos);
}

}  // namespace
}  // namespace orv::greedy
