// Announcements between real nodes over UDP on loopback: the flood along a
// line of four nodes with route learning and catch-up, admission of what a
// raw peer holding a real session sends, relay hop limits, the throttle's
// pacing as a peer counts it, the lock deadline, the size refusal, the
// capped relay store and seen cache, and node search over the fold.
#include "mesh/discovery/announce.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "mesh/rpc/mesh_rpc.h"
#include "mesh/test_support.h"
#include "mesh/discovery/tools.h"

namespace orv::mesh {
namespace {

using namespace testing;
using behavior::CapabilityAnnouncement;
using behavior::CapabilityFilter;
using behavior::CapabilityRequirement;
using behavior::CapabilitySet;

CapabilitySet tags(std::initializer_list<const char*> texts) {
  CapabilitySet s;
  for (const char* t : texts) s.insert_parsed(t);
  return s;
}

CapabilityFilter requiring(std::initializer_list<const char*> texts) {
  CapabilityFilter f;
  for (const char* t : texts) f.require_tags.emplace_back(t);
  return f;
}

// A signed announcement of `kp`'s node as a peer would send it.
CapabilityAnnouncement signed_by(const identity::EntityKeypair& kp, uint64_t version, CapabilitySet caps = {},
                                 uint8_t hops = 0) {
  CapabilityAnnouncement a;
  a.node_id = identity::derive_node_id(kp.entity_id());
  a.entity_id = kp.entity_id();
  a.version = version;
  a.timestamp_ns = Clock::system()->wall_ns();
  a.ttl_secs = 300;
  a.capabilities = std::move(caps);
  a.hop_count = hops;
  a.sign(kp);
  return a;
}

std::optional<CapabilityAnnouncement> next_announcement(TestPeer& peer, std::chrono::milliseconds wait = 3000ms) {
  auto m = peer.next_message(kAnnouncement, wait);
  if (!m || m->empty()) return std::nullopt;
  auto bytes = (*m)[0].span();
  auto a = CapabilityAnnouncement::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!a) return std::nullopt;
  return *a;
}

std::vector<uint8_t> text_bytes(const std::string& s) { return {s.begin(), s.end()}; }

// ---- the line A-B-C-D ----

TEST(Announce, FloodsAlongALineLearnsRoutesAndCatchesUpLateComers) {
  TestRuntime rt;
  const SecretKey32 psk = random_psk();
  std::vector<std::shared_ptr<MeshNode>> n;
  for (int i = 0; i < 4; ++i) n.push_back(build(rt, test_config(psk)));
  for (int i = 0; i + 1 < 4; ++i) pair_up(rt, n[i], n[i + 1]);
  for (auto& node : n) node->start(rt.runtime());
  auto& a = n[0];

  auto out = rt.block_on(a->discovery().announcements().announce_capabilities(tags({"model:llama", "gpu"})));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(*out, AnnounceOutcome::Broadcast);
  const auto filter = requiring({"model:llama"});
  // A indexes itself; the others learn of it hop by hop.
  EXPECT_EQ(a->discovery().announcements().find_nodes(filter), std::vector<uint64_t>{a->node_id()});
  for (int i = 1; i < 4; ++i) {
    ASSERT_TRUE(eventually([&] { return n[i]->discovery().announcements().find_nodes(filter) == std::vector<uint64_t>{a->node_id()}; }))
        << "node " << i;
  }
  // D got it with hop count 2 (its relay copy carries 3).
  auto held = n[3]->discovery().announcements().relayed().get(a->node_id());
  ASSERT_TRUE(held);
  auto parsed = CapabilityAnnouncement::parse(held->json);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->hop_count, 3);
  EXPECT_TRUE(parsed->verify());
  // C learned a route to A through B, metric 3.
  auto route = n[2]->sessions().routes().entry(a->node_id());
  ASSERT_TRUE(route && route->neighbour_route);
  EXPECT_EQ(route->neighbour_route->metric, 3);
  EXPECT_EQ(route->neighbour_route->via, n[1]->node_id());
  // No copy went back to A.
  EXPECT_EQ(a->discovery().announcements().counters().admitted.load(), 0u);

  // A node arriving later gets A's announcement in D's catch-up.
  TestPeer late;
  late.socket().send_to(late.routed_handshake(*n[3], psk), loopback(n[3]));
  ASSERT_TRUE(late.finish_routed());
  bool got_a = false;
  for (int i = 0; i < 5 && !got_a; ++i) {
    auto m = next_announcement(late);
    got_a = m && m->node_id == a->node_id() && m->verify();
  }
  EXPECT_TRUE(got_a);
  for (auto& node : n) rt.block_on(node->shutdown());
}

// ---- a node with raw peers ----

class AnnouncePeers : public ::testing::Test {
 protected:
  void SetUp() override {
    config = test_config(psk);
    config.announce_min_interval = 1s;
    node = build(rt, config);
    p1_kp = identity::EntityKeypair::generate();
    p1 = std::make_unique<TestPeer>(identity::derive_node_id(p1_kp.entity_id()));
    accept_test_peer(rt, node, *p1, psk);
    accept_test_peer(rt, node, p2, psk);
    node->start(rt.runtime());
  }
  void TearDown() override { rt.block_on(node->shutdown()); }

