// A mesh node in a process of its own, driven one line at a time over
// standard input: one of the processes of the routed-connect test. argv: the
// PSK in hex. On start it prints "ready <node_id> <public key hex> <port>",
// then answers each command with one line:
//   accept <node id>                    -> "accepted" | "error <text>"
//   connect <addr> <key hex> <node id>  -> "connected" | "error <text>"
//   start                               -> "started"
//   via <addr> <key hex> <node id>      -> "connected" | "error <text>"
//       a routed connect to <node id> through the node at <addr>
//   quit                                -> shuts the node down and exits 0
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "common/hex.h"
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
    std::string out;
    if (cmd == "via") {
      std::string addr, key_hex;
      uint64_t id = 0;
      in >> addr >> key_hex >> id;
      crypto::Key32 key{};
      auto a = SocketAddr::parse(addr);
      if (!a || !hex::decode_into(key_hex, key)) {
        out = "error bad address or key";
      } else {
        auto r = rt.block_on(node->handshakes().connect_via(*a, key, id));
        out = r ? "connected" : "error " + r.error().to_string();
      }
    } else {
      return std::nullopt;
    }
    return out;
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
