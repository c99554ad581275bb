// Two processes: a node of this process and a C node (tests/c/mesh_peer_c11.c
// through the C face) pair up in either direction, stay up on heartbeats
// alone for five session timeouts, and once the C process is killed this
// node reports exactly one failure, no sooner than three intervals after the
// last packet it heard, and evicts the peer when it has been silent for
// thirty session timeouts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "common/clock.h"
#include "mesh/discovery/announce.h"
#include "mesh/test_support.h"
#include "support/c_mesh_peer.h"

namespace orv::mesh {
namespace {

using namespace testing;

constexpr auto kHeartbeat = 100ms;  // roomy: a loaded machine must not fake a death
constexpr auto kSessionTimeout = 400ms;
constexpr const char* kPskHex = "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a";

// The C node as a child process, driven one line at a time.
struct CNode : CMeshPeer {
  CNode() : CMeshPeer(ORV_MESH_PEER, kPskHex, kHeartbeat, kSessionTimeout) {}
};

std::shared_ptr<MeshNode> local_node(TestRuntime& rt) {
  SecretKey32 psk;
  std::fill_n(psk.data(), psk.size(), uint8_t{0x5a});
  MeshConfig c = test_config(psk);
  c.heartbeat_interval = kHeartbeat;
  c.session_timeout = kSessionTimeout;
  return build(rt, c);
}

std::string hex_of(const crypto::Key32& k) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : k) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// Both started: five session timeouts on heartbeats alone, then the C node
// is killed.
void stays_up_then_fails_once_and_is_evicted(TestRuntime& rt, const std::shared_ptr<MeshNode>& node, CNode& c) {
  ASSERT_EQ(node->start(rt.runtime()), StartOutcome::Started);
  ASSERT_EQ(c.ask("start"), "started 0");
  std::this_thread::sleep_for(5 * kSessionTimeout);
  EXPECT_EQ(node->sessions().peer_count(), 1u);
  EXPECT_EQ(node->sessions().liveness().failures(), 0u);
  EXPECT_GT(node->counters().heartbeats_received.load(), 5u);
  EXPECT_EQ(c.ask("recv 0 10"), "events []");

  c.kill();
  ASSERT_TRUE(eventually([&] { return node->sessions().liveness().failures() >= 1; }, 10000ms));
  // Silence counts from the last packet heard, which on a loaded machine can
  // be more than one heartbeat interval before the kill.
  const auto silent = node->sessions().liveness().lookup(c.node_id());
  ASSERT_TRUE(silent);
  EXPECT_GE(monotonic_now_ns() - silent->last_heard,
            uint64_t(std::chrono::nanoseconds(3 * kSessionTimeout).count()));
  EXPECT_EQ(node->sessions().peer_count(), 1u);
  // Eviction counts from the last packet heard, which on a loaded machine can
  // be well before the kill; the session's stamp of it is a cached wall clock.
  auto entry = node->sessions().peer(c.node_id());
  ASSERT_TRUE(entry && entry->session);
  const uint64_t heard = entry->session->last_received.load();
  entry.reset();
  ASSERT_TRUE(eventually([&] { return node->sessions().peer_count() == 0; }, 30 * kSessionTimeout + 15000ms));
  const auto wall_now = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  EXPECT_GE(wall_now - heard, uint64_t(std::chrono::nanoseconds(30 * kSessionTimeout - 2ms).count()));
  EXPECT_EQ(node->sessions().liveness().failures(), 1u);
  // The count follows the removal.
  EXPECT_TRUE(eventually([&] { return node->counters().evictions.load() == 1; }, 5000ms));
  rt.block_on(node->shutdown());
}

TEST(MeshProcesses, CAcceptsWhileThisNodeConnects) {
  TestRuntime rt;
  auto node = local_node(rt);
  CNode c;
  c.send("accept " + std::to_string(node->node_id()));
  auto connected = rt.block_on(node->handshakes().connect(c.addr(), c.public_key(), c.node_id()));
  ASSERT_TRUE(connected) << connected.error().to_string();
  EXPECT_EQ(c.answer(), "accepted 127.0.0.1:" + std::to_string(node->local_addr().port()));
  EXPECT_EQ(node->sessions().peer_count(), 1u);
  stays_up_then_fails_once_and_is_evicted(rt, node, c);
}

TEST(MeshProcesses, ThisNodeAcceptsWhileCConnects) {
  TestRuntime rt;
  auto node = local_node(rt);
  CNode c;
  std::optional<MeshResult<SocketAddr>> accepted;
  std::thread t([&] { accepted = rt.block_on(node->handshakes().accept(c.node_id())); });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(c.ask("connect 127.0.0.1:" + std::to_string(node->local_addr().port()) + " " +
                  hex_of(node->static_public_key()) + " " + std::to_string(node->node_id())),
            "connected");
  t.join();
  ASSERT_TRUE(accepted && *accepted);
  EXPECT_EQ(**accepted, c.addr());
  stays_up_then_fails_once_and_is_evicted(rt, node, c);
}

// Four processes in a line A-B-C-D: A, B and D are C processes, C is this
// process's node. A announces through its C face; D finds A through its C
// face, and C learned a route to A through B.
TEST(MeshProcess, AnnouncementFloodsAlongALineOfProcesses) {
  TestRuntime rt;
  CNode a, b, d;
  auto c = local_node(rt);
  // A dials B.
  b.send("accept " + std::to_string(a.node_id()));
  ASSERT_EQ(a.ask("connect " + b.addr().to_string() + " " + hex_of(b.public_key()) + " " + std::to_string(b.node_id())),
            "connected");
  ASSERT_EQ(b.answer().rfind("accepted ", 0), 0u);
  // B dials C.
  std::thread accepting([&] { ASSERT_TRUE(rt.block_on(c->handshakes().accept(b.node_id()))); });
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(b.ask("connect " + loopback(c).to_string() + " " + hex_of(c->static_public_key()) + " " +
                  std::to_string(c->node_id())),
            "connected");
  accepting.join();
  // C dials D.
  d.send("accept " + std::to_string(c->node_id()));
  ASSERT_TRUE(rt.block_on(c->handshakes().connect(d.addr(), d.public_key(), d.node_id())));
  ASSERT_EQ(d.answer().rfind("accepted ", 0), 0u);
  for (CNode* n : {&a, &b, &d}) ASSERT_EQ(n->ask("start"), "started 0");
  ASSERT_EQ(c->start(rt.runtime()), StartOutcome::Started);

  ASSERT_EQ(a.ask("announce {\"tags\":[\"model:llama\",\"heat:x\"],\"hardware\":{\"memory_gb\":64}}"), "announced 0");
  const std::string want = "nodes [" + std::to_string(a.node_id()) + "]";
  ASSERT_TRUE(eventually([&] { return d.ask("find {\"require_tags\":[\"model:llama\"]}") == want; }, 10000ms));
  EXPECT_EQ(d.ask("best {\"filter\":{\"min_memory_gb\":32}}"), "best 1 " + std::to_string(a.node_id()));
  EXPECT_EQ(d.ask("best {\"filter\":{\"min_memory_gb\":128}}"), "best 0 0");
  EXPECT_EQ(d.ask("find {\"require_modalities\":[\"smell\"]}"), "error -3");
  auto route = c->sessions().routes().entry(a.node_id());
  ASSERT_TRUE(route && route->neighbour_route);
  EXPECT_EQ(route->neighbour_route->metric, 3);
  EXPECT_EQ(route->neighbour_route->via, b.node_id());
  rt.block_on(c->shutdown());
}


// The C node announces and subscribes to this node's channel, then is
// killed: once it is declared failed, queries no longer find it and it is
// neither routed to nor a subscriber, while its session waits for eviction.
TEST(MeshProcesses, AKilledCNodeLeavesDiscoveryRoutesAndSubscribers) {
  TestRuntime rt;
  auto node = local_node(rt);
  CNode c;
  c.send("accept " + std::to_string(node->node_id()));
  ASSERT_TRUE(rt.block_on(node->handshakes().connect(c.addr(), c.public_key(), c.node_id())));
  ASSERT_EQ(c.answer().rfind("accepted ", 0), 0u);
  ASSERT_EQ(node->start(rt.runtime()), StartOutcome::Started);
  ASSERT_EQ(c.ask("start"), "started 0");
  ASSERT_EQ(c.ask("announce {\"tags\":[\"model:c\"]}"), "announced 0");
  behavior::CapabilityFilter filter;
  filter.require_tags.emplace_back("model:c");
  const std::vector<uint64_t> found{c.node_id()};
  ASSERT_TRUE(eventually([&] { return node->discovery().announcements().find_nodes(filter) == found; }, 10000ms));
  node->channels().channel_guard().set_permissive(true);
  ASSERT_EQ(c.ask("subscribe " + std::to_string(node->node_id()) + " news"), "subscribed 0");
  const auto news = *wire::ChannelName::parse("news");
  EXPECT_EQ(node->channels().roster().subscribers_of(news), found);
  ASSERT_TRUE(node->sessions().routes().best(c.node_id()));

  c.kill();
  // The failure is counted as the hook starts; the register records it
  // after discovery and the roster have let the peer go.
  ASSERT_TRUE(eventually([&] { return node->sessions().failed_peer_register().sequence_of(c.node_id()).has_value(); }, 10000ms));
  EXPECT_TRUE(node->discovery().announcements().find_nodes(filter).empty());
  EXPECT_TRUE(node->channels().roster().subscribers_of(news).empty());
  EXPECT_FALSE(node->sessions().routes().best(c.node_id()));
  EXPECT_EQ(node->sessions().peer_count(), 1u);
  rt.block_on(node->shutdown());
}

}  // namespace
}  // namespace orv::mesh
