// A client of one local MCP server process, spoken to over its standard
// input and output with newline-delimited JSON-RPC 2.0: the invoker a wrap
// session uses to list and call the server's tools.
//
// The server is started with posix_spawn and an explicit environment: only
// the variables the host names, plus PATH (from the host's environment,
// unless the host names PATH itself). Nothing else of the host's
// environment reaches the server, which may hand its environment to any
// caller.
//
// Calls are multiplexed by request id: any number may be in flight, and
// each gets its own answer whatever order the server answers in. An answer
// with a null id (a server that could not read the request) is the answer
// of the one call waiting, when exactly one is. An answer that matches no
// call is counted and kept for the host to see. A call
// whose awaiting task is cancelled (abandoned, timed out) tells the server
// with "notifications/cancelled" and is counted. Requests from the server
// are answered: "ping" with an empty result, anything else with error
// -32601 (this client offers no capabilities). The server's standard error
// is drained into a bounded ring.
//
// When the server exits, closes its output, or writes a line this client
// cannot read (not JSON, not JSON-RPC, or over 16 MiB), the session is over:
// every pending and later call fails with that error, and the server is
// stopped. An error answer whose code is a number but not an integer of 64
// bits (a fraction, or out of range) is still a readable line: the call it
// answers fails with a decode error (or, matching none, it is counted as
// above) and the session goes on. An integral code is that integer however
// it is written (-32700.0 is -32700).
//
// Lifetime: the invoker lives on a runtime's io_context and must be dropped
// (or closed) before that runtime shuts down. Dropping it kills the server
// if it still runs. All members are safe to call from any thread.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "mcp/stdio/client_error.h"

namespace orv {
class Runtime;
}  // namespace orv

namespace orv::mcp {

struct McpServerCommand {
  // A path, or a name looked up in the child's PATH.
  std::string program;
  std::vector<std::string> args;
  // The child's whole environment besides PATH.
  std::vector<std::pair<std::string, std::string>> env;
  // Working directory of the child; empty keeps the host's.
  std::string working_dir;
  // Bytes of the server's standard error kept for diagnostics.
  std::size_t stderr_capacity = 64 * 1024;
};

// What the server said about itself in its answer to "initialize".
struct McpServerInfo {
  std::string protocol_version;
  json::Value server_info;   // {"name": ..., "version": ...}
  json::Value capabilities;  // as sent
};

class McpStdioInvoker {
 public:
  // The protocol version this client asks for.
  static constexpr const char* kProtocolVersion = "2025-06-18";

  // Starts the server on `rt` and completes the initialize handshake.
  // Errors: Spawn (the program cannot be started, or the command is
  // malformed), and whatever the handshake meets.
  static asio::awaitable<Result<std::shared_ptr<McpStdioInvoker>, McpClientError>> start(Runtime& rt,
                                                                                         McpServerCommand command);

  ~McpStdioInvoker();
  McpStdioInvoker(const McpStdioInvoker&) = delete;
  McpStdioInvoker& operator=(const McpStdioInvoker&) = delete;

  const McpServerInfo& server() const { return info_; }

  // Every tool the server lists, following "nextCursor" until the server
  // gives none; each entry as the server sent it.
  asio::awaitable<Result<std::vector<json::Value>, McpClientError>> list_tools();

  // Calls tool `name` (unchanged) with `arguments` (an object, or null for
  // none); the CallToolResult object as the server sent it. A tool that
  // reports its own failure ("isError": true) is a result, not an error.
  asio::awaitable<Result<json::Value, McpClientError>> call_tool(std::string name, json::Value arguments);

  // Any request; the "result" value.
  asio::awaitable<Result<json::Value, McpClientError>> request(std::string method, json::Value params);

  // Closes the server's input and waits (up to `grace`) for it to exit,
  // then kills it. Pending calls fail with TransportClosed. Idempotent.
  asio::awaitable<void> close(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

  // Calls abandoned by their caller, each told to the server with
  // "notifications/cancelled".
  uint64_t cancelled_calls() const;
  // Requests the server sent us (answered with an error or, for ping, a result).
  uint64_t server_requests() const;
  // Answers that reached no waiting call: an id of a call abandoned or
  // already answered, one never sent, one of another type (the string "1"
  // is not the request 1), or null while not exactly one call waits. The
  // calls they might have meant wait on for their own deadline.
  uint64_t unmatched_answers() const;
  // The latest of them, described: its id as sent, what it carried, why it
  // matched nothing. Empty before the first.
  std::string last_unmatched_answer() const;
  // The end of what the server wrote on standard error.
  std::string stderr_tail() const;
  // The server's process id (it may have exited).
  int pid() const;

  struct State;

 private:
  explicit McpStdioInvoker(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
  McpServerInfo info_;
};

}  // namespace orv::mcp