  void send(TestPeer& peer, const std::string& json) {
    peer.socket().send_to(peer.packet(kAnnouncement, kAnnouncement, seq_++, {text_bytes(json)}), loopback(node));
  }
  // One announcement run through the retry loop; a failed run fails the test.
  AnnounceOutcome announce() {
    auto out = rt.block_on(node->discovery().announcements().announce_with_retry(AnnounceRequest{}));
    if (!out) throw std::runtime_error(out.error().to_string());
    return *out;
  }
  // Waits until the node has handled `n` events in all.
  bool handled(uint64_t n) {
    auto& c = node->discovery().announcements().counters();
    return eventually([&] { return c.admitted.load() + c.refused.load() >= n; });
  }
  std::optional<behavior::CapabilityEntry> entry_of(uint64_t id) {
    return node->islands().folds().capability.read([&](const behavior::FoldEntries& entries) {
      std::optional<behavior::CapabilityEntry> out;
      for (const auto& [key, e] : entries) {
        if (e.publisher == id) out = std::get<behavior::CapabilityEntry>(e.payload);
      }
      return out;
    });
  }

  TestRuntime rt;
  SecretKey32 psk = random_psk();
  MeshConfig config;
  std::shared_ptr<MeshNode> node;
  identity::EntityKeypair p1_kp = identity::EntityKeypair::generate();
  std::unique_ptr<TestPeer> p1;
  TestPeer p2;
  uint64_t seq_ = 0;
};

TEST_F(AnnouncePeers, AdmissionRefusesWhatAPeerMayNotSay) {
  const auto other = identity::EntityKeypair::generate();
  const uint64_t me = p1->node_id();
  std::vector<std::pair<std::string, std::string>> refused;
  {
    auto a = signed_by(p1_kp, 1);
    a.version = 2;  // signed over version 1
    refused.emplace_back("bad signature", a.serialize());
  }
  {
    auto a = signed_by(other, 1);
    a.node_id = me;
    a.sign(other);
    refused.emplace_back("node id not derived from the entity", a.serialize());
  }
  {
    auto a = signed_by(other, 1, {}, 1);
    a.node_id = node->node_id();
    a.sign(other);
    refused.emplace_back("the receiver's own id", a.serialize());
  }
  refused.emplace_back("direct from another node", signed_by(other, 1).serialize());
  {
    auto a = signed_by(p1_kp, 1);
    a.allowed_nodes.assign(65, 7);
    a.sign(p1_kp);
    refused.emplace_back("65 allowed nodes", a.serialize());
  }
  {
    const std::string j = signed_by(p1_kp, 1).serialize();
    refused.emplace_back("duplicate member", "{\"node_id\":" + std::to_string(me) + "," + j.substr(1));
  }
  refused.emplace_back("trailing text", signed_by(p1_kp, 1).serialize() + "x");
  {
    auto a = signed_by(p1_kp, 1);
    a.has_signature = false;
    refused.emplace_back("unsigned", a.serialize());
  }
  for (const auto& [name, json] : refused) send(*p1, json);
  ASSERT_TRUE(handled(refused.size()));
  EXPECT_EQ(node->discovery().announcements().counters().refused.load(), refused.size());
  EXPECT_EQ(node->discovery().announcements().counters().admitted.load(), 0u);
  EXPECT_TRUE(node->discovery().announcements().find_nodes({}).empty());

  // 64 entries pass; the same node relayed (hop 1) by p1 passes too.
  auto ok = signed_by(p1_kp, 1);
  ok.allowed_nodes.assign(64, 7);
  ok.sign(p1_kp);
  send(*p1, ok.serialize());
  send(*p1, signed_by(other, 1, {}, 1).serialize());
  ASSERT_TRUE(handled(refused.size() + 2));
  const std::vector<uint64_t> both = [&] {
    std::vector<uint64_t> v{me, identity::derive_node_id(other.entity_id())};
    std::sort(v.begin(), v.end());
    return v;
  }();
  EXPECT_EQ(node->discovery().announcements().find_nodes({}), both);
  // The same version again directly is a duplicate.
  send(*p1, ok.serialize());
  ASSERT_TRUE(handled(refused.size() + 3));
  EXPECT_EQ(node->discovery().announcements().counters().refused.load(), refused.size() + 1);
}

TEST_F(AnnouncePeers, ADirectAndARelayedCopyAreBothAdmittedARepeatOfEitherIsNot) {
  const auto other = identity::EntityKeypair::generate();
  struct Case {
    const char* name;
    std::string json;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"another node's, relayed", signed_by(other, 1, {}, 1).serialize(), true},
      {"the same relayed again, one hop further", signed_by(other, 1, {}, 2).serialize(), false},
      {"the sender's own, direct", signed_by(p1_kp, 1).serialize(), true},
      {"the same version relayed", signed_by(p1_kp, 1, {}, 1).serialize(), true},
      {"that relayed copy again", signed_by(p1_kp, 1, {}, 3).serialize(), false},
      {"the direct copy again", signed_by(p1_kp, 1).serialize(), false},
      {"a newer version relayed", signed_by(other, 2, {}, 2).serialize(), true},
  };
  const auto& c = node->discovery().announcements().counters();
  uint64_t admitted = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    send(*p1, cases[i].json);
    ASSERT_TRUE(handled(i + 1)) << cases[i].name;
    admitted += cases[i].admitted ? 1 : 0;
    EXPECT_EQ(c.admitted.load(), admitted) << cases[i].name;
    EXPECT_EQ(c.refused.load(), i + 1 - admitted) << cases[i].name;
  }
}

