// Replication between three nodes in one process, over real UDP on
// loopback: a leader emerges, appends reach both replicas byte for byte
// (windows larger than a packet travel on the catch-up stream), and a
// manager that goes away leaves no runtime behind.
#include "redex/replication_mesh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <thread>

#include "behavior/capability_filter.h"
#include "behavior/capability_set.h"
#include "mesh/discovery/announce.h"
#include "common/le.h"
#include "mesh/test_support.h"
#include "redex/manager.h"
#include "redex/test_support.h"

namespace orv::redex {
namespace {

using mesh::testing::build;
using mesh::testing::eventually;
using mesh::testing::pair_up;
using mesh::testing::random_psk;
using mesh::testing::test_config;

using mesh::testing::lossy_plan;

struct Cluster {
  orv::testing::TestRuntime rt{4, "repl-test"};
  std::vector<std::shared_ptr<mesh::MeshNode>> nodes;
  std::vector<std::unique_ptr<p2p::testing::LossyProxy>> proxies;
  std::vector<std::unique_ptr<Redex>> managers;
  std::vector<std::shared_ptr<RedexFile>> files;

  explicit Cluster(size_t n, bool lossy = false) {
    const auto psk = random_psk();
    for (size_t i = 0; i < n; ++i) nodes.push_back(build(rt, test_config(psk)));
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = i + 1; j < n; ++j) {
        if (!lossy) {
          pair_up(rt, nodes[i], nodes[j]);
          continue;
        }
        // Node i reaches node j only through a proxy that loses,
        // duplicates and reorders what i sends.
        proxies.push_back(std::make_unique<p2p::testing::LossyProxy>(mesh::testing::loopback(nodes[j]),
                                                                      lossy_plan(uint32_t(i * 7 + j))));
        std::optional<mesh::MeshResult<SocketAddr>> accepted;
        std::thread t([&] { accepted = rt.block_on(nodes[j]->handshakes().accept(nodes[i]->node_id())); });
        auto connected =
            rt.block_on(nodes[i]->handshakes().connect(proxies.back()->addr(), nodes[j]->static_public_key(), nodes[j]->node_id()));
        t.join();
        if (!connected || !accepted || !*accepted) throw std::runtime_error("lossy pairing failed");
      }
    }
    for (auto& node : nodes) node->start(rt.runtime());
    for (auto& node : nodes) {
      RedexOptions o;
      o.runtime = [this]() -> Runtime& { return rt.runtime(); };
      managers.push_back(std::make_unique<Redex>(std::move(o)));
      managers.back()->enable_replication(node);
    }
  }
  ~Cluster() {
    files.clear();
    managers.clear();
    for (auto& node : nodes) rt.block_on(node->shutdown());
  }
  RedexReplicationConfig config() const {
    RedexReplicationConfig c;
    // Generous for a loaded machine or a sanitizer build: a leader is timed
    // out only after 1.5 s of silence.
    c.heartbeat_ms = 500;
    std::vector<NodeId> ids;
    for (const auto& n : nodes) ids.push_back(n->node_id());
    c.placement = PlacementPinned{ids};
    return c;
  }
  void open_all(std::string_view channel) {
    RedexFileConfig fc;
    fc.replication = config();
    for (auto& m : managers) files.push_back(testing::ok(m->open_file(testing::name(channel), fc)));
  }
  // The one leader once every other member follows as a replica: only a
  // leader its group confirms acknowledges appends.
  std::optional<size_t> settled(std::string_view channel) const {
    std::optional<size_t> leader;
    for (size_t i = 0; i < managers.size(); ++i) {
      auto s = managers[i]->replication_status(channel);
      if (!s || (s->role != 0 && s->role != 1) || (s->role == 0 && leader)) return std::nullopt;
      if (s->role == 0) leader = i;
    }
    return leader;
  }
  // Appends payload(seq) for every seq below `count` on whichever node
  // leads: a refused append (the lead moved on a loaded machine) is made
  // again on the next leader, from its own next seq.
  size_t append_until(std::string_view channel, uint64_t count,
                      const std::function<std::vector<uint8_t>(uint64_t)>& payload_of) {
    size_t leader = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      auto l = settled(channel);
      if (!l) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      leader = *l;
      auto& f = files[leader];
      uint64_t next = f->next_seq();
      while (next < count && f->append(payload_of(next))) ++next;
      if (next >= count) return leader;
    }
    throw std::runtime_error("no leader took the appends");
  }
  std::vector<size_t> leaders(std::string_view channel) const {
    std::vector<size_t> out;
    for (size_t i = 0; i < managers.size(); ++i) {
      auto s = managers[i]->replication_status(channel);
      if (s && s->role == 0) out.push_back(i);
    }
    return out;
  }
};

