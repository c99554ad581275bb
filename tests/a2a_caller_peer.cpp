// An A2A caller in a process of its own: the core side of the Python
// suite's free-path tests, calling a Python provider through A2aClient.
// argv: the PSK in hex. On start it prints
// "ready <node_id> <public key hex> <port>", then answers each command with
// one line:
//   accept <id> | connect <addr> <key hex> <id> | start   (as every peer)
//   submit <target> <task id> <prompt>  -> "ack <TaskAck JSON>" | "error <text>"
//   status <target> <task id>           -> "status <record JSON or null>" |
//                                          "error <text>"
//   cancel <target> <task id>           -> "cancel true|false" | "error <text>"
//   quit
// The prompt is the rest of the line; an error is the client error's text.
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "a2a/service/client.h"
#include "common/hex.h"
#include "mesh/test_support.h"
#include "support/node_commands.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::a2a {
namespace {

using namespace orv::mesh::testing;

int run(const std::string& psk_hex) {
  SecretKey32 psk;
  if (!hex::decode_into(psk_hex, psk.span())) return 2;
  TestRuntime rt;
  auto node = build(rt, test_config(psk));
  const A2aClient client(node);
  std::cout << orv::testing::ready_words(*node) << std::endl;
  orv::testing::serve_lines(*node, rt, [&](const std::string& cmd, std::istringstream& in) -> std::optional<std::string> {
    uint64_t target = 0;
    std::string task_id;
    if (cmd == "submit") {
      in >> target >> task_id;
      std::string prompt;
      std::getline(in >> std::ws, prompt);
      TaskBrief brief;
      brief.task_id = task_id;
      brief.prompt = prompt;
      auto ack = rt.block_on(client.submit_task(target, brief));
      return ack ? "ack " + ack->to_json() : "error " + ack.error().message;
    }
    if (cmd == "status") {
      in >> target >> task_id;
      auto record = rt.block_on(client.status(target, task_id));
      if (!record) return "error " + record.error().message;
      std::string text = "null";
      if (*record) {
        text.clear();
        (*record)->to_status_json(text);
      }
      return "status " + text;
    }
    if (cmd == "cancel") {
      in >> target >> task_id;
      auto cancelled = rt.block_on(client.cancel(target, task_id));
      if (!cancelled) return "error " + cancelled.error().message;
      return std::string(*cancelled ? "cancel true" : "cancel false");
    }
    return std::nullopt;
  });
  rt.block_on(node->shutdown());
  return 0;
}

}  // namespace
}  // namespace orv::a2a

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <psk hex>\n", argv[0]);
    return 2;
  }
  return orv::a2a::run(argv[1]);
}