TEST_F(AnnouncePeers, IndexStripsReservedMetadataTheRelayKeeps) {
  auto caps = tags({"x"});
  for (const char* k : {"owner", "intent", "priority", "colocate-with", "colocate-with-strict", "gpu"})
    caps.metadata()[k] = "v";
  send(*p1, signed_by(p1_kp, 1, caps).serialize());
  ASSERT_TRUE(handled(1));
  ASSERT_TRUE(eventually([&] { return entry_of(p1->node_id()).has_value(); }));
  EXPECT_EQ(entry_of(p1->node_id())->metadata, (std::map<std::string, std::string>{{"gpu", "v"}}));
  auto relayed = next_announcement(p2);
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->hop_count, 1);
  EXPECT_EQ(relayed->capabilities.metadata().size(), 6u);
  EXPECT_TRUE(relayed->verify());
}

// A peer's heat gauges are indexed only for a causal tag it also carries,
// and blob heat only up to 256 tags; the relayed copy keeps every one.
TEST_F(AnnouncePeers, IndexKeepsOnlyBackedHeatTagsTheRelayKeepsAll) {
  auto caps = tags({"causal:train[2]", "heat:train=0.7", "heat:infer=0.2", "heat:=0.5", "gpu"});
  for (int i = 0; i < 300; ++i) caps.insert_parsed("heat:blob:" + std::to_string(i));
  send(*p1, signed_by(p1_kp, 1, caps).serialize());
  ASSERT_TRUE(handled(1));
  ASSERT_EQ(node->discovery().announcements().counters().admitted.load(), 1u);
  ASSERT_TRUE(eventually([&] { return entry_of(p1->node_id()).has_value(); }));
  const auto indexed = entry_of(p1->node_id())->tags;
  auto has = [&](std::string_view t) { return std::find(indexed.begin(), indexed.end(), t) != indexed.end(); };
  EXPECT_TRUE(has("causal:train[2]"));
  EXPECT_TRUE(has("heat:train=0.7"));
  EXPECT_TRUE(has("gpu"));
  EXPECT_FALSE(has("heat:infer=0.2"));
  EXPECT_FALSE(has("heat:=0.5"));
  EXPECT_EQ(std::count_if(indexed.begin(), indexed.end(), [](const std::string& t) { return t.starts_with("heat:blob:"); }),
            256);
  auto relayed = next_announcement(p2);
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->capabilities.tags().size(), caps.tags().size());
  EXPECT_TRUE(relayed->verify());
}

TEST_F(AnnouncePeers, RelayStopsAtHopFifteen) {
  const auto x = identity::EntityKeypair::generate();
  const auto y = identity::EntityKeypair::generate();
  send(*p1, signed_by(x, 1, {}, 14).serialize());
  send(*p1, signed_by(y, 1, {}, 15).serialize());
  ASSERT_TRUE(handled(2));
  const uint64_t xid = identity::derive_node_id(x.entity_id()), yid = identity::derive_node_id(y.entity_id());
  ASSERT_TRUE(eventually([&] { return node->discovery().announcements().find_nodes({}).size() == 2; }));
  bool got_x = false;
  for (int i = 0; i < 6; ++i) {
    auto m = next_announcement(p2, 700ms);
    if (!m) break;
    EXPECT_NE(m->node_id, yid);
    if (m->node_id == xid) {
      got_x = true;
      EXPECT_EQ(m->hop_count, 15);
    }
  }
  EXPECT_TRUE(got_x);
  EXPECT_FALSE(node->discovery().announcements().relayed().get(yid));
  // Hop 15 still teaches a route: metric 17 through p1.
  auto route = node->sessions().routes().entry(yid);
  ASSERT_TRUE(route && route->neighbour_route);
  EXPECT_EQ(route->neighbour_route->metric, 17);
}

TEST_F(AnnouncePeers, ThrottleSendsOnceThenOneTrailingBroadcastWithTheNewest) {
  std::this_thread::sleep_for(600ms);  // past the greeting
  auto& svc = node->discovery().announcements();
  auto announce = [&](bool force) {
    AnnounceRequest r;
    r.force = force;
    auto out = rt.block_on(svc.announce_with_retry(std::move(r)));
    if (!out) throw std::runtime_error(out.error().to_string());
    return *out;
  };
  EXPECT_EQ(announce(false), AnnounceOutcome::Broadcast);
  auto first = next_announcement(p2);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->version, svc.version());
  EXPECT_EQ(announce(false), AnnounceOutcome::Deferred);
  EXPECT_EQ(announce(false), AnnounceOutcome::Deferred);
  const uint64_t newest = svc.version();
  auto trailing = next_announcement(p2, 3000ms);
  ASSERT_TRUE(trailing);
  EXPECT_EQ(trailing->version, newest);
  EXPECT_FALSE(next_announcement(p2, 1500ms));
  EXPECT_EQ(svc.counters().broadcasts.load(), 2u);
  // A forced run goes at once, inside the interval.
  EXPECT_EQ(announce(true), AnnounceOutcome::Broadcast);
  auto forced = next_announcement(p2, 1000ms);
  ASSERT_TRUE(forced);
  EXPECT_EQ(forced->version, svc.version());
}