std::vector<uint8_t> payload(uint64_t i) {
  // Sizes from 0 to well past one packet, contents that tell events apart.
  const size_t size = (i * 7919) % 20'000;
  std::vector<uint8_t> p(size);
  for (size_t k = 0; k < size; ++k) p[k] = uint8_t(i * 31 + k);
  return p;
}

TEST(ReplicationOverMesh, OneLeaderAndReplicasConverge) {
  Cluster c(3);
  c.open_all("repl/a");
  ASSERT_TRUE(eventually([&] { return c.settled("repl/a").has_value(); }, std::chrono::seconds(20)));
  constexpr uint64_t kEvents = 300;
  const size_t leader = c.append_until("repl/a", kEvents, payload);
  ASSERT_TRUE(eventually(
      [&] {
        for (auto& f : c.files) {
          if (f->next_seq() != kEvents) return false;
        }
        return true;
      },
      std::chrono::seconds(60)));
  const auto expected = c.files[leader]->read_range(0, kEvents);
  for (size_t i = 0; i < c.files.size(); ++i) {
    auto got = c.files[i]->read_range(0, kEvents);
    ASSERT_EQ(got.size(), kEvents) << "node " << i;
    for (uint64_t k = 0; k < kEvents; ++k) ASSERT_EQ(got[k].payload, expected[k].payload) << "node " << i << " seq " << k;
  }
  EXPECT_EQ(c.leaders("repl/a").size(), 1u);
  const std::string text = c.managers[leader]->replication_prometheus_text();
  EXPECT_NE(text.find("duzarirad_leader_changes_total{channel=\"repl/a\"} 1\n"), std::string::npos) << text;
}

