// A bridge provider in a process of its own: a mesh node that runs the MCP
// server it is given (its own child, over stdio) and publishes that server's
// tools. argv: the PSK in hex, then the server's program and arguments. On
// start it prints "ready <node_id> <public key hex> <port>", then answers the
// common node commands and:
//   publish <origin> -> "published <n>" (n tools served to that caller) | "error <text>"
//   announced        -> {"metadata":{...},"tags":[...]}: this node's last announcement
//   quit             -> exits 0
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "common/hex.h"
#include "mcp/session.h"
#include "mcp/stdio/stdio_invoker.h"
#include "mcp/stdio_tool_invoker.h"
#include "mesh/discovery/announce.h"
#include "mesh/test_support.h"
#include "support/node_commands.h"

namespace orv::mcp {
namespace {

int run(const std::string& psk_hex, McpServerCommand server) {
  using namespace orv::mesh::testing;
  SecretKey32 psk;
  if (!hex::decode_into(psk_hex, psk.span())) return 2;
  TestRuntime rt;
  auto node = build(rt, test_config(psk));
  std::shared_ptr<McpStdioInvoker> invoker;
  std::optional<WrapSession> session;
  std::cout << "ready " << node->node_id() << " " << hex::encode(node->static_public_key()) << " "
            << node->local_addr().port() << std::endl;
  orv::testing::serve_lines(*node, rt, [&](const std::string& cmd, std::istringstream& in) -> std::optional<std::string> {
    if (cmd == "announced") {
      auto a = node->discovery().announcements().last_announcement();
      json::Value doc(json::Object{});
      json::Array tags;
      json::Value metadata(json::Object{});
      if (a) {
        for (const auto& t : a->capabilities.tags()) tags.emplace_back(t.render());
        for (const auto& [k, v] : a->capabilities.metadata()) metadata.set(k, v);
      }
      doc.set("metadata", std::move(metadata));
      doc.set("tags", std::move(tags));
      return json::to_string(doc);
    }
    if (cmd != "publish") return std::nullopt;
    uint64_t origin = 0;
    in >> origin;
    auto started = rt.block_on(McpStdioInvoker::start(rt.runtime(), server));
    if (!started) return "error " + started.error().to_string();
    invoker = *started;
    auto listed = rt.block_on(invoker->list_tools());
    if (!listed) return "error " + listed.error().to_string();
    std::vector<McpTool> tools;
    for (const auto& entry : *listed) {
      auto t = read_mcp_tool(json::to_string(entry));
      if (!t) return "error " + t.error().to_string();
      tools.push_back(std::move(*t));
    }
    LoweringContext ctx;
    ctx.server_version = "2026.8.31";
    ctx.credential_status = CredentialStatus::None;
    WrapConfig config;
    config.invoker = std::make_shared<StdioToolInvoker>(invoker);
    config.scope.origins = {origin};
    auto served = rt.block_on([](std::shared_ptr<mesh::MeshNode> node, std::vector<McpTool> tools,
                                 LoweringContext ctx, WrapConfig config) -> asio::awaitable<Result<WrapSession, WrapError>> {
      co_return co_await WrapSession::serve(std::move(node), std::move(tools), std::move(ctx), std::move(config));
    }(node, std::move(tools), std::move(ctx), std::move(config)));
    if (!served) return "error " + served.error().message;
    session.emplace(std::move(*served));
    return "published " + std::to_string(session->tools().size());
  });
  session.reset();
  invoker.reset();
  rt.block_on(node->shutdown());
  return 0;
}

}  // namespace
}  // namespace orv::mcp

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: orv_mcp_provider_peer <psk hex> <program> [args...]\n";
    return 2;
  }
  orv::mcp::McpServerCommand server;
  server.program = argv[2];
  for (int i = 3; i < argc; ++i) server.args.push_back(argv[i]);
  return orv::mcp::run(argv[1], std::move(server));
}