// A reflex override set while a trailing broadcast waits lets the next run
// go at once; the waiting task then finds itself superseded and sends
// nothing more.
TEST_F(AnnouncePeers, AReflexOverrideSupersedesTheWaitingBroadcast) {
  std::this_thread::sleep_for(600ms);  // past the greeting
  auto& svc = node->discovery().announcements();
  EXPECT_EQ(announce(), AnnounceOutcome::Broadcast);
  ASSERT_TRUE(next_announcement(p2));
  EXPECT_EQ(announce(), AnnounceOutcome::Deferred);
  EXPECT_TRUE(svc.throttle().pending());
  const auto external = *SocketAddr::parse("203.0.113.7:40000");
  node->traversal().set_reflex_override(external);
  EXPECT_FALSE(svc.throttle().pending());
  EXPECT_EQ(announce(), AnnounceOutcome::Broadcast);
  auto after = next_announcement(p2, 1000ms);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->version, svc.version());
  EXPECT_EQ(after->reflex_addr, external);
  // Past the superseded task's wake-up: nothing more arrives.
  EXPECT_FALSE(next_announcement(p2, 2000ms));
  EXPECT_EQ(svc.counters().broadcasts.load(), 2u);
}

// Inside the interval only a newer registry generation goes at once: a
// service that starts serving leaves the generation as it is (the run is
// deferred), one that stops raises it (the run broadcasts).
TEST_F(AnnouncePeers, OnlyANewerRegistryGenerationSkipsTheInterval) {
  std::this_thread::sleep_for(600ms);  // past the greeting
  auto& services = node->rpc().services();
  EXPECT_EQ(announce(), AnnounceOutcome::Broadcast);
  ASSERT_TRUE(next_announcement(p2));
  const uint64_t generation = services.generation();
  services.register_service("added", 7, 0);
  EXPECT_EQ(services.generation(), generation);
  EXPECT_EQ(announce(), AnnounceOutcome::Deferred);
  ASSERT_TRUE(services.unregister_service("added", 7));
  EXPECT_GT(services.generation(), generation);
  EXPECT_EQ(announce(), AnnounceOutcome::Broadcast);
}

TEST_F(AnnouncePeers, LockDeadlineRefusesWhileTheReceivePathKeepsAnswering) {
  auto& svc = node->discovery().announcements();
  svc.set_lock_deadline_for_testing(300ms);
  auto held = svc.announce_lock_for_testing().try_acquire();
  ASSERT_TRUE(held);
  const uint64_t version = svc.version();
  auto pending = rt.spawn(svc.announce_with_retry(AnnounceRequest{}));
  // Meanwhile a peer's announcement is admitted and indexed.
  send(*p1, signed_by(p1_kp, 1, tags({"meanwhile"})).serialize());
  ASSERT_TRUE(eventually([&] { return svc.find_nodes(requiring({"meanwhile"})).size() == 1; }));
  auto out = pending.get();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(),
            "connection error: announce: the announce lock was not obtainable within 300ms; refusing rather than "
            "blocking an exported call indefinitely");
  EXPECT_EQ(svc.version(), version);
  held->release();
  EXPECT_TRUE(rt.block_on(svc.announce_with_retry(AnnounceRequest{})));
}

TEST_F(AnnouncePeers, AnAnnouncementLargerThanAPacketIsRefused) {
  std::this_thread::sleep_for(600ms);
  auto& svc = node->discovery().announcements();
  ASSERT_TRUE(rt.block_on(svc.announce_capabilities(tags({"small"}))));
  auto first = next_announcement(p2);
  ASSERT_TRUE(first);
  CapabilitySet big = tags({"big"});
  big.metadata()["tool::t::input_schema"] = std::string(9000, 'x');
  AnnounceRequest r;
  r.capabilities = big;
  r.force = true;
  auto out = rt.block_on(svc.announce_with_retry(std::move(r)));
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().to_string().find("more than the " + std::to_string(wire::kMaxChunkLen) + " bytes"),
            std::string::npos)
      << out.error().to_string();
  EXPECT_EQ(svc.counters().too_large.load(), 1u);
  EXPECT_FALSE(next_announcement(p2, 800ms));
  // What peers and the greeting get is still the previous announcement.
  auto current = svc.current_announcement(nullptr);
  ASSERT_TRUE(current);
  EXPECT_EQ(CapabilityAnnouncement::parse(current->json)->version, first->version);
  // The refused set is not kept: the next announcement without one (the
  // periodic one, a service served) carries the set before it.
  EXPECT_TRUE(svc.local_capability_set().contains(*behavior::Tag::parse("small")));
  EXPECT_FALSE(svc.local_capability_set().contains(*behavior::Tag::parse("big")));
  AnnounceRequest again;
  again.force = true;
  ASSERT_TRUE(rt.block_on(svc.announce_with_retry(std::move(again))));
  auto next = next_announcement(p2);
  ASSERT_TRUE(next);
  EXPECT_GT(next->version, first->version);
  EXPECT_TRUE(next->capabilities.contains(*behavior::Tag::parse("small")));
}

TEST_F(AnnouncePeers, CompanionsFollowTheAnnouncementEachAsItsOwnMessage) {
  std::this_thread::sleep_for(600ms);  // past the greeting
  auto& svc = node->discovery().announcements();
  std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> asked;
  svc.set_companion_source([&](uint64_t version, uint64_t now, uint64_t ttl) {
    asked.emplace_back(version, now, ttl);
    return std::vector<std::vector<uint8_t>>{{0xA1}, {0xB2, 0xB3}};
  });
  AnnounceRequest r;
  r.force = true;
  r.ttl = 120s;
  ASSERT_TRUE(rt.block_on(svc.announce_with_retry(std::move(r))));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(std::get<0>(asked[0]), svc.version());
  EXPECT_EQ(std::get<2>(asked[0]), 120u);
  ASSERT_TRUE(next_announcement(p2));
  // Each companion as one 0x0C04 message: 0x01 0x00, then its bytes.
  const std::vector<std::vector<uint8_t>> want = {{0x01, 0x00, 0xA1}, {0x01, 0x00, 0xB2, 0xB3}};
  for (const auto& w : want) {
    auto m = p2.next_message(kOrgAnnouncement);
    ASSERT_TRUE(m && m->size() == 1);
    const auto got = (*m)[0].span();
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), w);
  }
  // A peer coming up later gets the same through the current announcement.
  auto current = svc.current_announcement(nullptr);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->companions, (std::vector<std::vector<uint8_t>>{{0xA1}, {0xB2, 0xB3}}));
  svc.set_companion_source(nullptr);  // `asked` ends with this body
}