// A node that shuts down stops speaking for the group it led: the others
// time it out and elect one of themselves, which takes appends.
TEST(ReplicationOverMesh, ALeaderWhoseNodeShutsDownIsReplaced) {
  Cluster c(3);
  c.open_all("repl/gone");
  ASSERT_TRUE(eventually([&] { return c.settled("repl/gone").has_value(); }, std::chrono::seconds(20)));
  const size_t leader = c.append_until("repl/gone", 10, payload);
  ASSERT_TRUE(eventually([&] {
    return std::all_of(c.files.begin(), c.files.end(), [](const auto& f) { return f->next_seq() == 10; });
  }, std::chrono::seconds(20)));
  c.rt.block_on(c.nodes[leader]->shutdown());
  std::optional<size_t> next;
  ASSERT_TRUE(eventually(
      [&] {
        for (size_t i = 0; i < c.managers.size(); ++i) {
          if (i == leader) continue;
          auto s = c.managers[i]->replication_status("repl/gone");
          if (s && s->role == 0 && c.files[i]->append(payload(c.files[i]->next_seq()))) {
            next = i;
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(20)));
  EXPECT_NE(*next, leader);
  EXPECT_GE(c.files[*next]->next_seq(), 11u);
}

// A node's shutdown ends the replication of every channel still open on it
// (its task joined, so nothing ticks or sends for a dead node), whether it
// led or followed: the channel refuses appends as one this node does not
// lead, still serves what it holds, and closes.
TEST(ReplicationOverMesh, ANodesShutdownStopsItsChannelsReplication) {
  Cluster c(3);
  c.open_all("repl/down");
  ASSERT_TRUE(eventually([&] { return c.settled("repl/down").has_value(); }, std::chrono::seconds(20)));
  const size_t leader = c.append_until("repl/down", 10, payload);
  ASSERT_TRUE(eventually([&] {
    return std::all_of(c.files.begin(), c.files.end(), [](const auto& f) { return f->next_seq() == 10; });
  }, std::chrono::seconds(20)));
  const size_t replica = (leader + 1) % 3;
  const size_t survivor = (leader + 2) % 3;
  const auto expected = c.files[survivor]->read_range(0, 10);
  ASSERT_EQ(expected.size(), 10u);
  for (size_t down : {leader, replica}) {
    SCOPED_TRACE(down == leader ? "the leader's node" : "a replica's node");
    EXPECT_EQ(c.managers[down]->replication_runtime_count(), 1u);
    c.rt.block_on(c.nodes[down]->shutdown());
    ASSERT_TRUE(eventually([&] { return c.managers[down]->replication_runtime_count() == 0; },
                           std::chrono::seconds(10)));
    auto s = c.managers[down]->replication_status("repl/down");
    ASSERT_TRUE(s.has_value());
    EXPECT_NE(s->role, 0) << "a node that shut down reads as leading";
    auto refused = c.files[down]->append(payload(c.files[down]->next_seq()));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text.find("does not lead its replication group"), std::string::npos)
        << refused.error().text;
    EXPECT_EQ(c.files[down]->next_seq(), 10u);
    auto held = c.files[down]->read_range(0, 10);
    ASSERT_EQ(held.size(), 10u);
    for (uint64_t k = 0; k < 10; ++k) EXPECT_EQ(held[k].payload, expected[k].payload) << "seq " << k;
  }
  EXPECT_EQ(c.managers[survivor]->replication_runtime_count(), 1u) << "a live node's runtime goes on";
  for (size_t down : {leader, replica}) EXPECT_TRUE(c.files[down]->close());
}

// A channel closed on its leader takes no appends: once its followers hold
// what it acknowledged, its node leaves the group, which elects another
// leader and goes on from there, the closed node no longer reading as
// leading it: a group whose leader's channel is closed must not stay
// without one for as long as that node runs.
TEST(ReplicationOverMesh, AChannelClosedOnItsLeaderHandsTheLeadOnWithEverythingItAcknowledged) {
  Cluster c(3);
  c.open_all("repl/close");
  ASSERT_TRUE(eventually([&] { return c.settled("repl/close").has_value(); }, std::chrono::seconds(20)));
  // Closed straight after its last acknowledgement, with nothing waited for.
  constexpr uint64_t kEvents = 300;
  const size_t old = c.append_until("repl/close", kEvents, payload);
  ASSERT_TRUE(c.files[old]->close());
  const auto held = c.files[old]->read_range(0, kEvents);
  ASSERT_EQ(held.size(), kEvents);
  ASSERT_TRUE(eventually([&] { return c.managers[old]->replication_runtime_count() == 0; }, std::chrono::seconds(10)))
      << "the closed channel's replication goes on";
  auto status = c.managers[old]->replication_status("repl/close");
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(status->role, 0) << "a closed channel reads as leading";
  // One of the others leads and takes the next append after all of them.
  std::optional<size_t> next;
  ASSERT_TRUE(eventually([&] {
    for (size_t i = 0; i < c.files.size(); ++i) {
      if (i == old) continue;
      if (auto r = c.files[i]->append(payload(kEvents))) {
        next = i;
        return true;
      }
    }
    return false;
  }, std::chrono::seconds(30)))
      << "no other node took an append after the leader's channel closed";
  EXPECT_EQ(c.files[*next]->next_seq(), kEvents + 1) << "the new leader lost acknowledged events";
  const size_t other = 3 - old - *next;
  ASSERT_TRUE(eventually([&] { return c.files[other]->next_seq() == kEvents + 1; }, std::chrono::seconds(20)));
  for (size_t n : {*next, other}) {
    auto got = c.files[n]->read_range(0, kEvents);
    ASSERT_EQ(got.size(), kEvents) << "node " << n;
    for (uint64_t k = 0; k < kEvents; ++k) ASSERT_TRUE(got[k].payload == held[k].payload) << "node " << n << " seq " << k;
  }
}

// A replica gets its leader's events in sync windows, and a window carries
// one event of at most 64 MiB with its 12 bytes of framing: a leader that
// took a bigger one could never hand it on, and its group would stall
// behind it or skip it. Such an event is refused, alone or in a batch; one
// at the limit reaches every replica.
TEST(ReplicationOverMesh, AnEventNoSyncWindowCarriesIsRefusedAndTheGroupGoesOn) {
  Cluster c(3);
  c.open_all("repl/big");
  ASSERT_TRUE(eventually([&] { return c.settled("repl/big").has_value(); }, std::chrono::seconds(20)));
  const size_t leader = c.append_until("repl/big", 1, payload);
  auto& f = c.files[leader];
  constexpr uint64_t kLimit = 67'108'864 - 12;
  const std::vector<uint8_t> over(kLimit + 1, 0x5a);
  auto refused = f->append(over);
  ASSERT_FALSE(refused) << "an event past the window's ceiling was taken as seq " << *refused;
  EXPECT_EQ(refused.error().kind, RedexErrorKind::PayloadTooLarge);
  EXPECT_EQ(refused.error().to_string(), "payload too large: 67108853 bytes (max 67108852)");
  auto batch = f->append_batch({Bytes::copy_of(payload(1)), Bytes::copy_of(over)});
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().kind, RedexErrorKind::PayloadTooLarge);
  EXPECT_EQ(f->next_seq(), 1u) << "a refused batch took seqs";

  const std::vector<Bytes> sent{f->read_range(0, 1).at(0).payload,
                                Bytes::copy_of(std::vector<uint8_t>(kLimit, 0x33)), Bytes::copy_of(payload(2))};
  // An append may be refused while the replicas take the big event in (the
  // leader holds its writers meanwhile): made again, as a writer would.
  c.append_until("repl/big", sent.size(), [&](uint64_t seq) {
    return std::vector<uint8_t>(sent.at(seq).data(), sent.at(seq).data() + sent.at(seq).size());
  });
  ASSERT_TRUE(eventually([&] {
    return std::all_of(c.files.begin(), c.files.end(), [&](const auto& g) { return g->next_seq() == sent.size(); });
  }, std::chrono::seconds(60)));
  for (size_t n = 0; n < c.files.size(); ++n) {
    auto got = c.files[n]->read_range(0, sent.size());
    ASSERT_EQ(got.size(), sent.size()) << "node " << n;
    for (size_t k = 0; k < sent.size(); ++k) EXPECT_TRUE(got[k].payload == sent[k]) << "node " << n << " seq " << k;
  }
}

// Each node's channel on disk. Both nodes go down; the leader's files lose
// an event in the middle of its log meanwhile, and the leader comes back,
// and leads again, well before the member that holds the event: nobody with
// as long a log is there to give way to. Once the member is back too, the
// event is on both nodes again, the member's copy never given up for the
// leader's hole.
TEST(ReplicationOverMesh, AnEventTheLeadersFilesLostIsTakenBackFromAMemberBackAfterIt) {
  orv::testing::TempDir dirs[2];
  Cluster c(2);
  constexpr std::string_view kName = "repl/hole";
  RedexFileConfig fc = testing::persistent();
  fc.replication = c.config();
  auto start = [&](size_t i) {
    RedexOptions o;
    o.persistent_dir = dirs[i].path();
    o.runtime = [&c]() -> Runtime& { return c.rt.runtime(); };
    c.managers[i] = std::make_unique<Redex>(std::move(o));
    c.managers[i]->enable_replication(c.nodes[i]);
    c.files[i] = testing::ok(c.managers[i]->open_file(testing::name(kName), fc));
  };
  c.files.resize(2);
  for (size_t i = 0; i < 2; ++i) start(i);
  ASSERT_TRUE(eventually([&] { return c.settled(kName).has_value(); }, std::chrono::seconds(20)));
  constexpr uint64_t kEvents = 300;
  const size_t leader = c.append_until(kName, kEvents, payload);
  const size_t member = 1 - leader;
  ASSERT_TRUE(eventually([&] { return c.files[member]->next_seq() == kEvents; }, std::chrono::seconds(20)));
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(c.files[i]->close());
    c.files[i].reset();
    c.managers[i].reset();
  }
  // One payload byte of event 120 changes on the leader's disk, and its
  // open tests every record.
  static constexpr uint64_t kDamaged = 120;
  const auto g = channel_dir(dirs[leader].path(), kName) / generation_dir_name(1);
  const auto idx = testing::read_bytes(g / "idx");
  const IdxRecord r = decode_idx_record(idx.data() + idx_record_offset(kDamaged));
  ASSERT_EQ(r.entry.seq, kDamaged);
  auto dat = testing::read_bytes(g / "dat");
  dat.at(r.entry.payload_offset) ^= 0x20;
  testing::write_bytes(g / "dat", dat);
  std::filesystem::remove(g / kCheckedName);
  start(leader);
  ASSERT_EQ(c.files[leader]->first_damaged(), std::optional<uint64_t>(kDamaged));
  // The member stays down a while: the leader elects itself alone (after a
  // leader time-out) and leads on past the two it gives way for.
  std::this_thread::sleep_for(std::chrono::milliseconds(6 * 3 * c.config().heartbeat_ms));
  start(member);
  auto whole = [&](size_t i) {
    const auto got = c.files[i]->read_range(0, kEvents);
    if (got.size() != kEvents) return false;
    for (uint64_t k = 0; k < kEvents; ++k) {
      if (got[k].seq() != k || got[k].payload.span().size() != payload(k).size() ||
          !std::equal(got[k].payload.span().begin(), got[k].payload.span().end(), payload(k).begin())) {
        return false;
      }
    }
    return true;
  };
  ASSERT_TRUE(eventually([&] { return c.settled(kName).has_value() && whole(member) && whole(leader); },
                         std::chrono::seconds(60)))
      << "the member holds every event: " << whole(member) << "; the damaged leader: " << whole(leader);
  EXPECT_EQ(c.managers[member]->replication_status(kName)->diverged, 0u) << "the member cut its log";
}

