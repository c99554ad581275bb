/*
 * Bridges a tool call to the server process by writing its answer back to JSON text and parsing
 * that into a typed result.
 */
#include "mcp/stdio_tool_invoker.h"

#include "common/json.h"

namespace orv::mcp {

asio::awaitable<std::variant<CallToolResult, McpClientError>> StdioToolInvoker::call(std::string mcp_name,
                                                                                      json::Value arguments) {
  // This local copy keeps the server alive while the coroutine is suspended, even if the invoker
  // is destroyed meanwhile.
  auto server = server_;
  auto pending = server->call_tool(std::move(mcp_name), std::move(arguments));
  auto answer = co_await std::move(pending);
  if (!answer) co_return std::move(answer.error());
  auto result = read_call_tool_result(json::to_string(*answer));
  if (!result) co_return McpClientError::decode(result.error().to_string());
  co_return std::move(*result);
}

}  // namespace orv::mcp