TEST_F(AnnouncePeers, CompanionsGetTheWholeSecondsOfTheRequestedLifetime) {
  // The announcement's own lifetime field is 32 bits; the companions' expiry
  // is counted from the full request, with the nanoseconds dropped.
  auto& svc = node->discovery().announcements();
  std::vector<uint64_t> asked;
  svc.set_companion_source([&](uint64_t, uint64_t, uint64_t ttl) {
    asked.push_back(ttl);
    return std::vector<std::vector<uint8_t>>{};
  });
  struct Case {
    Duration ttl;
    uint64_t companion_ttl;
    uint32_t announced_ttl;
  };
  const Case cases[] = {{120s, 120, 120},
                        {1900ms, 1, 1},
                        {std::chrono::seconds(int64_t{1} << 33), uint64_t{1} << 33, UINT32_MAX}};
  for (const Case& c : cases) {
    asked.clear();
    AnnounceRequest r;
    r.force = true;
    r.ttl = c.ttl;
    ASSERT_TRUE(rt.block_on(svc.announce_with_retry(std::move(r))));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], c.companion_ttl);
    auto current = svc.current_announcement(nullptr);
    ASSERT_TRUE(current);
    EXPECT_EQ(CapabilityAnnouncement::parse(current->json)->ttl_secs, c.announced_ttl);
  }
  svc.set_companion_source(nullptr);  // `asked` ends with this body
}

TEST(AnnounceLoop, ReannouncesEveryIntervalWithTwiceItsLifetime) {
  using std::chrono::seconds;
  EXPECT_EQ(AnnouncementService::reannounce_ttl(seconds(150), seconds(10)), seconds(300));
  EXPECT_EQ(AnnouncementService::reannounce_ttl(seconds(2), seconds(10)), seconds(20));
  EXPECT_EQ(AnnouncementService::reannounce_ttl(Duration(0), Duration(0)), seconds(1));
  EXPECT_EQ(AnnouncementService::reannounce_ttl(kNever, seconds(10)), kNever);

  TestRuntime rt;
  const SecretKey32 psk = random_psk();
  MeshConfig config = test_config(psk);
  config.reannounce_interval = 300ms;
  config.reannounce_min_interval = 100ms;
  config.announce_min_interval = 100ms;
  auto node = build(rt, config);
  TestPeer peer;
  accept_test_peer(rt, node, peer, psk);
  node->start(rt.runtime());
  // Nobody calls announce: the loop does, twice at least, each 1 s long.
  auto first = next_announcement(peer, 3000ms);
  auto second = next_announcement(peer, 3000ms);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->ttl_secs, 1u);
  EXPECT_EQ(second->ttl_secs, 1u);
  EXPECT_GT(second->version, first->version);
  rt.block_on(node->shutdown());
}

// ---- bounded tables ----

TEST(AnnounceTables, RelayStoreEvictsTheLeastRecentlyRefreshed) {
  RelayedAnnouncementStore store(3);
  for (uint64_t id = 1; id <= 3; ++id) store.offer(id, {"j" + std::to_string(id), 1, 0, 300});
  store.offer(1, {"old", 0, 0, 300});  // a lower version refreshes, keeps the text
  store.offer(4, {"j4", 1, 0, 300});
  EXPECT_EQ(store.size(), 3u);
  EXPECT_EQ(store.evictions(), 1u);
  EXPECT_FALSE(store.get(2));
  EXPECT_EQ(store.get(1)->json, "j1");
  store.offer(1, {"j1v2", 2, 0, 300});
  EXPECT_EQ(store.get(1)->json, "j1v2");
}

TEST(AnnounceTables, SeenCacheIsCappedAndSweptByAge) {
  AnnouncementSeenCache seen(2);
  seen.insert(1, 1, true, 10);
  seen.insert(1, 1, false, 20);
  EXPECT_TRUE(seen.contains(1, 1, true));
  EXPECT_FALSE(seen.contains(1, 2, true));
  seen.insert(2, 1, true, 30);
  EXPECT_EQ(seen.evictions(), 1u);
  EXPECT_FALSE(seen.contains(1, 1, true));
  EXPECT_EQ(seen.sweep(25), 1u);
  EXPECT_TRUE(seen.contains(2, 1, true));
  EXPECT_EQ(seen.size(), 1u);
}

// ---- search ----