TEST(ReplicationOverMesh, ConvergesThroughLossyLinks) {
  Cluster c(3, true);
  c.open_all("repl/lossy");
  ASSERT_TRUE(eventually([&] { return c.leaders("repl/lossy").size() == 1; }, std::chrono::seconds(30)));
  // Appends begin once a leader stands; a leader that steps down just
  // after would leave its writes unacknowledged, so let the group settle.
  // Heartbeats lost on these links can leave two leaders standing a while
  // longer; the one behind (or with the higher id) steps down when it hears
  // the other.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_TRUE(eventually([&] { return c.settled("repl/lossy").has_value(); }, std::chrono::seconds(30)));
  constexpr uint64_t kEvents = 400;
  std::vector<size_t> l{c.append_until("repl/lossy", kEvents, payload)};
  ASSERT_TRUE(eventually(
      [&] {
        for (auto& f : c.files) {
          if (f->next_seq() != kEvents) return false;
        }
        return true;
      },
      std::chrono::seconds(120)))
      << c.files[0]->next_seq() << " " << c.files[1]->next_seq() << " " << c.files[2]->next_seq() << "\n"
      << c.managers[0]->replication_prometheus_text() << c.managers[1]->replication_prometheus_text()
      << c.managers[2]->replication_prometheus_text();
  const auto expected = c.files[l[0]]->read_range(0, kEvents);
  for (size_t i = 0; i < c.files.size(); ++i) {
    auto got = c.files[i]->read_range(0, kEvents);
    ASSERT_EQ(got.size(), kEvents);
    for (uint64_t k = 0; k < kEvents; ++k) ASSERT_EQ(got[k].payload, expected[k].payload) << "node " << i << " seq " << k;
  }
}

