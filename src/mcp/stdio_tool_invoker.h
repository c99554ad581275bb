// The wrap side's invoker over a local MCP server process: a bridged tool
// call goes to the server's "tools/call" and its answer is read as a tool
// result, so a node can bridge the tools of a real server.
#pragma once

#include <memory>

#include "mcp/invoke.h"
#include "mcp/stdio/stdio_invoker.h"

namespace orv::mcp {

class StdioToolInvoker final : public McpToolInvoker {
 public:
  explicit StdioToolInvoker(std::shared_ptr<McpStdioInvoker> server) : server_(std::move(server)) {}

  // The server's error stays the caller's error; an answer that is not a
  // tool result is a decode error ("MCP message decode error: …").
  asio::awaitable<std::variant<CallToolResult, McpClientError>> call(std::string mcp_name,
                                                                     json::Value arguments) override;

 private:
  std::shared_ptr<McpStdioInvoker> server_;
};

}  // namespace orv::mcp