TEST(AnnounceSearch, IdsAscendingAndTheBestNodeTiesToTheLowestId) {
  TestRuntime rt;
  auto node = build(rt, test_config(random_psk()));
  auto& svc = node->discovery().announcements();
  std::vector<identity::EntityKeypair> kps;
  for (int i = 0; i < 6; ++i) kps.push_back(identity::EntityKeypair::generate());
  std::sort(kps.begin(), kps.end(), [](const auto& a, const auto& b) {
    return identity::derive_node_id(a.entity_id()) < identity::derive_node_id(b.entity_id());
  });
  // Copies at the hop limit (not relayed on) from a peer id that is none
  // of them.
  for (size_t i = 0; i < kps.size(); ++i) {
    auto caps = i % 2 ? tags({"model:llama"}) : tags({"other"});
    ASSERT_TRUE(svc.receive_one(1, signed_by(kps[i], 1, caps, 15).serialize()));
  }
  std::vector<uint64_t> odd;
  for (size_t i = 1; i < kps.size(); i += 2) odd.push_back(identity::derive_node_id(kps[i].entity_id()));
  EXPECT_EQ(svc.find_nodes(requiring({"model:llama"})), odd);
  CapabilityRequirement req;
  req.filter = requiring({"model:llama"});
  EXPECT_EQ(svc.find_best_node(req), odd[0]);
  req.filter = requiring({"nothing-has-this"});
  EXPECT_FALSE(svc.find_best_node(req));
  // Candidates the index finds but the full filter refuses score 0: the
  // lowest of them answers when no candidate matches in full.
  req.filter = requiring({"model:llama"});
  req.filter.min_context_length = 1'000'000;
  EXPECT_EQ(svc.find_best_node(req), odd[0]);
  rt.block_on(node->shutdown());
}

