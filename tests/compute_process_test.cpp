// Daemon groups placed across node processes: this process's node A has no
// GPU, B and C (each tests/compute_peer.cpp in a process of its own) do.
// A replica group that needs a GPU is recorded on B and C; one more member
// has nowhere to go and the call leaves none behind; another process gives
// the same seed the same origins; C killed, its member is placed again
// under its origin; routing never runs out of members.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "common/hex.h"
#include "compute/daemon_groups.h"
#include "mesh/discovery/announce.h"
#include "mesh/test_support.h"
#include "support/line_child.h"

namespace orv::compute {
namespace {

using namespace std::chrono_literals;
using mesh::testing::build;
using mesh::testing::eventually;
using mesh::testing::test_config;
using mesh::testing::TestRuntime;

constexpr const char* kPskHex = "6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b";

struct GpuDaemon : MeshDaemon {
  std::string name() const override { return "gpu"; }
  behavior::CapabilityFilter requirements() const override {
    behavior::CapabilityFilter f;
    f.require_tags = {"gpu"};
    return f;
  }
  Result<std::vector<std::vector<uint8_t>>, std::string> process(const CausalEvent&) override {
    return std::vector<std::vector<uint8_t>>{};
  }
};

class Peer {
 public:
  Peer() : child_({ORV_COMPUTE_PEER, kPskHex}) {
    std::istringstream ready(child_.answer());
    std::string word;
    ready >> word >> node_id >> key_hex >> port;
    if (word != "ready") throw std::runtime_error("child did not start: " + ready.str());
  }
  std::string ask(const std::string& line) { return child_.ask(line); }
  void send(const std::string& line) { child_.send(line); }
  std::string answer() { return child_.answer(); }
  void kill() { child_.kill(); }

  uint64_t node_id = 0;
  std::string key_hex;
  uint16_t port = 0;

 private:
  orv::testing::LineChild child_;
};

struct Cluster {
  TestRuntime rt;
  std::shared_ptr<mesh::MeshNode> a;
  std::shared_ptr<DaemonRuntime> runtime;
  Peer b, c;

  Cluster() {
    SecretKey32 psk;
    EXPECT_TRUE(hex::decode_into(kPskHex, psk.span()));
    auto config = test_config(psk);
    config.heartbeat_interval = 200ms;
    a = build(rt, config);
    for (Peer* p : {&b, &c}) {
      p->send("accept " + std::to_string(a->node_id()));
      crypto::Key32 key{};
      EXPECT_TRUE(hex::decode_into(p->key_hex, key));
      auto addr = SocketAddr::parse("127.0.0.1:" + std::to_string(p->port));
      EXPECT_TRUE(rt.block_on(a->handshakes().connect(*addr, key, p->node_id)));
      EXPECT_EQ(p->answer(), "accepted");
    }
    a->start(rt.runtime());
    for (Peer* p : {&b, &c}) {
      EXPECT_EQ(p->ask("start"), "started");
      EXPECT_EQ(p->ask("announce gpu"), "announced");
    }
    runtime = std::make_shared<DaemonRuntime>(a);
    EXPECT_TRUE(runtime->start());
    EXPECT_TRUE(runtime->register_factory("gpu", [] { return std::make_unique<GpuDaemon>(); }));
  }
  ~Cluster() {
    runtime->shutdown();
    rt.block_on(a->shutdown());
  }
};

GroupSeed seed_of(uint8_t n) {
  GroupSeed s;
  s.fill(n);
  return s;
}

TEST(ComputeProcesses, ReplicasNeedingAGpuArePlacedOnTheNodesThatHaveOne) {
  Cluster k;
  behavior::CapabilityFilter gpu;
  gpu.require_tags = {"gpu"};
  ASSERT_TRUE(eventually([&] { return k.a->discovery().announcements().find_nodes(gpu).size() == 2; }, 30s));

  auto made = ReplicaGroup::spawn(k.runtime, "gpu", 2, seed_of(1), behavior::LoadBalanceStrategy::RoundRobin);
  ASSERT_TRUE(made) << made.error().display();
  auto& g = **made;
  auto members = g.members();
  EXPECT_EQ((std::set<uint64_t>{members[0].node, members[1].node}), (std::set<uint64_t>{k.b.node_id, k.c.node_id}));
  EXPECT_EQ(k.runtime->daemon_count(), 2u);

  auto three = ReplicaGroup::spawn(k.runtime, "gpu", 3, seed_of(2), behavior::LoadBalanceStrategy::RoundRobin);
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error().display(), "placement-failed: all candidate nodes are excluded by spread constraint");
  // The failed spawn undoes nothing: its first two replicas stay registered.
  EXPECT_EQ(k.runtime->daemon_count(), 4u);

  // B's process makes the same identities of the same seed.
  const std::string want = "origins " + std::to_string(members[0].origin()) + " " + std::to_string(members[1].origin());
  EXPECT_EQ(k.b.ask("origins " + hex::encode(seed_of(1)) + " 2"), want);

  for (int i = 0; i < 20'000; ++i) {
    auto o = g.route_event({});
    ASSERT_TRUE(o) << "call " << i << ": " << o.error().display();
  }

  // C dies: its member goes to B under the same origin.
  const size_t on_c = members[0].node == k.c.node_id ? 0 : 1;
  k.c.kill();
  auto moved = g.on_node_failure(k.c.node_id);
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, std::vector<uint8_t>{uint8_t(on_c)});
  auto after = g.members();
  EXPECT_EQ(after[on_c].node, k.b.node_id);
  EXPECT_EQ(after[on_c].origin(), members[on_c].origin());
  EXPECT_TRUE(after[on_c].healthy);
  EXPECT_EQ(g.health().status, GroupStatus::Healthy);
  EXPECT_EQ(k.runtime->daemon_count(), 4u);
}

}  // namespace
}  // namespace orv::compute