TEST(ReplicationOverMesh, ChainTagFollowsMembership) {
  Cluster c(3);
  c.open_all("repl/b");
  // Every member announces "causal:<chain>:<watermark>" while it holds the
  // chain; the managers' chain id is 0.
  auto tagged = [&](size_t i) {
    const auto set = c.nodes[i]->discovery().announcements().local_capability_set();
    for (const auto& t : set.tags()) {
      if (is_chain_tag(t.render(), 0)) return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually([&] { return tagged(0) && tagged(1) && tagged(2); }, std::chrono::seconds(20)));
  // The other nodes learn it from the announcements: with nothing
  // appended, every member's watermark is 0.
  behavior::CapabilityFilter holders;
  holders.require_tags = {"causal:0000000000000000:0"};
  auto seen_by_0 = [&] { return c.nodes[0]->discovery().announcements().find_nodes(holders); };
  ASSERT_TRUE(eventually(
      [&] {
        auto ids = seen_by_0();
        return std::find(ids.begin(), ids.end(), c.nodes[2]->node_id()) != ids.end();
      },
      std::chrono::seconds(20)));
  // A manager going away stops its runtime, which withdraws the tag.
  c.files.clear();
  c.managers[2].reset();
  EXPECT_TRUE(eventually([&] { return !tagged(2); }, std::chrono::seconds(20)));
  EXPECT_TRUE(eventually(
      [&] {
        auto ids = seen_by_0();
        return std::find(ids.begin(), ids.end(), c.nodes[2]->node_id()) == ids.end();
      },
      std::chrono::seconds(20)));
}

TEST(ReplicationOverMesh, ChainHooksRewriteOnlyTheirOwnTag) {
  Cluster c(1);
  auto& announcements = c.nodes[0]->discovery().announcements();
  behavior::CapabilitySet start;
  for (const char* t : {"gpu", "causal:000000000000002ab", "causal:000000000000002a[x]", "causal:000000000000002a"}) {
    start.insert(*behavior::Tag::parse(t));
  }
  ASSERT_TRUE(c.rt.block_on(announcements.announce_capabilities(start)));
  auto texts = [&] {
    const auto set = announcements.local_capability_set();
    std::vector<std::string> out;
    for (auto t : set.sorted_texts()) out.emplace_back(t);
    return out;
  };
  MeshReplicationLink link(c.nodes[0]);
  ASSERT_TRUE(c.rt.block_on(link.announce_chain(0x2a, 1500)));
  EXPECT_EQ(texts(), (std::vector<std::string>{"causal:000000000000002a:1500", "causal:000000000000002ab", "gpu"}));
  ASSERT_TRUE(c.rt.block_on(link.withdraw_chain(0x2a)));
  EXPECT_EQ(texts(), (std::vector<std::string>{"causal:000000000000002ab", "gpu"}));
}

TEST(ReplicationOverMesh, EnableAndOpenRules) {
  Cluster c(2);
  Redex plain;
  RedexFileConfig fc;
  fc.replication = c.config();
  auto refused = plain.open_file(testing::name("x"), fc);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "channel error: RedexFileConfig::replication requires Redex::enable_replication(mesh)");
  EXPECT_EQ(plain.replication_prometheus_text(), "");
  EXPECT_EQ(plain.replication_runtime_count(), 0u);

  // A second enable keeps the first mesh.
  c.managers[0]->enable_replication(c.nodes[1]);
  c.open_all("repl/c");
  EXPECT_EQ(c.managers[0]->replication_runtime_count(), 1u);
  testing::ok(c.managers[0]->open_file(testing::name("repl/d"), fc));
  EXPECT_EQ(c.managers[0]->replication_runtime_count(), 2u);
  testing::ok(c.managers[0]->open_file(testing::name("repl/d"), fc));
  EXPECT_EQ(c.managers[0]->replication_runtime_count(), 2u) << "a reopen adds no runtime";

  // Reopen rules.
  auto other = fc;
  std::get<PlacementPinned>(other.replication->placement).nodes = {c.nodes[1]->node_id(), c.nodes[0]->node_id()};
  EXPECT_EQ(c.managers[0]->open_file(testing::name("repl/d"), other).error().to_string(),
            "channel error: reopen of 'repl/d' supplied a replication config different from the original");
  EXPECT_EQ(c.managers[0]->open_file(testing::name("repl/d"), RedexFileConfig{}).error().to_string(),
            "channel error: reopen of 'repl/d' omitted the replication config; the original opened with replication");
  testing::ok(c.managers[0]->open_file(testing::name("plain"), RedexFileConfig{}));
  EXPECT_EQ(c.managers[0]->open_file(testing::name("plain"), fc).error().to_string(),
            "channel error: reopen of 'plain' specified a replication config; the original opened without replication");

  // A shut-down mesh is taken like any other: replication is enabled, and
  // its channels open and replicate nothing. The channel's runtime ends as
  // soon as it finds its node gone, so the count settles at 0, and the
  // channel refuses appends as one this node does not lead.
  RedexOptions lo;
  lo.runtime = [&c]() -> Runtime& { return c.rt.runtime(); };
  Redex late(std::move(lo));
  c.rt.block_on(c.nodes[1]->shutdown());
  late.enable_replication(c.nodes[1]);
  EXPECT_TRUE(late.replication_enabled());
  auto late_file = testing::ok(late.open_file(testing::name("repl/late"), fc));
  EXPECT_LE(late.replication_runtime_count(), 1u);
  EXPECT_TRUE(eventually([&] { return late.replication_runtime_count() == 0; }, std::chrono::seconds(10)));
  auto late_append = late_file->append(payload(0));
  ASSERT_FALSE(late_append);
  EXPECT_NE(late_append.error().text.find("does not lead its replication group"), std::string::npos)
      << late_append.error().text;
}

