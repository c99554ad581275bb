// A mesh node with a daemon runtime in a process of its own, for the group
// placement test. argv: the PSK in hex. On start it prints
// "ready <node_id> <public key hex> <port>", then answers each command with
// one line:
//   accept <node id> | connect <addr> <key hex> <node id> | start
//   announce <tag>            -> "announced" | "error <text>"
//   origins <seed hex> <n>    -> "origins <origin of replica 0> ... <n-1>"
//       the replicas this node's own group of that seed is made of
//   quit                      -> shuts the node down and exits 0
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "common/hex.h"
#include "compute/daemon_groups.h"
#include "mesh/discovery/announce.h"
#include "mesh/test_support.h"
#include "support/node_commands.h"

namespace orv::mesh {
namespace {

using namespace std::chrono_literals;
using namespace testing;

struct Idle : compute::MeshDaemon {
  std::string name() const override { return "idle"; }
  Result<std::vector<std::vector<uint8_t>>, std::string> process(const compute::CausalEvent&) override {
    return std::vector<std::vector<uint8_t>>{};
  }
};

int run(char** argv) {
  SecretKey32 psk;
  if (!hex::decode_into(argv[1], psk.span())) return 2;
  TestRuntime rt;
  MeshConfig config = test_config(psk);
  config.heartbeat_interval = 250ms;
  auto node = build(rt, config);
  auto runtime = std::make_shared<compute::DaemonRuntime>(node);
  if (!runtime->start() || !runtime->register_factory("idle", [] { return std::make_unique<Idle>(); })) return 3;
  std::cout << orv::testing::ready_words(*node) << std::endl;
  orv::testing::serve_lines(*node, rt, [&](const std::string& cmd, std::istringstream& in) -> std::optional<std::string> {
    if (cmd == "announce") {
      std::string tag;
      in >> tag;
      behavior::CapabilitySet set;
      set.add_tag(tag);
      auto r = rt.block_on(node->discovery().announcements().announce_capabilities(std::move(set)));
      return r ? std::string("announced") : "error " + r.error().to_string();
    }
    if (cmd == "origins") {
      std::string seed_hex;
      unsigned n = 0;
      in >> seed_hex >> n;
      compute::GroupSeed seed{};
      if (!hex::decode_into(seed_hex, seed) || n == 0 || n > 255) return std::string("error bad seed or count");
      // One replica lives here (the others would need nodes of their own);
      // the rest of the identities follow from the seed alone.
      auto g = compute::ReplicaGroup::spawn(runtime, "idle", 1, seed, behavior::LoadBalanceStrategy::RoundRobin);
      if (!g) return "error " + g.error().display();
      std::string out = "origins " + std::to_string((*g)->members().at(0).origin());
      for (unsigned i = 1; i < n; ++i) {
        out += " " + std::to_string(compute::derive_replica_keypair(seed, uint8_t(i)).origin_hash());
      }
      return out;
    }
    return std::nullopt;
  });
  runtime->shutdown();
  rt.block_on(node->shutdown());
  return 0;
}

}  // namespace
}  // namespace orv::mesh

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <psk hex>\n", argv[0]);
    return 2;
  }
  return orv::mesh::run(argv);
}
