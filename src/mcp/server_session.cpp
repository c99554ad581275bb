/*
 * Brings up a wrapped MCP server and puts its tools on the mesh: it settles the credential label,
 * starts the process, lists and reads the tools, then hands everything to a session. Each step
 * returns its error at once, so the session is reached only after all earlier steps succeed.
 */
#include "mcp/server_session.h"

#include "common/json.h"
#include "mcp/stdio_tool_invoker.h"

// GCC 12 pairs asio's coroutine-frame operator new with the global delete
// after inlining and warns about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::mcp {
namespace {

WrapError server_error(const McpClientError& e) {
  return WrapError(WrapErrorKind::WrappedServer, "wrapped MCP server error: " + e.to_string());
}

}  // namespace

asio::awaitable<Result<WrapSession, WrapError>> serve_wrapped_server(std::shared_ptr<mesh::MeshNode> node,
                                                                     WrappedServer server, LoweringContext context,
                                                                     WrapConfig config, Runtime& runtime) {
  using R = Result<WrapSession, WrapError>;
  const McpServerCommand& cmd = server.command;
  // Comes before the start, so a refused override ends the call with no process launched.
  auto status = classify_credentials(cmd.program, cmd.args, cmd.env, server.credential_override, server.force);
  if (!status) {
    co_return R(fail(WrapError(WrapErrorKind::CredentialClassification, "credential classification: " + status.error())));
  }
  context.credential_status = *status;
  auto started = co_await McpStdioInvoker::start(runtime, cmd);
  if (!started) co_return R(fail(server_error(started.error())));
  std::shared_ptr<McpStdioInvoker> process = std::move(*started);
  auto listed = co_await process->list_tools();
  if (!listed) co_return R(fail(server_error(listed.error())));
  std::vector<McpTool> tools;
  tools.reserve(listed->size());
  for (const json::Value& entry : *listed) {
    // The reader takes text, so each entry is written out again; error positions refer to that
    // text. One unreadable entry fails the whole call.
    auto tool = read_mcp_tool(json::to_string(entry));
    if (!tool) co_return R(fail(server_error(McpClientError::decode(tool.error().to_string()))));
    tools.push_back(std::move(*tool));
  }
  config.invoker = std::make_shared<StdioToolInvoker>(std::move(process));
  co_return co_await WrapSession::serve(std::move(node), std::move(tools), std::move(context), std::move(config),
                                        &runtime);
}

}  // namespace orv::mcp
