// A mesh node of the core in a process of its own, driven one line at a time
// over standard input: a channel subscriber that can join a queue group,
// which neither face does, for the cross-process queue-group tests of the
// faces' publishers. argv: the PSK in hex. On start it prints
// "ready <node_id> <public key hex> <port>", then answers each command with
// one line:
//   accept <node id> | connect <addr> <key hex> <node id> | start
//   subscribe <pub> <channel> [<group>] -> "subscribed" | "error <text>"
//       a plain subscriber, or a member of queue group <group>
//   received <wait ms>                  -> "received <payload> ..."
//       every event that arrives within <wait ms>, its payload as text
//   quit                                -> shuts the node down and exits 0
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "common/hex.h"
#include "mesh/channel/channel_ops.h"
#include "mesh/test_support.h"
#include "support/node_commands.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::mesh {
namespace {

using namespace testing;

int run(char** argv) {
  SecretKey32 psk;
  if (!hex::decode_into(argv[1], psk.span())) return 2;
  TestRuntime rt;
  auto config = test_config(psk);
  config.handshake_timeout = 5s;
  auto node = build(rt, config);
  std::cout << orv::testing::ready_words(*node) << std::endl;
  orv::testing::serve_lines(*node, rt, [&](const std::string& cmd, std::istringstream& in) -> std::optional<std::string> {
    if (cmd == "subscribe") {
      uint64_t publisher = 0;
      std::string channel, group;
      in >> publisher >> channel >> group;
      auto name = wire::ChannelName::parse(channel);
      if (!name) return "error bad channel name";
      std::optional<std::string> queue_group;
      if (!group.empty()) queue_group = group;
      auto r = rt.block_on(
          membership_request(node, MembershipRequest{publisher, std::move(*name), true, std::nullopt, queue_group}));
      return r ? std::string("subscribed") : "error " + r.error().to_string();
    }
    if (cmd == "received") {
      long wait_ms = 0;
      in >> wait_ms;
      std::string out = "received";
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
      do {
        for (uint16_t s = 0; s < node->num_shards(); ++s)
          for (const auto& e : node->receive().poll_shard(s, 1000).events)
            out += " " + std::string(reinterpret_cast<const char*>(e.payload.data()), e.payload.size());
        std::this_thread::sleep_for(10ms);
      } while (std::chrono::steady_clock::now() < until);
      return out;
    }
    return std::nullopt;
  });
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