TEST(ReplicationOverMesh, TheLaterManagerOnANodeTakesItsReplication) {
  Cluster c(2);
  RedexOptions o;
  o.runtime = [&c]() -> Runtime& { return c.rt.runtime(); };
  Redex second(std::move(o));
  RedexFileConfig fc;
  fc.replication = c.config();
  // managers[0] on node 0 opens its channel first; then a second manager
  // enables replication on node 0, which routes to it alone from now on.
  auto first = testing::ok(c.managers[0]->open_file(testing::name("repl/f"), fc));
  second.enable_replication(c.nodes[0]);
  auto f2 = testing::ok(second.open_file(testing::name("repl/f"), fc));
  auto f1 = testing::ok(c.managers[1]->open_file(testing::name("repl/f"), fc));
  auto one_leader = [&] {
    const int a = second.replication_status("repl/f")->role, b = c.managers[1]->replication_status("repl/f")->role;
    return (a == 0 && b == 1) || (a == 1 && b == 0);
  };
  ASSERT_TRUE(eventually(
      [&] {
        if (!one_leader()) return false;
        auto writer = second.replication_status("repl/f")->role == 0 ? f2 : f1;
        return writer->next_seq() > 0 || bool(writer->append(testing::b("hello")));
      },
      std::chrono::seconds(30)));
  EXPECT_TRUE(eventually([&] { return f1->next_seq() == 1 && f2->next_seq() == 1; }, std::chrono::seconds(20)));
  // The earlier manager's channel hears nothing: it receives no event, and
  // no majority ever confirms it, so it acknowledges no append either.
  EXPECT_EQ(first->next_seq(), 0u);
  EXPECT_FALSE(first->append(testing::b("lost")));
  EXPECT_EQ(first->next_seq(), 0u);
}