// Each answer follows a node's newest announcement: what a search read of
// its earlier tags (memory, models, plain tags) never outlives the version
// that replaced them.
TEST(AnnounceSearch, AnswersFollowAnAnnouncementThatReplacesANodesTags) {
  TestRuntime rt;
  auto node = build(rt, test_config(random_psk()));
  auto& svc = node->discovery().announcements();
  std::vector<identity::EntityKeypair> kps;
  for (int i = 0; i < 3; ++i) kps.push_back(identity::EntityKeypair::generate());
  std::vector<uint64_t> ids;
  for (const auto& kp : kps) ids.push_back(identity::derive_node_id(kp.entity_id()));
  auto caps = [](uint32_t memory_gb, std::initializer_list<const char*> texts) {
    CapabilitySet s = tags(texts);
    behavior::HardwareCapabilities hw;
    hw.memory_gb = memory_gb;
    s.with_hardware(hw);
    return s;
  };
  auto sorted = [](std::vector<uint64_t> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  CapabilityRequirement most_memory;
  most_memory.filter = requiring({"model:llama"});
  most_memory.prefer_more_memory = 1;
  CapabilityRequirement at_least_64;
  at_least_64.filter.min_memory_gb = 64;
  at_least_64.prefer_more_memory = 1;

  const CapabilitySet first[] = {caps(16, {"model:llama"}), caps(64, {"model:llama"}), caps(128, {"other"})};
  for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(svc.receive_one(1, signed_by(kps[i], 1, first[i], 15).serialize()));
  EXPECT_EQ(svc.find_nodes(requiring({"model:llama"})), sorted({ids[0], ids[1]}));
  EXPECT_EQ(svc.find_best_node(most_memory), ids[1]);
  EXPECT_EQ(svc.find_best_node(at_least_64), ids[2]);

  // Node 1 shrinks and node 2 takes the model: every answer moves.
  ASSERT_TRUE(svc.receive_one(1, signed_by(kps[1], 2, caps(8, {"model:llama"}), 15).serialize()));
  ASSERT_TRUE(svc.receive_one(1, signed_by(kps[2], 2, caps(32, {"model:llama"}), 15).serialize()));
  EXPECT_EQ(svc.find_nodes(requiring({"model:llama"})), sorted({ids[0], ids[1], ids[2]}));
  EXPECT_EQ(svc.find_best_node(most_memory), ids[2]);
  EXPECT_FALSE(svc.find_best_node(at_least_64));
  // A replaced tag is gone from the best-node answer as well.
  CapabilityRequirement other;
  other.filter = requiring({"other"});
  EXPECT_FALSE(svc.find_best_node(other));
  rt.block_on(node->shutdown());
}

// What a node hands its event observer about a publisher (the view of the
// announcement of the node that sent the packet) follows the publisher's
// re-announcement; a view already handed out stays whole.
TEST(Announce, PublisherViewFollowsAReannouncement) {
  TestRuntime rt;
  const auto psk = random_psk();
  auto publisher = build(rt, test_config(psk));
  auto reader = build(rt, test_config(psk));
  pair_up(rt, reader, publisher);
  publisher->start(rt.runtime());
  reader->start(rt.runtime());
  auto proof = rt.block_on(publisher->proofs().identity_proof_exchange(reader->node_id()));
  ASSERT_TRUE(proof) << proof.error();
  const uint64_t sender = publisher->node_id();
  auto announce = [&](const char* tag, const char* team) {
    CapabilitySet s = tags({tag});
    s.metadata()["team"] = team;
    auto r = rt.block_on(publisher->discovery().announcements().announce_capabilities(std::move(s)));
    ASSERT_TRUE(r) << r.error().to_string();
  };
  auto shows = [&](const CapabilitySet& view, const char* tag, const char* team) {
    auto it = view.metadata().find("team");
    return view.contains(*behavior::Tag::parse(tag)) && it != view.metadata().end() && it->second == team;
  };

  announce("first", "one");
  ASSERT_TRUE(eventually([&] { return shows(*reader->receive().publisher_view(sender), "first", "one"); }, 20s));
  const auto held = reader->receive().publisher_view(sender);
  announce("second", "two");
  ASSERT_TRUE(eventually([&] { return shows(*reader->receive().publisher_view(sender), "second", "two"); }, 20s));
  EXPECT_FALSE(reader->receive().publisher_view(sender)->contains(*behavior::Tag::parse("first")));
  EXPECT_TRUE(shows(*held, "first", "one"));
  EXPECT_FALSE(held->contains(*behavior::Tag::parse("second")));
  // A node with nothing indexed reads as an empty view.
  EXPECT_TRUE(reader->receive().publisher_view(sender ^ 1)->tags().empty());
  for (auto& n : {publisher, reader}) rt.block_on(n->shutdown());
}

// A node's subnet policy turns an accepted announcement's tags into the
// announcer's subnet: the same-subnet search keeps the peers it places in
// the node's own subnet ("scope:subnet-local" ones included), and channel
// visibility reads the same assignment.
TEST(AnnounceSearch, SameSubnetFollowsTheNodesSubnetPolicy) {
  const auto zone = [] {
    subnet::SubnetRule rule;
    rule.tag_prefix = "zone:";
    rule = subnet::SubnetRule::map(std::move(rule), "a", 1);
    rule = subnet::SubnetRule::map(std::move(rule), "b", 2);
    return std::make_shared<const subnet::SubnetPolicy>(subnet::SubnetPolicy::add_rule({}, std::move(rule)));
  }();
  const auto scope = behavior::ScopeFilter::same_subnet();
  std::vector<identity::EntityKeypair> kps;
  for (int i = 0; i < 3; ++i) kps.push_back(identity::EntityKeypair::generate());
  const CapabilitySet caps[] = {tags({"zone:a", "scope:subnet-local"}), tags({"zone:b"}), tags({"other"})};
  const uint64_t in_a = identity::derive_node_id(kps[0].entity_id());
  const uint64_t in_b = identity::derive_node_id(kps[1].entity_id());
  const uint64_t global = identity::derive_node_id(kps[2].entity_id());
  for (const bool with_policy : {true, false}) {
    SCOPED_TRACE(with_policy ? "with a policy" : "without a policy");
    TestRuntime rt;
    auto config = test_config(random_psk());
    config.subnet = subnet::SubnetId(0x01000000);
    if (with_policy) config.subnet_policy = zone;
    config.require_signed_capabilities = false;  // unsigned copies are admitted, as some meshes run
    auto node = build(rt, config);
    auto& svc = node->discovery().announcements();
    // Taken on the node's runtime: a copy with hops left starts its relay
    // task there.
    const auto take = [&](uint64_t sender, std::string json) {
      return rt.block_on([&]() -> asio::awaitable<bool> { co_return svc.receive_one(sender, json); }());
    };
    // Each node's own announcement, straight from it.
    for (size_t i = 0; i < kps.size(); ++i)
      ASSERT_TRUE(take(identity::derive_node_id(kps[i].entity_id()), signed_by(kps[i], 1, caps[i]).serialize()));
    const std::vector<uint64_t> expected = with_policy ? std::vector<uint64_t>{in_a} : std::vector<uint64_t>{};
    EXPECT_EQ(svc.find_nodes_scoped({}, scope), expected);
    CapabilityRequirement req;
    EXPECT_EQ(svc.find_best_node_scoped(req, scope), with_policy ? std::optional<uint64_t>(in_a) : std::nullopt);
    // Every other scope leaves the subnet-local peer out.
    auto all = std::vector<uint64_t>{in_b, global};
    std::sort(all.begin(), all.end());
    EXPECT_EQ(svc.find_nodes_scoped({}, behavior::ScopeFilter::any()), all);

    // An unsigned copy places no node in a subnet: its tags are nobody's word.
    const auto stranger = identity::EntityKeypair::generate();
    CapabilityAnnouncement unsigned_copy = signed_by(stranger, 1, tags({"zone:a"}), 15);
    unsigned_copy.has_signature = false;
    ASSERT_TRUE(take(1, unsigned_copy.serialize()));
    EXPECT_FALSE(node->sessions().peer_subnet(identity::derive_node_id(stranger.entity_id())));
    // Nor does a signed copy relayed by another node: only the sender's own
    // announcement speaks for the sender.
    const auto far = identity::EntityKeypair::generate();
    ASSERT_TRUE(take(1, signed_by(far, 1, tags({"zone:a"}), 3).serialize()));
    EXPECT_FALSE(node->sessions().peer_subnet(identity::derive_node_id(far.entity_id())));

    ChannelConfig local;
    local.visibility = ChannelVisibility::SubnetLocal;
    if (with_policy) {
      EXPECT_EQ(node->sessions().peer_subnet(in_a), 0x01000000u);
      EXPECT_EQ(node->sessions().peer_subnet(in_b), 0x02000000u);
      EXPECT_EQ(node->sessions().peer_subnet(global), 0u);
      EXPECT_TRUE(node->channels().channel_guard().visible(local, in_a, 0));
      EXPECT_FALSE(node->channels().channel_guard().visible(local, in_b, 0));
      EXPECT_FALSE(node->channels().channel_guard().visible(local, global, 0));
    } else {
      // Unknown subnets: a node outside the global subnet shows them nothing.
      EXPECT_FALSE(node->sessions().peer_subnet(in_a));
      EXPECT_FALSE(node->channels().channel_guard().visible(local, in_a, 0));
    }
    rt.block_on(node->shutdown());
  }
}

}  // namespace
}  // namespace orv::mesh

