// The commands every mesh child program of the multi-process tests answers
// alike: "accept <id>", "connect <addr> <key hex> <id>" and "start"; and the
// loop that reads a program's commands.
#pragma once

#include <iostream>
#include <istream>
#include <optional>
#include <sstream>
#include <string>

#include "common/hex.h"
#include "common/socket_addr.h"
#include "mesh/mesh_node.h"
#include "support/test_runtime.h"

namespace orv::testing {

// The words every child program's "ready" line starts with: its node id, its
// static key in hex and its port.
inline std::string ready_words(mesh::MeshNode& node) {
  return "ready " + std::to_string(node.node_id()) + " " + hex::encode(node.static_public_key()) + " " +
         std::to_string(node.local_addr().port());
}

// The answer line for `cmd`, or none when it is not one of these.
inline std::optional<std::string> node_command(const std::string& cmd, std::istream& in, mesh::MeshNode& node,
                                               TestRuntime& rt) {
  if (cmd == "accept") {
    uint64_t id = 0;
    in >> id;
    auto r = rt.block_on(node.handshakes().accept(id));
    return r ? "accepted" : "error " + r.error().to_string();
  }
  if (cmd == "connect") {
    std::string addr, key_hex;
    uint64_t id = 0;
    in >> addr >> key_hex >> id;
    crypto::Key32 key{};
    auto a = SocketAddr::parse(addr);
    if (!a || !hex::decode_into(key_hex, key)) return "error bad address or key";
    auto r = rt.block_on(node.handshakes().connect(*a, key, id));
    return r ? "connected" : "error " + r.error().to_string();
  }
  if (cmd == "start") {
    node.start(rt.runtime());
    return "started";
  }
  return std::nullopt;
}

// Reads commands from standard input, a line each, until "quit" or the end,
// and answers each with one line: the common commands above, else what
// `own(cmd, in)` answers, else "error unknown command <cmd>" when it answers
// nothing.
template <class Own>
void serve_lines(mesh::MeshNode& node, TestRuntime& rt, Own&& own) {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "quit") break;
    std::optional<std::string> out = node_command(cmd, in, node, rt);
    if (!out) out = own(cmd, in);
    std::cout << (out ? *out : "error unknown command " + cmd) << std::endl;
  }
}

}  // namespace orv::testing