// A window of `events` payloads of `size` bytes, encoded as the leader
// sends it.
std::vector<uint8_t> encoded_window(size_t events, size_t size) {
  std::vector<std::vector<uint8_t>> payloads;
  std::vector<SyncEventView> views;
  for (size_t i = 0; i < events; ++i) payloads.emplace_back(size, uint8_t(i * 7 + 1));
  for (size_t i = 0; i < events; ++i) views.push_back(SyncEventView{100 + i, payloads[i]});
  return encode_sync_response(ChannelId{}, 100, 0, 9, views);
}

TEST(ReplicationMesh, ChunksAreReassembledIntoTheRecordOrDroppedWhole) {
  const auto record = encoded_window(36, 1000);  // 5 chunks, the last one short
  const auto chunks = cut_into_chunks(record);
  ASSERT_EQ(chunks.size(), 5u);
  const auto other = cut_into_chunks(encoded_window(12, 1000));  // 2 chunks
  auto vec = [](const wire::SharedBytes& b) { return std::vector<uint8_t>(b.span().begin(), b.span().end()); };
  auto bad_total = vec(chunks[1]);
  bad_total[0] ^= 1;
  auto past_end = vec(chunks[4]);
  past_end.insert(past_end.end(), 5, 0xee);
  auto misplaced = vec(chunks[4]);
  le::put32(misplaced.data() + 4, uint32_t(record.size() - 10));
  auto too_large = vec(chunks[0]);
  le::put32(too_large.data(), kCatchUpMaxRecord + 1);
  using Chunk = std::vector<uint8_t>;
  struct Case {
    const char* name;
    std::vector<Chunk> feed;
    std::vector<size_t> completes;  // feed positions that hand out `record`
  };
  auto c = [&](size_t i) { return vec(chunks[i]); };
  auto o = [&](size_t i) { return vec(other[i]); };
  const std::vector<Case> cases = {
      {"in order", {c(0), c(1), c(2), c(3), c(4)}, {4}},
      {"one missing", {c(0), c(1), c(3), c(4)}, {}},
      {"one twice", {c(0), c(1), c(1), c(2), c(3), c(4)}, {}},
      {"a restart mid-record starts over", {c(0), c(1), c(0), c(1), c(2), c(3), c(4)}, {6}},
      {"no first chunk", {c(1), c(2), c(3), c(4)}, {}},
      {"another record's chunk in between", {c(0), c(1), o(1), c(2), c(3), c(4)}, {}},
      {"another total", {c(0), bad_total, c(2), c(3), c(4)}, {}},
      {"data past the total", {c(0), c(1), c(2), c(3), past_end}, {}},
      {"an offset out of place", {c(0), c(1), c(2), c(3), misplaced}, {}},
      {"shorter than a chunk header", {c(0), Chunk(7, 0), c(1), c(2), c(3), c(4)}, {5}},
      {"a total above the limit", {too_large, c(1), c(2), c(3), c(4)}, {}},
      {"two records back to back", {o(0), o(1), c(0), c(1), c(2), c(3), c(4), c(0), c(1), c(2), c(3), c(4)}, {6, 11}},
  };
  for (const auto& k : cases) {
    ChunkAssembler a;
    std::vector<size_t> completed;
    for (size_t i = 0; i < k.feed.size(); ++i) {
      auto out = a.add(k.feed[i]);
      if (!out) continue;
      const bool is_other = k.feed[i] == o(1);
      if (!is_other) {
        EXPECT_EQ(std::vector<uint8_t>(out->span().begin(), out->span().end()), record) << k.name;
        completed.push_back(i);
      }
    }
    EXPECT_EQ(completed, k.completes) << k.name;
  }
}

TEST(ReplicationMesh, AReassembledWindowDecodesIntoPayloadsThatOutliveTheRecord) {
  const auto record = encoded_window(300, 1024);  // past one window in flight's first chunk
  ChunkAssembler a;
  std::optional<Bytes> whole;
  for (const auto& chunk : cut_into_chunks(record)) {
    ASSERT_FALSE(whole);
    whole = a.add(chunk.span());
  }
  ASSERT_TRUE(whole);
  auto m = decode_replication_message(5, *whole);
  whole.reset();  // the record's only holders now are the payloads
  ASSERT_TRUE(m);
  auto* r = std::get_if<SyncResponse>(&m->body);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->events.size(), 300u);
  for (size_t i = 0; i < r->events.size(); ++i) {
    ASSERT_EQ(r->events[i].seq, 100 + i);
    ASSERT_EQ(r->events[i].payload.size(), 1024u);
    ASSERT_EQ(r->events[i].payload, Bytes::copy_of(std::vector<uint8_t>(1024, uint8_t(i * 7 + 1)))) << i;
  }
  // The same bytes decoded from a plain span read the same.
  auto copied = decode_replication_message(5, std::span<const uint8_t>(record));
  ASSERT_TRUE(copied);
  EXPECT_EQ(std::get<SyncResponse>(copied->body).events, r->events);
}