namespace orv::mesh {
namespace {

TEST(Announce, PublishedToolsRideInEveryAnnouncement) {
  TestRuntime rt;
  auto [a, b] = started_pair(rt, test_config(random_psk()));
  ToolDescriptor search;
  search.tool_id = "search";
  search.name = "Search";
  search.version = "1.0.0";
  search.streaming = true;
  search.tags = {"x", "y"};
  ToolDescriptor sum = search;
  sum.tool_id = "sum";
  sum.streaming = false;
  sum.tags = {};
  sum.description = "adds";
  sum.pricing_terms = "per call";
  a->discovery().announcements().published_tools().publish(search);
  a->discovery().announcements().published_tools().publish(sum);
  ASSERT_TRUE(rt.block_on(a->discovery().announcements().announce_capabilities(tags({"model:t"}))));
  const auto sent = a->discovery().announcements().last_announcement();
  ASSERT_TRUE(sent);
  const auto& meta = sent->capabilities.metadata();
  EXPECT_EQ(meta.at("tool::search::streaming"), "1");
  EXPECT_EQ(meta.at("tool::search::tags"), "x,y");
  EXPECT_FALSE(meta.contains("tool::search::description"));
  EXPECT_EQ(meta.at("tool::sum::description"), "adds");
  EXPECT_EQ(meta.at("tool::sum::pricing_terms"), "per call");
  EXPECT_FALSE(meta.contains("tool::sum::streaming"));
  EXPECT_FALSE(meta.contains("tool::sum::tags"));
  // The peer finds the node by the tool's tag and lists both tools.
  CapabilityFilter by_tool = requiring({"ai-tool:search"});
  ASSERT_TRUE(eventually([&] { return b->discovery().announcements().find_nodes(by_tool) == std::vector<uint64_t>{a->node_id()}; }));
  auto listed = list_tools(b->islands().folds().capability, std::nullopt);
  ASSERT_TRUE(listed);
  std::vector<std::string> ids;
  for (const auto& d : *listed) ids.push_back(d.tool_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"search", "sum"}));
  // Withdrawn: the next announcement no longer carries it.
  EXPECT_TRUE(a->discovery().announcements().published_tools().withdraw("search"));
  AnnounceRequest forced;
  forced.force = true;
  ASSERT_TRUE(rt.block_on(a->discovery().announcements().announce_with_retry(forced)));
  EXPECT_FALSE(a->discovery().announcements().last_announcement()->capabilities.metadata().contains("tool::search::tags"));
  rt.block_on(a->shutdown());
  rt.block_on(b->shutdown());
}

// A service served to the org or to granted callers is named only in the
// node's own entry: not in what it sends, even when the host's own set names
// it, while an open service is named in both.
TEST(Announce, ProtectedServicesStayOutOfTheBroadcastEvenWhenTheHostNamesThem) {
  TestRuntime rt;
  auto [a, b] = started_pair(rt, test_config(random_psk()));
  a->rpc().services().register_service("open", 1, 0);
  a->rpc().services().register_service("members", 2, 1);
  a->rpc().services().register_service("granted", 3, 2);
  ASSERT_TRUE(rt.block_on(
      a->discovery().announcements().announce_capabilities(tags({"model:t", "orvrpc:members", "orvrpc:granted"}))));
  const auto sent = a->discovery().announcements().last_announcement();
  ASSERT_TRUE(sent);
  const std::string json = sent->serialize();
  EXPECT_NE(json.find("\"orvrpc:open\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"model:t\""), std::string::npos) << json;
  for (const char* hidden : {"orvrpc:members", "orvrpc:granted"}) {
    SCOPED_TRACE(hidden);
    EXPECT_EQ(json.find(hidden), std::string::npos) << json;
    EXPECT_EQ(a->discovery().announcements().find_nodes(requiring({hidden})), std::vector<uint64_t>{a->node_id()});
  }
  // The peer finds the open service and never the protected ones.
  ASSERT_TRUE(
      eventually([&] { return b->discovery().announcements().find_nodes(requiring({"orvrpc:open"})) == std::vector<uint64_t>{a->node_id()}; }));
  EXPECT_TRUE(b->discovery().announcements().find_nodes(requiring({"orvrpc:members"})).empty());
  EXPECT_TRUE(b->discovery().announcements().find_nodes(requiring({"orvrpc:granted"})).empty());
  rt.block_on(a->shutdown());
  rt.block_on(b->shutdown());
}

asio::awaitable<rpc::StreamOutcome> no_items(rpc::HandlerContext&, rpc::ResponseSink&) { co_return rpc::StreamDone{}; }

// A streaming service starts no announcement of its own: the capability
// update makes it part of the node's set, and peers find it with the node's
// next announcement.
TEST(Announce, AStreamingServiceIsFoundWithTheNodesNextAnnouncement) {
  TestRuntime rt;
  auto [a, b] = started_pair(rt, test_config(random_psk()));
  MeshRpc server(b), viewer(a);
  auto handle = rt.block_on([](const MeshRpc& r) -> asio::awaitable<Result<ServeHandle, rpc::ServeError>> {
    co_return r.serve_streaming("ticks", no_items);
  }(server));
  ASSERT_TRUE(handle);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(viewer.find_service_nodes("ticks").empty());
  ASSERT_TRUE(rt.block_on(b->discovery().announcements().announce_for_rpc()));
  ASSERT_TRUE(eventually([&] { return viewer.find_service_nodes("ticks") == std::vector<uint64_t>{b->node_id()}; }));
  handle->close();
  rt.block_on(a->shutdown());
  rt.block_on(b->shutdown());
}

}  // namespace
}  // namespace orv::mesh