TEST(ReplicationMesh, AResponseWrittenIntoChunksIsTheEncodedResponseCut) {
  // Sizes that end a chunk exactly, cut an event's header or payload, or
  // leave the extension alone in the last chunk; with and without each
  // part of the extension.
  const std::vector<std::optional<SyncResponseExt>> exts = {
      std::nullopt,
      SyncResponseExt{7, PrefixCheck::Match},
      SyncResponseExt{7, PrefixCheck::None, {{9, 2, LossReason::PayloadCorrupt}, {900, 1, LossReason::RecordMissing}}},
      SyncResponseExt{7, PrefixCheck::None, {}, HistoryAnswer{std::nullopt, {{1, 2, 3}, {7, 5, 40}}}},
      SyncResponseExt{7, PrefixCheck::Mismatch, {{9, 2, LossReason::PayloadCorrupt}}, HistoryAnswer{12, {{7, 5, 0}}}},
  };
  ChannelId id{};
  id[0] = 0xa5;
  for (const auto& [events, size] : std::vector<std::pair<size_t, size_t>>{
           {0, 0}, {1, 9000}, {1, 8000 - 63 - 12}, {2, 3994 - 63 / 2}, {250, 1024}, {7, 7777}, {700, 1}, {3, 0}}) {
    std::vector<std::vector<uint8_t>> payloads;
    std::vector<SyncEventView> views;
    for (size_t i = 0; i < events; ++i) {
      payloads.emplace_back(size);
      for (size_t k = 0; k < size; ++k) payloads.back()[k] = uint8_t(i * 31 + k);
    }
    for (size_t i = 0; i < events; ++i) views.push_back(SyncEventView{500 + i, payloads[i]});
    for (const auto& ext : exts) {
      const auto whole = encode_sync_response(id, 500, 3, 77, views, ext);
      const auto expected = cut_into_chunks(whole);
      const auto got = chunked_sync_response(encode_sync_response(id, 500, 3, 77, {}, ext), views);
      ASSERT_EQ(got.size(), expected.size()) << events << "x" << size;
      for (size_t c = 0; c < got.size(); ++c) {
        ASSERT_TRUE(std::ranges::equal(got[c].span(), expected[c].span())) << events << "x" << size << " chunk " << c;
      }
      // And what the receiver rebuilds decodes to the same response.
      ChunkAssembler a;
      std::optional<Bytes> record;
      for (const auto& chunk : got) record = a.add(chunk.span());
      ASSERT_TRUE(record);
      EXPECT_TRUE(decode_replication_message(1, *record)->body == decode_replication_message(1, whole)->body);
    }
  }
}

TEST(ReplicationMesh, RoundTripOfAPeerComesFromTheNodesTable) {
  orv::testing::TestRuntime rt{2, "repl-rtt"};
  const auto psk = random_psk();
  auto a = build(rt, test_config(psk));
  auto b = build(rt, test_config(psk));
  MeshReplicationLink link(a);
  EXPECT_EQ(link.round_trip_ns(b->node_id()), std::nullopt) << "not measured yet";
  pair_up(rt, a, b);
  EXPECT_TRUE(link.round_trip_ns(b->node_id()).has_value()) << "the connect measured it";
  a->sessions().round_trip_table().record_peer(b->node_id(), 1);  // a later sample replaces it
  EXPECT_EQ(link.round_trip_ns(b->node_id()), std::optional<uint64_t>(1000)) << "in ns";
  EXPECT_EQ(link.round_trip_ns(a->node_id()), std::nullopt);
  rt.block_on(a->shutdown());
  rt.block_on(b->shutdown());
}

TEST(ReplicationMesh, ASendToANodeWithoutASessionNamesItInHex) {
  orv::testing::TestRuntime rt{2, "repl-unknown"};
  auto a = build(rt, test_config(random_psk()));
  MeshReplicationLink link(a);
  // Node 0 too reads with its prefix: the texts print every node id as 0x
  // and lower-case digits.
  for (auto [node, text] : {std::pair<uint64_t, const char*>{0, "replication: peer 0x0 unknown"},
                            {0xabcdef, "replication: peer 0xabcdef unknown"},
                            {~uint64_t{0}, "replication: peer 0xffffffffffffffff unknown"}}) {
    auto sent = rt.block_on(link.send_heartbeat(node, Heartbeat{ChannelId{}, 1, ChainState::Replica, 2, std::nullopt}));
    ASSERT_FALSE(sent.has_value()) << node;
    EXPECT_EQ(sent.error(), text);
  }
  rt.block_on(a->shutdown());
}

}  // namespace
}  // namespace orv::redex
